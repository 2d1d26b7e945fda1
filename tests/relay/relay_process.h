// Runs the quorvale-relay program as a child process for tests and
// benchmarks: its standard error is collected, the addresses it prints are
// picked up, and its exit status and CPU use are returned when it ends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvale::relaytest {

class RelayProcess {
 public:
  // Starts `binary` with `args`; `env` entries ("K=V") are added to ours.
  RelayProcess(const std::string& binary, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {}) {
    int err_pipe[2], out_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return;
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out_pipe[1], 1);
      ::dup2(err_pipe[1], 2);
      ::execve(binary.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(err_pipe[1]);
    ::close(out_pipe[1]);
    readers_.emplace_back([this, fd = err_pipe[0]] { Drain(fd, err_); });
    readers_.emplace_back([this, fd = out_pipe[0]] { Drain(fd, out_); });
  }

  ~RelayProcess() {
    if (pid_ > 0 && !status_) Stop(SIGKILL);
    for (auto& t : readers_) t.join();
  }

  bool started() const { return pid_ > 0; }

  // Waits until standard error holds a line that starts (after the date and
  // time) with `prefix`; returns the rest of that line.
  std::optional<std::string> WaitForLine(
      const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
      size_t at = err_.find(prefix);
      if (at == std::string::npos) return closed_ >= 2;
      size_t end = err_.find('\n', at);
      if (end == std::string::npos) return false;
      found = err_.substr(at + prefix.size(), end - at - prefix.size());
      return true;
    });
    return found;
  }

  // Sends `sig` and waits for the exit; the wait status.
  int Stop(int sig = SIGTERM) {
    if (!status_) {
      ::kill(pid_, sig);
      Wait();
    }
    return *status_;
  }

  // Waits for the process to end by itself; the wait status.
  int Wait() {
    if (!status_) {
      int st = 0;
      ::wait4(pid_, &st, 0, &usage_);
      status_ = st;
    }
    return *status_;
  }

  // CPU seconds (user + system) of the ended process.
  double CpuSeconds() const {
    auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
    return secs(usage_.ru_utime) + secs(usage_.ru_stime);
  }

  std::string Stderr() {
    std::lock_guard lock(mu_);
    return err_;
  }
  std::string Stdout() {
    std::lock_guard lock(mu_);
    return out_;
  }
  // The complete output, once the process has ended.
  std::string AllStdout() {
    Wait();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ >= 2; });
    return out_;
  }
  std::string AllStderr() {
    Wait();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ >= 2; });
    return err_;
  }

 private:
  void Drain(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (n <= 0) {
        ++closed_;
        cv_.notify_all();
        break;
      }
      into.append(buf, n);
      cv_.notify_all();
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  rusage usage_{};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string err_, out_;
  int closed_ = 0;
  std::vector<std::thread> readers_;
};

}  // namespace quorvale::relaytest
