/*
 * Installs process-wide signal handlers for one running loop and turns signals into pipe bytes or
 * a terminal restore. Quit and resize handlers only write 'q' or 'w' to a non-blocking pipe that
 * TakeEvents drains. Crash handlers write the saved restore bytes, set the saved terminal modes
 * and re-raise the signal. The handlers read globals that Install and SetCrashRestore fill and the
 * destructor clears. gInstalled stops a second guard from overwriting gSaved while one lives.
 */
#include "tui/signal_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/error.h"

namespace quorvale::tui {
namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGHUP, SIGINT};
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Saved and given back, not handled: the terminal library sets a handler
// for it when none is there.
constexpr int kKeptSignals[] = {SIGTSTP};

// Set only through Install's compare-exchange and cleared by the destructor or a failed pipe
// creation.
std::atomic<bool> gInstalled{false};

// What the handlers use; written before the handlers may read it.
volatile sig_atomic_t gPipeFd = -1;
// At most 255 bytes are used, because SetCrashRestore copies one byte less than the size.
char gRestoreBytes[256];
volatile sig_atomic_t gRestoreLength = 0;
volatile sig_atomic_t gRestoreFd = -1;
volatile sig_atomic_t gTermiosFd = -1;
struct termios gTermios;

// Indexed by signal number, and holds the actions that were there before Install.
struct sigaction gSaved[NSIG];

void WriteEvent(char event) {
  // errno is saved because the handler's write may change it under the interrupted code.
  const int saved = errno;
  const int fd = gPipeFd;
  if (fd >= 0) {
    // A full pipe already holds a wake-up; losing this byte is fine.
    [[maybe_unused]] ssize_t n = write(fd, &event, 1);
  }
  errno = saved;
}

void OnQuitSignal(int) { WriteEvent('q'); }
void OnResizeSignal(int) { WriteEvent('w'); }

void OnCrashSignal(int sig) {
  // Each global is read once, so the check and the write use the same values.
  const int fd = gRestoreFd;
  const int length = gRestoreLength;
  if (fd >= 0 && length > 0) {
    [[maybe_unused]] ssize_t n = write(fd, gRestoreBytes, static_cast<size_t>(length));
  }
  // The modes go back after the bytes are written, using the copy stored by SetCrashRestore.
  if (gTermiosFd >= 0) tcsetattr(gTermiosFd, TCSANOW, &gTermios);
  // SA_RESETHAND has put back the default action: dying of this signal as
  // the process would have without us (for a real fault, returning repeats
  // the faulting instruction).
  raise(sig);
}

void Handle(int sig, void (*handler)(int), int flags) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  // The previous action goes into gSaved[sig] for the destructor.
  sigaction(sig, &action, &gSaved[sig]);
}

}  // namespace

base::Result<std::unique_ptr<SignalGuard>> SignalGuard::Install() {
  bool expected = false;
  // The flag is set only when it was false; a second Install fails before touching any handler.
  if (!gInstalled.compare_exchange_strong(expected, true))
    return base::Fail("another full-screen loop is running");
  std::unique_ptr<SignalGuard> guard(new SignalGuard());
  int fds[2];
  // O_NONBLOCK keeps the handler's write from blocking and lets TakeEvents stop when the pipe is
  // empty; O_CLOEXEC keeps the ends out of executed programs.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    // Releasing the flag on failure lets a later Install try again.
    gInstalled = false;
    return base::Fail(base::ErrnoError("signal pipe", err));
  }
  guard->readFd_ = fds[0];
  guard->writeFd_ = fds[1];
  // Restore data is cleared before any handler is set, so a crash before SetCrashRestore writes
  // nothing.
  gRestoreLength = 0;
  gRestoreFd = -1;
  gTermiosFd = -1;
  gPipeFd = fds[1];
  // Only reads the current action, so it can be put back later.
  for (int sig : kKeptSignals) sigaction(sig, nullptr, &gSaved[sig]);
  for (int sig : kQuitSignals) Handle(sig, OnQuitSignal, SA_RESTART);
  Handle(SIGWINCH, OnResizeSignal, SA_RESTART);
  // SA_RESETHAND makes the handler run once, with the default action in place for the re-raise.
  for (int sig : kCrashSignals) Handle(sig, OnCrashSignal, SA_RESETHAND);
  return guard;
}

SignalGuard::~SignalGuard() {
  // Actions are restored in the reverse order of installation.
  for (int sig : kCrashSignals) sigaction(sig, &gSaved[sig], nullptr);
  sigaction(SIGWINCH, &gSaved[SIGWINCH], nullptr);
  for (int sig : kQuitSignals) sigaction(sig, &gSaved[sig], nullptr);
  for (int sig : kKeptSignals) sigaction(sig, &gSaved[sig], nullptr);
  // The pipe fd is cleared before closing, so a signal during teardown writes nothing.
  gPipeFd = -1;
  gRestoreLength = 0;
  gRestoreFd = -1;
  gTermiosFd = -1;
  close(readFd_);
  close(writeFd_);
  gInstalled = false;
}

SignalGuard::Events SignalGuard::TakeEvents() {
  Events events;
  char buffer[64];
  for (;;) {
    const ssize_t n = read(readFd_, buffer, sizeof buffer);
    // Zero or negative means empty or failed and ends the drain. Many bytes of one kind collapse
    // into one flag.
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == 'q') events.quit = true;
      if (buffer[i] == 'w') events.resized = true;
    }
  }
  return events;
}

void SignalGuard::SetCrashRestore(const std::string& bytes, int outputFd, int termiosFd,
                                  const termios& modes) {
  // The length and the termios fd are zeroed first and set last, so a crash during the update
  // never uses half-copied data.
  gRestoreLength = 0;
  gTermiosFd = -1;
  const size_t length = std::min(bytes.size(), sizeof gRestoreBytes - 1);
  std::memcpy(gRestoreBytes, bytes.data(), length);
  gTermios = modes;
  gRestoreFd = outputFd;
  gRestoreLength = static_cast<sig_atomic_t>(length);
  gTermiosFd = termiosFd;
}

}  // namespace quorvale::tui
