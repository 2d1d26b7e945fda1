/*
 * Starts the built program as a child with the test's environment, except that HOME is replaced.
 * RunProgram runs the child to its end while draining standard output and error through pipes with
 * poll, then returns its exit status. BlockedChild instead leaves the child stuck on a full output
 * pipe until it is killed. All pipes are opened close-on-exec, so only the copies placed on
 * descriptors 0 to 2 survive into the program. The helpers read files, make temporary homes and
 * read thread counts from /proc.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace quorvale::e2e {

namespace {

// The current environment with HOME replaced.
std::vector<std::string> Environment(const std::string& home) {
  // Every existing HOME entry is dropped and one new entry is added at the end.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
  env.push_back("HOME=" + home);
  return env;
}

// The pointers point into the strings of list, which must outlive them; the trailing null ends the
// array as execve needs.
std::vector<char*> Pointers(std::vector<std::string>& list) {
  std::vector<char*> out;
  for (auto& s : list) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by a signal gets 128 plus the signal number; for example, SIGKILL (9) gives
  // 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// fork + exec with the given fds as standard input, output and error.
pid_t Spawn(const std::string& bin, const std::vector<std::string>& args, const std::string& home,
            int in, int out, int err) {
  std::vector<std::string> argv_s = {bin};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = Environment(home);
  // The arrays are built before fork, so the child only calls dup2, execve and _exit.
  std::vector<char*> argv = Pointers(argv_s);
  std::vector<char*> envp = Pointers(env_s);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(bin.c_str(), argv.data(), envp.data());
    // If execve fails, _exit(127) ends the child without running the parent's destructors or
    // flushing its buffers.
    _exit(127);
  }
  return pid;
}

}  // namespace

RunResult RunProgram(const std::string& bin, const std::vector<std::string>& args,
                     const std::string& home) {
  RunResult r;
  int out[2], err[2];
  // If a pipe cannot be made, the result keeps pid -1 and status -1.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  r.pid = Spawn(bin, args, home, devnull, out[1], err[1]);
  // The parent closes its write ends so that each read sees end of file once the child and its
  // inherited copies are gone.
  close(devnull);
  close(out[1]);
  close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0) {
    // poll is allowed to wait without limit; an EINTR simply retries.
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  // The child is reaped only after both pipes are closed.
  waitpid(r.pid, &status, 0);
  r.status = DecodeStatus(status);
  return r;
}

BlockedChild::BlockedChild(const std::string& bin, const std::vector<std::string>& args,
                           const std::string& home) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return;
  // Shrinking the pipe to 4096 bytes makes it quick to fill.
  fcntl(p[1], F_SETPIPE_SZ, 4096);
  // Fill the pipe without blocking, then make the write end blocking again
  // (the flag belongs to the open file, which the child shares).
  fcntl(p[1], F_SETFL, O_NONBLOCK);
  char block[512] = {};
  // The writes stop at the first failure, which is EAGAIN once the pipe is full.
  while (write(p[1], block, sizeof block) > 0) {
  }
  fcntl(p[1], F_SETFL, 0);
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_ = Spawn(bin, args, home, devnull, p[1], devnull);
  close(devnull);
  close(p[1]);
  // The read end stays open, so the child's write waits rather than failing on a pipe with no
  // reader.
  pipe_read_ = p[0];
}

BlockedChild::~BlockedChild() {
  Kill();
  if (pipe_read_ >= 0) close(pipe_read_);
}

void BlockedChild::Kill() {
  // A pid of zero or below means the child never started or was already reaped, so calling Kill
  // again, including from the destructor, does nothing.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string MakeTempHome() {
  char tmpl[] = "/tmp/cli_e2e_XXXXXX";
  // mkdtemp replaces the X's with a unique name; an empty string signals failure.
  return mkdtemp(tmpl) ? std::string(tmpl) : std::string();
}

int ThreadCount(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

}  // namespace quorvale::e2e
