/*
 * Starts children with fork and execve, optionally after entering a named network namespace, and
 * talks to them over pipes. StartChild does all allocation and path lookup before fork, so the
 * child only makes system calls until exec. ChildState keeps a pid and its reaped flag under a
 * mutex; a LabProcess shares it with the Lab, so neither signals nor waits on a pid already
 * reaped. LabProcess owns the child's stdin write end and stdout read end and buffers partial
 * lines. RunToEnd runs a child to completion, collecting both output streams.
 */
#include "lab/lab_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "base/format.h"

extern char** environ;

namespace quorvale::testlab {

namespace {

using Clock = std::chrono::steady_clock;

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Exit 3 gives 3; death by SIGKILL (9) gives 137; any other status gives -1.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// iproute2 and nftables live in the sbin folders, which PATH may lack.
base::Result<std::string> FindProgram(const std::string& program) {
  // Returned without an existence check; execve then reports a bad path.
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  // The sbin folders go last, so PATH keeps priority; without PATH, "/usr/bin:/bin" is searched.
  std::string dirs = std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + program;
    // end > start skips empty entries as in "a::b"; after the last entry start becomes dirs.size()
    // + 1 and the loop ends.
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return base::Fail(base::Errorf("program %q not found", program));
}

namespace {

// Our environment with `extra` ("K=V") added, replacing entries of the same key.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view key = entry.substr(0, entry.find('='));
    bool replaced = false;
    // An entry of ours is dropped when some extra entry starts with its key and '='. With extra
    // {"HOME=/x"}, our HOME goes and "HOME=/x" is appended at the end.
    for (const auto& x : extra)
      if (x.size() > key.size() && x.compare(0, key.size(), key) == 0 && x[key.size()] == '=')
        replaced = true;
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& list) {
  std::vector<char*> out;
  // The pointers point into list's strings, so list must outlive them and must not be resized; the
  // trailing nullptr ends the array for execve.
  for (auto& s : list) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Only async-signal-safe calls between fork and exec: the parent may have
// other threads.
[[noreturn]] void ChildFail(const char* what) {
  // write and _exit are async-signal-safe, unlike exit or stdio; exit code 126 marks a failure
  // before or at exec.
  ssize_t ignored = ::write(2, what, std::strlen(what));
  (void)ignored;
  ::_exit(126);
}

// fork + (setns into the namespace) + exec with the given standard fds.
base::Result<pid_t> StartChild(const LabCommand& cmd, int in, int out, int err) {
  if (cmd.argv.empty()) return base::Fail("no program to run");
  auto path = FindProgram(cmd.argv[0]);
  if (!path) return base::Fail(path.error());
  std::vector<std::string> argvStrings = cmd.argv;
  std::vector<std::string> envStrings = MergedEnvironment(cmd.env);
  std::vector<char*> argv = Pointers(argvStrings);
  std::vector<char*> envp = Pointers(envStrings);
  int nsFd = -1;
  if (!cmd.netnsName.empty()) {
    std::string nsPath = "/run/netns/" + cmd.netnsName;
    nsFd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0) return base::Fail(base::ErrnoError("open " + nsPath, errno));
  }
  const char* sysfsSource = cmd.netnsName.c_str();
  // Recorded before fork, so the child can tell whether its parent process ended before prctl was
  // set, in which case no death signal would come.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (nsFd >= 0) {
      // Entering the namespace must succeed. The /sys steps after it are best effort, and the
      // chain stops at the first failure; MS_SLAVE | MS_REC keeps the unmount and mount from
      // propagating back to our mount namespace.
      if (::setns(nsFd, CLONE_NEWNET) != 0) ChildFail("lab: setns failed\n");
      // A private /sys of the namespace, so that /sys/class/net lists its
      // interfaces and not ours (what `ip netns exec` does too).
      if (::unshare(CLONE_NEWNS) == 0 &&
          ::mount(nullptr, "/", nullptr, MS_SLAVE | MS_REC, nullptr) == 0 &&
          ::umount2("/sys", MNT_DETACH) == 0)
        ::mount(sysfsSource, "/sys", "sysfs", 0, nullptr);
    }
    if (cmd.dieWithParent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(126);
    }
    // Descriptors made by dup2 lack O_CLOEXEC, so stdin, stdout and stderr survive exec while the
    // pipes' originals close. close_range then closes every other descriptor from 3 up. err < 0
    // leaves standard error ours.
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || (err >= 0 && ::dup2(err, 2) < 0))
      ChildFail("lab: dup2 failed\n");
    ::close_range(3, ~0U, 0);
    ::execve(path->c_str(), argv.data(), envp.data());
    ChildFail("lab: exec failed\n");
  }
  int forkErrno = errno;
  if (nsFd >= 0) ::close(nsFd);
  if (pid < 0) return base::Fail(base::ErrnoError("fork", forkErrno));
  return pid;
}

// Both pipes, or neither.
base::Status TwoPipes(int (&a)[2], int (&b)[2]) {
  if (::pipe2(a, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", errno));
  if (::pipe2(b, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(a[0]);
    ::close(a[1]);
    return base::Fail(base::ErrnoError("pipe", e));
  }
  return base::Ok();
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

base::Status ChildState::Signal(int sig) {
  std::lock_guard lock(mu_);
  // The reaped check and kill run under the mutex that reaping also takes, so a pid freed by
  // waitpid is never signalled.
  if (reaped_) return base::Fail(base::Errorf("process %d already ended", pid_));
  if (::kill(pid_, sig) != 0) return base::Fail(base::ErrnoError("kill", errno));
  return base::Ok();
}

std::optional<int> ChildState::TryReap() {
  std::lock_guard lock(mu_);
  if (!reaped_) {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs; that, or an error, gives nullopt and
    // leaves the child unreaped.
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    reaped_ = true;
    status_ = DecodeStatus(status);
  }
  return status_;
}

void ChildState::KillAndReap() {
  std::lock_guard lock(mu_);
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = DecodeStatus(status);
}

LabProcess::LabProcess(std::shared_ptr<ChildState> child, int in, int out)
    : child_(std::move(child)), in_(in), out_(out) {}

LabProcess::LabProcess(LabProcess&& other) noexcept { *this = std::move(other); }

LabProcess& LabProcess::operator=(LabProcess&& other) noexcept {
  if (this == &other) return *this;
  // A child this object held is killed first. other is left with no child and both fds at -1, so
  // its destructor does nothing.
  Close();
  child_ = std::move(other.child_);
  in_ = std::exchange(other.in_, -1);
  out_ = std::exchange(other.out_, -1);
  pending_ = std::move(other.pending_);
  eof_ = other.eof_;
  lines_ = std::move(other.lines_);
  return *this;
}

LabProcess::~LabProcess() { Close(); }

void LabProcess::Close() {
  if (child_) child_->KillAndReap();
  child_.reset();
  CloseFd(in_);
  CloseFd(out_);
}

base::Result<LabProcess> LabProcess::Start(const LabCommand& cmd) {
  int in[2], out[2];
  if (auto ok = TwoPipes(in, out); !ok) return base::Fail(ok.error());
  // The child gets in[0] as stdin and out[1] as stdout. The parent then closes its copies of these
  // ends, so EOF on out[0] comes once the child side closes its own.
  auto pid = StartChild(cmd, in[0], out[1], -1);
  ::close(in[0]);
  ::close(out[1]);
  if (!pid) {
    ::close(in[1]);
    ::close(out[0]);
    return base::Fail(pid.error());
  }
  return LabProcess(std::make_shared<ChildState>(*pid), in[1], out[0]);
}

pid_t LabProcess::pid() const { return child_ ? child_->pid() : -1; }

base::Result<std::string> LabProcess::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      lines_.push_back(line);
      return line;
    }
    if (eof_ || out_ < 0) return base::Fail(base::ErrEOF);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return base::Fail(base::ErrTimeout);
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return base::Fail(base::ErrnoError("poll", errno));
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n > 0) {
      pending_.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      eof_ = true;
      // A last line without its newline still counts.
      if (!pending_.empty()) pending_.push_back('\n');
    } else if (errno != EINTR) {
      return base::Fail(base::ErrnoError("read", errno));
    }
  }
}

base::Result<std::string> LabProcess::WaitForLine(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Clamped at zero so a line already buffered is still returned after the deadline. Every line
    // read counts against one shared deadline.
    auto line = ReadLine(std::max(left, std::chrono::milliseconds(0)));
    if (!line) return line;
    if (match(*line)) return line;
  }
}

base::Status LabProcess::Write(std::string_view text) {
  while (!text.empty()) {
    if (in_ < 0) return base::Fail(base::ErrClosed);
    // A partial write continues from where it stopped; a full pipe blocks until the child reads.
    ssize_t n = ::write(in_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("write", errno));
    text.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

void LabProcess::CloseStdin() { CloseFd(in_); }

base::Status LabProcess::Signal(int sig) {
  if (!child_) return base::Fail("no process");
  return child_->Signal(sig);
}

void LabProcess::Kill() {
  if (child_) child_->KillAndReap();
}

base::Result<int> LabProcess::Wait(std::chrono::milliseconds timeout) {
  if (!child_) return base::Fail("no process");
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Polls every 2 ms rather than blocking in waitpid, so the timeout can end the wait; the child
    // keeps running after a timeout.
    if (auto status = child_->TryReap()) return *status;
    if (Clock::now() >= deadline) return base::Fail(base::ErrTimeout);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

base::Result<std::string> RunToEnd(const LabCommand& cmd, std::chrono::milliseconds timeout) {
  int out[2], err[2];
  if (auto ok = TwoPipes(out, err); !ok) return base::Fail(ok.error());
  // With stdin on /dev/null the child never waits for input. If this open fails, dup2 of -1 fails
  // in the child and it exits 126.
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto pid = StartChild(cmd, devnull, out[1], err[1]);
  if (devnull >= 0) ::close(devnull);
  ::close(out[1]);
  ::close(err[1]);
  if (!pid) {
    ::close(out[0]);
    ::close(err[0]);
    return base::Fail(pid.error());
  }
  // A local state, not tracked by any Lab, used for reaping and for the timeout kill.
  ChildState child(*pid);
  std::string texts[2];
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  auto deadline = Clock::now() + timeout;
  bool timedOut = false;
  // Both pipes are drained together, so a child filling one while we read the other is never
  // stuck. EOF or a read error closes that pipe and sets its entry to -1, which poll ignores.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    // A poll failure other than EINTR stops the reads; the reap loop below then waits up to the
    // same deadline.
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        texts[i].append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  std::string command;
  // {"ip", "netns", "delete", "x"} gives "ip netns delete x" for the error messages.
  for (const auto& a : cmd.argv) command += (command.empty() ? "" : " ") + a;
  // Both pipes are closed: the child is ending or has ended.
  std::optional<int> status;
  while (!timedOut && !(status = child.TryReap())) {
    if (Clock::now() >= deadline) timedOut = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (timedOut) {
    // Killed and reaped so no child outlives the call.
    child.KillAndReap();
    return base::Fail(base::Errorf("%s: still running after %v", command, timeout));
  }
  // A signal death counts as non-zero (128 + signal); the message carries the collected standard
  // error.
  if (*status != 0) {
    std::string where = cmd.netnsName.empty() ? "" : " (in " + cmd.netnsName + ")";
    return base::Fail(base::Errorf("%s%s: exit status %d: %s", command, where, *status, texts[1]));
  }
  return texts[0];
}

}  // namespace quorvale::testlab
