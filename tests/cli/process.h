// Running the built program as a child process with its own HOME.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorvale::e2e {

struct RunResult {
  pid_t pid = -1;
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `bin` with `args` and HOME=`home` and waits for its end.
RunResult RunProgram(const std::string& bin, const std::vector<std::string>& args,
                     const std::string& home);

// A copy of the program that stays alive: its standard output is a full
// pipe, so it blocks at its first write, well inside its command, holding
// whatever it took before. Killed (SIGKILL) when destroyed.
class BlockedChild {
 public:
  BlockedChild(const std::string& bin, const std::vector<std::string>& args,
               const std::string& home);
  ~BlockedChild();
  BlockedChild(const BlockedChild&) = delete;
  BlockedChild& operator=(const BlockedChild&) = delete;

  pid_t pid() const { return pid_; }
  // Kills it and waits for its end.
  void Kill();

 private:
  pid_t pid_ = -1;
  int pipe_read_ = -1;
};

// Polls `condition` until it holds or `limit` passes; true when it held.
template <class F>
bool WaitUntil(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

std::string ReadFile(const std::string& path);
std::string MakeTempHome();
// Number of threads of a live process.
int ThreadCount(pid_t pid);

template <class F>
bool WaitUntil(F condition, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    struct timespec ts = {0, 10'000'000};
    nanosleep(&ts, nullptr);
  }
  return true;
}

}  // namespace quorvale::e2e
