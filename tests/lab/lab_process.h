// Child processes of the network lab: started inside a lab namespace (or in
// ours), their standard output read line by line, killed and reaped by pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quorvale::testlab {

// One child's pid and whether it was reaped: shared by its LabProcess and
// the Lab, so that whichever ends it first never signals a reused pid.
class ChildState {
 public:
  explicit ChildState(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }
  // Sends `sig` unless the child was already reaped.
  base::Status Signal(int sig);
  // Reaps the child if it ended; its exit status (code, or 128 + signal).
  std::optional<int> TryReap();
  // SIGKILL and reap (nothing when already reaped).
  void KillAndReap();

 private:
  std::mutex mu_;
  const pid_t pid_;
  bool reaped_ = false;
  int status_ = -1;
};

// What to start and where.
struct LabCommand {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH, /usr/sbin and /sbin
  std::vector<std::string> env;   // "K=V" entries added to (or replacing) ours
  std::string netnsName;          // empty: our own network namespace
  bool dieWithParent = false;     // SIGKILL when the starting thread ends

  static LabCommand Of(std::vector<std::string> argv, std::string netnsName = "") {
    LabCommand cmd;
    cmd.argv = std::move(argv);
    cmd.netnsName = std::move(netnsName);
    return cmd;
  }
};

class LabProcess {
 public:
  LabProcess(LabProcess&& other) noexcept;
  LabProcess& operator=(LabProcess&& other) noexcept;
  // Kills and reaps the child.
  ~LabProcess();

  // Starts `cmd` with pipes on standard input and output; standard error
  // stays ours.
  static base::Result<LabProcess> Start(const LabCommand& cmd);

  pid_t pid() const;
  const std::shared_ptr<ChildState>& state() const { return child_; }

  // The next line of standard output, without its newline. Fails on timeout
  // and at the end of the output.
  base::Result<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Reads lines until one satisfies `match` and returns it; the lines read
  // are kept in Lines().
  base::Result<std::string> WaitForLine(const std::function<bool(const std::string&)>& match,
                                        std::chrono::milliseconds timeout);
  // Every line read so far.
  const std::vector<std::string>& Lines() const { return lines_; }

  // Writes to standard input.
  base::Status Write(std::string_view text);
  void CloseStdin();

  base::Status Signal(int sig);
  void Kill();
  // Waits for the end: the exit code, or 128 + the signal. Fails on timeout.
  base::Result<int> Wait(std::chrono::milliseconds timeout);

 private:
  LabProcess(std::shared_ptr<ChildState> child, int in, int out);
  void Close();

  std::shared_ptr<ChildState> child_;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;  // read but not yet a whole line
  bool eof_ = false;
  std::vector<std::string> lines_;
};

// The file that `program` names: itself when it holds a '/', else the first
// executable match in PATH, then /usr/sbin and /sbin.
base::Result<std::string> FindProgram(const std::string& program);

// Runs `cmd` to its end with standard output and error collected; returns
// the output, or fails with the exit status and standard error. A child
// still running after `timeout` is killed.
base::Result<std::string> RunToEnd(const LabCommand& cmd,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace quorvale::testlab
