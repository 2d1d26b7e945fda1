// The loop on a pseudo-terminal: the test binary starts itself again as the
// child on the terminal's far side (running one scenario below), writes keys
// to the terminal and reads what the child's model reports through a pipe.
#include "tui/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/test_sanitizers.h"
#include "tui/key.h"

namespace quorvale::tui {
namespace {

using namespace std::chrono_literals;

constexpr char kScenarioEnv[] = "QUORVALE_LOOP_SCENARIO";
constexpr char kReportEnv[] = "QUORVALE_LOOP_REPORT_FD";

// ---------------------------------------------------------------------------
// The child's side.

void Report(const std::string& line) {
  // The descriptor is read from the environment once, on the first call; without the variable it
  // is -1 and reports are dropped, so a scenario run outside PtyChild stays silent.
  static const int fd = [] {
    const char* value = getenv(kReportEnv);
    return value != nullptr ? atoi(value) : -1;
  }();
  // Each report is a single write of one whole line ending in "\n", which the parent's Pump splits
  // on; writes to a pipe below PIPE_BUF are not interleaved, so lines from several threads stay
  // whole.
  const std::string text = line + "\n";
  if (fd >= 0) [[maybe_unused]]
    ssize_t n = write(fd, text.data(), text.size());
}

// A model whose Update is the scenario's; it reports sizes and keys.
class ScenarioModel : public LoopModel {
 public:
  // A scenario sets only what it needs; a null init or update makes no command.
  std::function<Cmd()> init;
  std::function<Cmd(const Msg&)> update;
  std::string view = "loop";

  Cmd Init() override { return init ? init() : nullptr; }
  // Reporting comes before the scenario's update, so the parent sees every size, key and string
  // message even when that update quits.
  Cmd Update(const Msg& msg) override {
    if (const auto* size = As<WindowSizeMsg>(msg))
      Report("size " + std::to_string(size->width) + "x" + std::to_string(size->height));
    if (const auto* key = As<KeyMsg>(msg)) Report("key " + key->Name());
    if (const auto* text = As<std::string>(msg)) Report("msg " + *text);
    return update ? update(msg) : nullptr;
  }
  std::string View() const override { return view; }
  // Runs the scenario's hook, if any, when the loop has ended and before Run waits for the command
  // threads.
  void Ended() override {
    if (ended) ended();
  }
  std::function<void()> ended;
};

bool IsKey(const Msg& msg, const std::string& name) {
  const auto* key = As<KeyMsg>(msg);
  return key != nullptr && key->Name() == name;
}

// Run has returned and the terminal should be handed back: fd 0 is the child's side of the
// pseudo-terminal, and "cooked" needs both ICANON and ECHO set again.
void ReportRun(const base::Status& status) {
  Report(status ? "run ok" : "run error " + status.error().message());
  termios modes{};
  tcgetattr(0, &modes);
  const bool cooked = (modes.c_lflag & ICANON) != 0 && (modes.c_lflag & ECHO) != 0;
  Report(cooked ? "modes restored" : "modes left raw");
}

// Runs a loop over this view until the key "q".
int RunUntilQ(std::string view, ProgramOptions options = {}) {
  ScenarioModel model;
  model.view = std::move(view);
  // The update quits on the key "q" and ignores everything else.
  model.update = [](const Msg& msg) -> Cmd { return IsKey(msg, "q") ? Quit() : nullptr; };
  Program program(model, options);
  ReportRun(program.Run());
  return 0;
}

// Keys are reported; "q" quits. The view exercises styles, wide characters
// and the right edge (80 columns).
int KeysScenario() {
  // A wide character takes two columns of the 80: after 79 dashes only one is left, so it must be
  // cut; after 78 it fits exactly; after 80 plus signs nothing more may be drawn.
  return RunUntilQ("\x1b[1;38;5;212mbold\x1b[0m \xE6\x97\xA5\xE6\x9C\xAC\n" +  // 日本
                   std::string(79, '-') + "\xE7\x95\x8C\n" +       // 界 cut at the edge
                   std::string(78, '=') + "\xE4\xB8\x96" + "\n" +  // 世 fits
                   std::string(80, '+') + "\xCE\xA9");             // Ω past the edge
}

// A view in palette red, drawn in what the terminal has.
int ColoursScenario() { return RunUntilQ("\x1b[38;5;196mred\x1b[0m"); }

// Messages from other threads and from commands; then Quit from a thread.
int MessagesScenario() {
  ScenarioModel model;
  Program program(model);
  std::atomic<bool> sendReturned{false};
  std::vector<std::thread> threads;
  int seen = 0;
  // Init starts a thread that Sends and then Posts, and returns a batch of two commands plus a
  // null one, which the loop must skip.
  model.init = [&] {
    threads.emplace_back([&] {
      program.Send(std::string("from-send"));
      sendReturned = true;
      Report("send returned");
      program.Post(std::string("from-post"));
    });
    return Batch({[] { return Msg(std::string("from-command")); },
                  [] { return Msg(std::string("from-batch")); }, nullptr});
  };
  model.update = [&](const Msg& msg) -> Cmd {
    const auto* text = As<std::string>(msg);
    if (text == nullptr) return nullptr;
    // Send returns once the loop has taken the message, so sendReturned turns true while this
    // Update is still running; the wait is capped at 1 s.
    if (*text == "from-send") {
      // Send returns once the loop has taken the message, before Update ends.
      const auto deadline = std::chrono::steady_clock::now() + 1s;
      while (!sendReturned && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
      Report(sendReturned ? "send did not wait for update" : "send waited for update");
    }
    // Four strings arrive (from-command, from-batch, from-send, from-post); after the fourth, Quit
    // is called from a thread other than the loop's.
    if (++seen == 4) threads.emplace_back([&] { program.Quit(); });
    return nullptr;
  };
  ReportRun(program.Run());
  // The helper threads are joined only after Run, since the Quit thread is created from inside
  // Update.
  for (auto& t : threads) t.join();
  return 0;
}

// A thread posts messages faster than Update handles them (the queue only
// grows): keys still get through, and "q" still ends the loop.
int FloodScenario() {
  ScenarioModel model;
  Program program(model);
  std::atomic<bool> stop{false};
  std::thread poster;
  model.init = [&] {
    poster = std::thread([&] {
      while (!stop) {
        // A post every 50 µs against 300 µs of Update per int: about six arrive for each one
        // handled, so the queue keeps growing and only the per-turn limit lets keys through.
        program.Post(0);
        std::this_thread::sleep_for(50us);
      }
    });
    return nullptr;
  };
  model.update = [](const Msg& msg) -> Cmd {
    if (As<int>(msg) != nullptr) std::this_thread::sleep_for(300us);
    return IsKey(msg, "q") ? Quit() : nullptr;
  };
  ReportRun(program.Run());
  // The poster is stopped only after Run; its posts once the loop has ended are dropped.
  stop = true;
  poster.join();
  return 0;
}

// A handler of the scenario's own, so that its return can be told apart from the default action
// after Run.
void NoOpHandler(int) {}

// SIGTERM ends the loop cleanly, and the handlers from before Run come back.
int SignalScenario() {
  // A custom SIGTERM handler and an ignored SIGHUP are installed before Run, then ten handlers are
  // recorded to compare with after Run.
  struct sigaction mine {};
  mine.sa_handler = NoOpHandler;
  sigaction(SIGTERM, &mine, nullptr);
  signal(SIGHUP, SIG_IGN);
  const int watched[] = {SIGTERM, SIGHUP,  SIGINT,  SIGWINCH, SIGSEGV,
                         SIGABRT, SIGTSTP, SIGQUIT, SIGCONT,  SIGPIPE};
  struct sigaction before[std::size(watched)];
  for (size_t i = 0; i < std::size(watched); ++i) sigaction(watched[i], nullptr, &before[i]);
  ScenarioModel model;
  // A command that waits for the loop's end, as a transfer waits for a peer:
  // Run returns only if the model hears of the end before the wait.
  std::promise<void> end;
  std::shared_future<void> ending = end.get_future().share();
  // The command blocks until the promise is fulfilled and then returns an empty Msg, which the
  // loop does not enqueue.
  model.init = [ending]() -> Cmd {
    return [ending] {
      ending.wait();
      return Msg();
    };
  };
  // Run joins the command threads after the loop, so without this hook fulfilling the promise in
  // Ended, Run would never return.
  model.ended = [&end] { end.set_value(); };
  Program program(model);
  ReportRun(program.Run());
  bool same = true;
  for (size_t i = 0; i < std::size(watched); ++i) {
    struct sigaction after {};
    sigaction(watched[i], nullptr, &after);
    // Only sa_handler is compared; flags and masks are not checked.
    if (after.sa_handler != before[i].sa_handler) {
      same = false;
      Report(std::string("handler changed: ") + strsignal(watched[i]));
    }
  }
  if (same) Report("handlers restored");
  return 0;
}

// A crash while the loop runs.
int CrashScenario() {
  ScenarioModel model;
  model.update = [](const Msg& msg) -> Cmd {
    // The crash happens inside Update, on the loop's thread, so ReportRun is never reached; the
    // parent checks the death by SIGSEGV and the restored terminal.
    if (IsKey(msg, "x")) raise(SIGSEGV);
    return nullptr;
  };
  Program program(model);
  ReportRun(program.Run());
  return 0;
}

// Same loop as the keys scenario but drawn on the normal screen.
int NoAltScreenScenario() { return RunUntilQ("loop", ProgramOptions{.altScreen = false}); }

// Started as the child: runs the scenario and ends the process.
TEST(LoopChild, DISABLED_Scenario) {
  const char* name = getenv(kScenarioEnv);
  // Skipped unless started by PtyChild, so a run that includes disabled tests does nothing here.
  if (name == nullptr) GTEST_SKIP();
  const std::string scenario = name;
  // An unknown scenario name leaves the exit code 2.
  int code = 2;
  if (scenario == "keys") code = KeysScenario();
  if (scenario == "messages") code = MessagesScenario();
  if (scenario == "signal") code = SignalScenario();
  if (scenario == "crash") code = CrashScenario();
  if (scenario == "colours") code = ColoursScenario();
  if (scenario == "flood") code = FloodScenario();
  if (scenario == "no-alt-screen") code = NoAltScreenScenario();
  // _exit ends the child at once with the scenario's code, skipping gtest's remaining run and any
  // atexit handlers.
  _exit(code);
}

// ---------------------------------------------------------------------------
// The test's side.

class PtyChild {
 public:
  // Starts the scenario on a new pseudo-terminal of this size.
  static std::unique_ptr<PtyChild> Start(const std::string& scenario, int rows = 24,
                                         int columns = 80,
                                         const std::string& term = "xterm-256color") {
    // The constructor is private, so make_unique cannot reach it.
    auto child = std::unique_ptr<PtyChild>(new PtyChild());
    char self[4096] = {};
    // readlink does not add a terminating zero; the zeroed buffer and the size minus one keep one.
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return nullptr;
    int report[2];
    // O_CLOEXEC keeps the pipe out of other children; only this child's write end is made
    // inheritable again before execv.
    if (pipe2(report, O_CLOEXEC) != 0) return nullptr;
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    // forkpty makes the new terminal the child's stdin, stdout and stderr at the given size.
    const pid_t pid = forkpty(&child->master_, nullptr, nullptr, &size);
    if (pid < 0) return nullptr;
    if (pid == 0) {
      fcntl(report[1], F_SETFD, 0);
      setenv(kScenarioEnv, scenario.c_str(), 1);
      setenv(kReportEnv, std::to_string(report[1]).c_str(), 1);
      setenv("TERM", term.c_str(), 1);
      setenv("LC_ALL", "C", 1);  // the loop must find a UTF-8 character type itself
      // The tests wait for "size 80x24", the pseudo-terminal's size, and never for the 50x10 these
      // variables name.
      setenv("LINES", "10", 1);  // the window's own size counts
      setenv("COLUMNS", "50", 1);
      // Without these the child could write over the parent's report or, when sharded, filter out
      // the one test it is meant to run.
      unsetenv("GTEST_OUTPUT");
      unsetenv("GTEST_SHARD_INDEX");
      unsetenv("GTEST_TOTAL_SHARDS");
      // The crash scenario must not leave a core file behind.
      rlimit noCore{0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      char filter[] = "--gtest_filter=LoopChild.DISABLED_Scenario";
      char disabled[] = "--gtest_also_run_disabled_tests";
      // Runs this same binary, but only the disabled child test.
      char* argv[] = {self, filter, disabled, nullptr};
      execv(self, argv);
      // 127 marks an execv that failed.
      _exit(127);
    }
    // With the parent's copy of the write end closed, reading the pipe gives end of file once the
    // child has exited.
    close(report[1]);
    child->pid_ = pid;
    child->report_ = report[0];
    // Non-blocking, so DrainOutput's read loop stops at EAGAIN instead of waiting for more output.
    fcntl(child->master_, F_SETFL, O_NONBLOCK);
    return child;
  }

  // A child still running is killed and reaped; after WaitExit pid_ is -1 and this is skipped.
  ~PtyChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) close(report_);
    if (master_ >= 0) close(master_);
  }

  // Waits (at most 2 s) until the child reported this line.
  bool WaitFor(const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    for (;;) {
      // Every line so far is searched, so the reported lines may arrive in any order.
      for (const std::string& l : lines_)
        if (l == line) return true;
      // Once both the pipe and the terminal are closed nothing more can arrive, so it gives up
      // before the deadline.
      if (std::chrono::steady_clock::now() >= deadline || (report_ < 0 && master_ < 0))
        return false;
      Pump(deadline);
    }
  }

  void Write(const std::string& bytes) {
    // Writing to the master side is typing into the child's terminal.
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // The child's wait status once it ended (at most 2 s), or -1.
  int WaitExit() {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG only checks; after reaping, the pipe is read to its end so the last reports
      // arrive, then the terminal's remaining output is collected.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        while (report_ >= 0 && std::chrono::steady_clock::now() < deadline) Pump(deadline);
        DrainOutput();
        return status;
      }
      // Pumps in 20 ms slices so that waitpid is tried again regularly.
      Pump(std::min(deadline, std::chrono::steady_clock::now() + 20ms));
    }
    return -1;
  }

  termios Modes() const {
    termios modes{};
    // The modes read through the master are those of the child's terminal, which Raw checks.
    tcgetattr(master_, &modes);
    return modes;
  }
  void Resize(int rows, int columns) {
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    // The new size is set on the terminal first, then SIGWINCH is sent so the child looks at it.
    ioctl(master_, TIOCSWINSZ, &size);
    kill(pid_, SIGWINCH);
  }
  void Signal(int sig) { kill(pid_, sig); }
  void CloseTerminal() {
    // Closing the master hangs up the child's terminal, which the loop treats as the end.
    close(master_);
    master_ = -1;
  }
  const std::string& output() const { return output_; }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  PtyChild() = default;

  void DrainOutput() {
    char buffer[4096];
    ssize_t n;
    while (master_ >= 0 && (n = read(master_, buffer, sizeof buffer)) > 0)
      output_.append(buffer, n);
  }

  // Reads what is there from the terminal and the report pipe, waiting
  // until `deadline` for something to arrive.
  void Pump(std::chrono::steady_clock::time_point deadline) {
    // poll ignores an entry with fd -1, so an ended terminal is no longer watched while the pipe
    // still is.
    pollfd fds[2] = {{masterEnded_ ? -1 : master_, POLLIN, 0}, {report_, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining time is clamped at 0, so a passed deadline makes a single check that does not
    // wait.
    poll(fds, 2, static_cast<int>(std::max<int64_t>(0, left.count())));
    char buffer[4096];
    if (fds[0].revents != 0) {
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n > 0) output_.append(buffer, n);
      // EIO once the child closed its side: stop watching, keep the text.
      if (n <= 0 && errno != EAGAIN) masterEnded_ = true;
    }
    if (fds[1].revents != 0) {
      const ssize_t n = read(report_, buffer, sizeof buffer);
      // End of file or an error closes the pipe; WaitFor and WaitExit read report_ being -1 as
      // nothing more to come.
      if (n <= 0) {
        close(report_);
        report_ = -1;
      } else {
        pending_.append(buffer, n);
        // A partial line stays in pending_ until its newline arrives: "run o" followed by "k\n"
        // gives the one line "run ok".
        for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
          lines_.push_back(pending_.substr(0, end));
          pending_.erase(0, end + 1);
        }
      }
    }
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int report_ = -1;
  bool masterEnded_ = false;  // the child's side closed (EIO): nothing more to read
  std::string output_;
  std::string pending_;
  std::vector<std::string> lines_;
};

std::string Lines(const PtyChild& child) {
  std::string all;
  // Indents each reported line for the messages of failed expectations.
  for (const auto& l : child.lines()) all += "  " + l + "\n";
  return all;
}

// No sanitizer may have complained in the child (its stderr is the terminal).
void ExpectCleanChild(const PtyChild& child) {
  // The child's stderr is the terminal, so any sanitizer report is in the captured output.
  EXPECT_EQ(child.output().find("Sanitizer"), std::string::npos) << child.output();
  EXPECT_EQ(child.output().find("runtime error"), std::string::npos) << child.output();
}

// Raw needs both ICANON and ECHO cleared, while ReportRun's cooked needs both set; a terminal with
// only one of them is neither.
bool Raw(const termios& modes) { return (modes.c_lflag & (ICANON | ECHO)) == 0; }

TEST(Program, KeysReachUpdateByName) {
  auto child = PtyChild::Start("keys");
  ASSERT_NE(child, nullptr);
  // The first size report shows that the loop has started and passed the initial size to Update.
  ASSERT_TRUE(child->WaitFor("size 80x24")) << Lines(*child) << child->output();
  EXPECT_TRUE(Raw(child->Modes()));
  struct Case {
    std::string bytes;
    std::string name;
  } const cases[] = {
      {"\x1b[A", "up"},
      {"\x1bOB", "down"},
      {"\x1b[C", "right"},
      {"\x1b[D", "left"},
      {"\x1b", "esc"},
      {"\x03", "ctrl+c"},
      {"\r", "enter"},
      {" ", "space"},
      {"k", "k"},
      {"j", "j"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE6\x97\xA5", "\xE6\x97\xA5"},
      {"\x7f", "backspace"},
      {"\x1b[3~", "delete"},
      {"\x1b[H", "home"},
      {"\x1b[F", "end"},
      {"\t", "tab"},
      {"\x01", "ctrl+a"},
      {"\x17", "ctrl+w"},
      {"\x1b[15~", "unknown"},  // F5
      {"q", "q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    child->Write(c.bytes);
    // Each key is awaited before the next is written, so one key's bytes never run into the
    // next's.
    EXPECT_TRUE(child->WaitFor("key " + c.name)) << Lines(*child);
  }
  EXPECT_TRUE(child->WaitFor("run ok")) << Lines(*child);
  EXPECT_TRUE(child->WaitFor("modes restored")) << Lines(*child);
  const int status = child->WaitExit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // After the child's exit the terminal is no longer raw.
  EXPECT_FALSE(Raw(child->Modes()));
  // Drawn: the alternate screen entered and left, the styles, wide
  // characters, and nothing past the right edge.
  const std::string& out = child->output();
  const size_t enter = out.find("\x1b[?1049h");
  const size_t leave = out.find("\x1b[?1049l");
  ASSERT_NE(enter, std::string::npos);
  ASSERT_NE(leave, std::string::npos);
  EXPECT_LT(enter, leave);
  EXPECT_NE(out.find("38;5;212"), std::string::npos);
  EXPECT_NE(out.find("\xE6\x97\xA5\xE6\x9C\xAC"), std::string::npos);
  EXPECT_NE(out.find("\xE4\xB8\x96"), std::string::npos);
  // The two characters that would have run past the right edge must appear nowhere in the output.
  EXPECT_EQ(out.find("\xE7\x95\x8C"), std::string::npos);
  EXPECT_EQ(out.find("\xCE\xA9"), std::string::npos);
  ExpectCleanChild(*child);
}

TEST(Program, MessagesFromThreadsAndCommandsReachUpdate) {
  auto child = PtyChild::Start("messages");
  ASSERT_NE(child, nullptr);
  // WaitFor searches all lines, so this list sets no order on the reports.
  for (const char* line : {"msg from-command", "msg from-batch", "msg from-send", "send returned",
                           "send did not wait for update", "msg from-post", "run ok"}) {
    EXPECT_TRUE(child->WaitFor(line)) << line << "\n" << Lines(*child);
  }
  const int status = child->WaitExit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ExpectCleanChild(*child);
}

TEST(Program, KeysAndQuitGetThroughWhileAThreadPostsFasterThanUpdate) {
  auto child = PtyChild::Start("flood");
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->WaitFor("size 80x24")) << Lines(*child);
  child->Write("k");
  EXPECT_TRUE(child->WaitFor("key k")) << Lines(*child);
  child->Write("q");
  EXPECT_TRUE(child->WaitFor("run ok")) << Lines(*child);
  // -1 would mean the child never exited within 2 s.
  EXPECT_NE(child->WaitExit(), -1);
  ExpectCleanChild(*child);
}

TEST(Program, ResizeGivesTheNewSize) {
  auto child = PtyChild::Start("keys", 24, 80);
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->WaitFor("size 80x24")) << Lines(*child);
  // Each resize must reach Update with the new columns and rows, in that order in the report.
  child->Resize(30, 100);
  EXPECT_TRUE(child->WaitFor("size 100x30")) << Lines(*child);
  child->Resize(10, 40);
  EXPECT_TRUE(child->WaitFor("size 40x10")) << Lines(*child);
  child->Write("q");
  EXPECT_TRUE(child->WaitFor("run ok")) << Lines(*child);
  EXPECT_NE(child->WaitExit(), -1);
  ExpectCleanChild(*child);
}

TEST(Program, TerminationSignalsQuitCleanlyAndHandlersComeBack) {
  // ThreadSanitizer holds a handler back until the thread enters one of its
  // interceptors again; the loop's thread sleeps in poll() until that very
  // handler writes to its pipe.
  if (base::kThreadSanitizer) GTEST_SKIP() << "signal handlers run late under ThreadSanitizer";
  // Each signal gets a fresh child, since the signal ends the one it is sent to.
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    auto child = PtyChild::Start("signal");
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->WaitFor("size 80x24")) << Lines(*child);
    child->Signal(sig);
    EXPECT_TRUE(child->WaitFor("run ok")) << Lines(*child);
    EXPECT_TRUE(child->WaitFor("modes restored")) << Lines(*child);
    EXPECT_TRUE(child->WaitFor("handlers restored")) << Lines(*child);
    const int status = child->WaitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Even when ended by a signal, the alternate screen is left.
    EXPECT_NE(child->output().find("\x1b[?1049l"), std::string::npos);
    ExpectCleanChild(*child);
  }
}

TEST(Program, ClosedTerminalEndsTheLoop) {
  // The signal scenario is used because its Ended releases the waiting command; a hung-up terminal
  // must still lead to Ended and a normal return.
  auto child = PtyChild::Start("signal");
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->WaitFor("size 80x24")) << Lines(*child);
  child->CloseTerminal();
  EXPECT_TRUE(child->WaitFor("run ok")) << Lines(*child);
  const int status = child->WaitExit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Program, CrashSignalRestoresTheTerminalAndStillKills) {
  auto child = PtyChild::Start("crash");
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->WaitFor("size 80x24")) << Lines(*child);
  ASSERT_TRUE(Raw(child->Modes()));
  child->Write("x");
  const int status = child->WaitExit();
  ASSERT_NE(status, -1);
  // The terminal is restored, yet the process still dies of SIGSEGV rather than exiting.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  EXPECT_FALSE(Raw(child->Modes()));
  const std::string& out = child->output();
  const size_t enter = out.find("\x1b[?1049h");
  ASSERT_NE(enter, std::string::npos);
  // Both sequences are searched from the entry onward, so they must come after it.
  EXPECT_NE(out.find("\x1b[?1049l", enter), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[?25h", enter), std::string::npos) << out;  // cursor shown
}

TEST(Program, WithoutTheAlternateScreen) {
  auto child = PtyChild::Start("no-alt-screen");
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->WaitFor("size 80x24")) << Lines(*child);
  child->Write("q");
  EXPECT_TRUE(child->WaitFor("run ok")) << Lines(*child);
  EXPECT_TRUE(child->WaitFor("modes restored")) << Lines(*child);
  EXPECT_NE(child->WaitExit(), -1);
  // Whatever the library entered at its start it left before drawing.
  const std::string& out = child->output();
  const size_t enter = out.find("\x1b[?1049h");
  // An output without the enter sequence passes as it is.
  if (enter != std::string::npos) {
    const size_t leave = out.find("\x1b[?1049l", enter);
    ASSERT_NE(leave, std::string::npos) << testing::PrintToString(out);
    EXPECT_EQ(out.find("\x1b[?1049h", leave), std::string::npos);
    EXPECT_LT(leave, out.find("loop")) << testing::PrintToString(out);
  }
}

TEST(Program, PaletteColoursOnTerminalsWithFewerColours) {
  struct Case {
    std::string term;
    std::string sequence;  // how the terminal's description sets palette red
  } const cases[] = {
      {"xterm-256color", "\x1b[38;5;196m"},
      {"xterm-16color", "\x1b[91m"},
      {"xterm", "\x1b[31m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    auto child = PtyChild::Start("colours", 24, 80, c.term);
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->WaitFor("size 80x24")) << Lines(*child);
    child->Write("q");
    EXPECT_TRUE(child->WaitFor("run ok")) << Lines(*child);
    EXPECT_NE(child->WaitExit(), -1);
    const std::string& out = child->output();
    // The sequence must come immediately before the text it colours.
    const size_t red = out.find(c.sequence + "red");
    EXPECT_NE(red, std::string::npos) << testing::PrintToString(out);
    ExpectCleanChild(*child);
  }
}

TEST(Program, UnknownTerminalTypeFailsAndLeavesTheTerminalAlone) {
  auto child = PtyChild::Start("keys", 24, 80, "no-such-terminal-type");
  ASSERT_NE(child, nullptr);
  // Run fails with the terminal type in its message and the child still exits normally.
  EXPECT_TRUE(child->WaitFor(
      "run error the terminal library cannot start on terminal type \"no-such-terminal-type\""))
      << Lines(*child);
  EXPECT_TRUE(child->WaitFor("modes restored")) << Lines(*child);
  const int status = child->WaitExit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The terminal is never switched, so the enter sequence must not appear.
  EXPECT_EQ(child->output().find("\x1b[?1049h"), std::string::npos);
  ExpectCleanChild(*child);
}

// ---------------------------------------------------------------------------
// Without a terminal.

class IdleModel : public LoopModel {
 public:
  Cmd Init() override { return nullptr; }
  Cmd Update(const Msg&) override { return nullptr; }
  std::string View() const override { return ""; }
};

TEST(Program, RunWithoutATerminalFails) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int devNull = open("/dev/null", O_RDWR);
  ASSERT_GE(devNull, 0);
  struct Case {
    std::string name;
    int in;
    int out;
  } const cases[] = {
      {"pipe", fds[0], fds[1]}, {"/dev/null", devNull, devNull}, {"closed", 1000, 1001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdleModel model;
    Program program(model, ProgramOptions{.inputFd = c.in, .outputFd = c.out});
    const base::Status status = program.Run();
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().message().find("needs a terminal"), std::string::npos)
        << status.error().message();
    // The loop never runs: a Send does not wait for it.
    program.Send(std::string("dropped"));
    program.Post(std::string("dropped"));
    program.Quit();
  }
  char probe;
  // A zero-byte read returns 0 on an open descriptor and fails on a closed one, so this shows Run
  // closed none of the caller's descriptors.
  EXPECT_EQ(read(fds[0], &probe, 0), 0);  // the descriptors are still open
  close(fds[0]);
  close(fds[1]);
  close(devNull);
}

TEST(Program, SendBeforeARunThatNeverComesEndsWithTheProgram) {
  IdleModel model;
  auto program = std::make_unique<Program>(model);
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    program->Send(std::string("waits"));
    returned = true;
  });
  // Gives the sender time to queue its message and block; the loop never runs, so it cannot return
  // before the Program is destroyed.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned);
  // Destroying the Program ends the queue, which releases the waiting Send, and waits for it to
  // leave before the queue goes away.
  program.reset();
  sender.join();
  EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace quorvale::tui
