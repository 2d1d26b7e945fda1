// The event loop on the terminal (ncursesw): it owns the terminal from Run()
// to its return, passes every key, resize and message to the model's Update,
// runs the commands Update returns on threads, and redraws from View after
// every message.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "tui/msg.h"

namespace quorvale::tui {

// What the loop drives. Update and View run on the loop's thread only.
class LoopModel {
 public:
  virtual ~LoopModel() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  // The whole screen: lines separated by "\n", styled with the escape
  // sequences of tui/style.h.
  virtual std::string View() const = 0;
  // Called on the loop's thread once the loop has ended, however it ended
  // (a quit from Update, Quit(), a signal, a lost terminal), before Run
  // waits for the command threads: the place to cancel what they wait on.
  virtual void Ended() {}
};

struct ProgramOptions {
  bool altScreen = true;  // draw on the alternate screen, restored on exit
  // The terminal; tests pass a pseudo-terminal's side.
  int inputFd = 0;
  int outputFd = 1;
};

class Program {
 public:
  explicit Program(LoopModel& model, ProgramOptions options = {});
  // Waits for the command threads still running (their results are dropped).
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs until Quit (from Update or another thread). The terminal is
  // restored on every way out, a crash signal included. Fails when there is
  // no terminal to draw on.
  base::Status Run();

  // From any thread: hands the message to the loop, waiting until the loop
  // has taken it or has ended (then the message is dropped).
  void Send(Msg msg);
  // From any thread: queues the message for the loop without waiting (for
  // callers that must never block on the loop, such as a thread the loop's
  // own Update may be waiting to join). Dropped once the loop has ended.
  void Post(Msg msg);
  // From any thread: ends the loop at its next turn; messages still queued
  // are dropped (so does a command that yields QuitMsg).
  void Quit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvale::tui
