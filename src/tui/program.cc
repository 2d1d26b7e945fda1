#include "tui/program.h"

#include <curses.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "tui/key.h"
#include "tui/key_decode.h"
#include "tui/screen_draw.h"
#include "tui/signal_guard.h"
#include "tui/terminal.h"

namespace quorvale::tui {
namespace {

constexpr int kMessagesPerTurn = 64;

// A command running on its own thread.
struct CommandThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

}  // namespace

struct Program::Impl {
  Impl(LoopModel& model, ProgramOptions options) : model(model), options(options) {
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Impl();

  // --- any thread ---
  void Enqueue(Msg msg, bool wait);
  void Wake();

  // --- the loop's thread ---
  base::Status Loop(Terminal& terminal, SignalGuard& signals);
  // Passes a message to Update (or acts on the loop's own messages).
  void Handle(const Msg& msg);
  void Start(Cmd cmd);
  void JoinFinished(bool all);
  void ReadKeys(Terminal& terminal);
  void Resized(Terminal& terminal);
  void Render();
  // Takes the next queued message; false when there is none or a quit was
  // asked for (then `quitting` is set).
  bool TakeQueued(Msg& msg);
  void End();

  enum class State { idle, running, ended };
  struct Entry {
    Msg msg;
    std::shared_ptr<bool> taken;  // guarded by mu; null for Post
  };

  LoopModel& model;
  const ProgramOptions options;
  int wakeFd = -1;

  std::mutex mu;
  std::condition_variable cv;
  State state = State::idle;
  std::deque<Entry> queue;
  int waitingSenders = 0;
  bool quitRequested = false;
  std::thread::id loopThread;

  std::vector<CommandThread> commands;
  ScreenPainter painter;
  std::string shownView;
  bool mustDraw = true;
  bool quitting = false;
};

Program::Impl::~Impl() {
  End();
  {
    // Senders still waiting have been released by End; let them leave
    // before the queue goes away.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waitingSenders == 0; });
  }
  JoinFinished(true);
  if (wakeFd >= 0) close(wakeFd);
}

void Program::Impl::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
}

void Program::Impl::Enqueue(Msg msg, bool wait) {
  std::unique_lock lock(mu);
  if (state == State::ended) return;
  // The loop's own thread cannot wait for itself.
  if (wait && std::this_thread::get_id() == loopThread) wait = false;
  // A quit overtakes whatever is queued: the loop ends at its next turn.
  if (As<QuitMsg>(msg) != nullptr) {
    quitRequested = true;
    Wake();
    return;
  }
  auto taken = wait ? std::make_shared<bool>(false) : nullptr;
  queue.push_back(Entry{std::move(msg), taken});
  Wake();
  if (!wait) return;
  ++waitingSenders;
  cv.wait(lock, [&] { return *taken || state == State::ended; });
  if (--waitingSenders == 0) cv.notify_all();
}

bool Program::Impl::TakeQueued(Msg& msg) {
  std::lock_guard lock(mu);
  if (quitRequested) {
    quitting = true;
    return false;
  }
  if (queue.empty()) return false;
  Entry entry = std::move(queue.front());
  queue.pop_front();
  msg = std::move(entry.msg);
  if (entry.taken) {
    *entry.taken = true;
    cv.notify_all();
  }
  return true;
}

void Program::Impl::End() {
  std::lock_guard lock(mu);
  state = State::ended;
  queue.clear();
  cv.notify_all();
}

void Program::Impl::Start(Cmd cmd) {
  if (!cmd) return;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, cmd = std::move(cmd), finished] {
    Msg result = cmd();
    if (result.has_value()) Enqueue(std::move(result), false);
    finished->store(true);
  });
  commands.push_back(CommandThread{std::move(thread), std::move(finished)});
}

void Program::Impl::JoinFinished(bool all) {
  std::erase_if(commands, [all](CommandThread& c) {
    if (!all && !c.finished->load()) return false;
    c.thread.join();
    return true;
  });
}

void Program::Impl::Handle(const Msg& msg) {
  if (As<QuitMsg>(msg) != nullptr) {
    quitting = true;
    return;
  }
  if (const auto* batch = As<BatchMsg>(msg)) {
    for (const Cmd& cmd : batch->cmds) Start(cmd);
    return;
  }
  Start(model.Update(msg));
  Render();
}

void Program::Impl::Render() {
  if (quitting) return;
  std::string view = model.View();
  if (!mustDraw && view == shownView) return;
  painter.Draw(view);
  shownView = std::move(view);
  mustDraw = false;
}

void Program::Impl::Resized(Terminal& terminal) {
  if (!terminal.UpdateSize()) return;
  mustDraw = true;
  Handle(WindowSizeMsg{terminal.columns(), terminal.rows()});
}

void Program::Impl::ReadKeys(Terminal& terminal) {
  while (!quitting) {
    wint_t ch = 0;
    const int rc = wget_wch(stdscr, &ch);
    if (rc == ERR) return;
    if (rc == KEY_CODE_YES && ch == KEY_RESIZE) {
      Resized(terminal);
      continue;
    }
    Handle(DecodeKey(rc == KEY_CODE_YES, static_cast<unsigned>(ch)));
  }
}

base::Status Program::Impl::Loop(Terminal& terminal, SignalGuard& signals) {
  Start(model.Init());
  Handle(WindowSizeMsg{terminal.columns(), terminal.rows()});
  Render();
  while (!quitting) {
    const SignalGuard::Events events = signals.TakeEvents();
    if (events.quit) break;
    if (events.resized) Resized(terminal);
    ReadKeys(terminal);
    uint64_t count = 0;
    [[maybe_unused]] ssize_t n = read(wakeFd, &count, sizeof count);
    // A bounded share of queued messages per turn, so that keys still get
    // through while threads post many.
    int budget = kMessagesPerTurn;
    Msg msg;
    while (!quitting && budget > 0 && TakeQueued(msg)) {
      Handle(msg);
      --budget;
    }
    JoinFinished(false);
    if (quitting) break;
    if (budget == 0) continue;  // more may wait; the wake-up was already read

    pollfd fds[3] = {
        {terminal.inputFd(), POLLIN, 0}, {signals.eventFd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("terminal: poll", errno));
    }
    // The terminal went away (a closed window, a hung-up line): what was
    // typed before still counts, then it ends like a quit.
    if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      ReadKeys(terminal);
      break;
    }
  }
  return base::Ok();
}

Program::Program(LoopModel& model, ProgramOptions options)
    : impl_(std::make_unique<Impl>(model, options)) {}

Program::~Program() = default;

base::Status Program::Run() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mu);
    if (impl.state != Impl::State::idle) return base::Fail("the full-screen loop has already run");
    impl.state = Impl::State::running;
    impl.loopThread = std::this_thread::get_id();
  }
  if (impl.wakeFd < 0) {
    impl.End();
    return base::Fail(base::ErrnoError("loop wake-up descriptor", errno));
  }
  auto signals = SignalGuard::Install();
  if (!signals) {
    impl.End();
    return base::Fail(signals.error());
  }
  auto terminal = Terminal::Open(TerminalOptions{.inputFd = impl.options.inputFd,
                                                 .outputFd = impl.options.outputFd,
                                                 .altScreen = impl.options.altScreen});
  if (!terminal) {
    impl.End();
    return base::Fail(terminal.error());
  }
  (*signals)->SetCrashRestore((*terminal)->restoreBytes(), impl.options.outputFd,
                              impl.options.inputFd, (*terminal)->savedModes());
  base::Status status = impl.Loop(**terminal, **signals);
  impl.End();
  impl.model.Ended();
  terminal->reset();  // the screen is given back before waiting for commands
  signals->reset();
  impl.JoinFinished(true);
  return status;
}

void Program::Send(Msg msg) { impl_->Enqueue(std::move(msg), true); }

void Program::Post(Msg msg) { impl_->Enqueue(std::move(msg), false); }

void Program::Quit() { impl_->Enqueue(QuitMsg{}, false); }

}  // namespace quorvale::tui
