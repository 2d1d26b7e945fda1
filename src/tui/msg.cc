/*
 * Builds the loop's basic commands: quitting, batching, and delayed messages.
 */
#include "tui/msg.h"

#include <thread>
#include <utility>

namespace quorvale::tui {

Cmd Quit() {
  return [] { return Msg(QuitMsg{}); };
}

Cmd Batch(std::vector<Cmd> cmds) {
  std::vector<Cmd> kept;
  for (auto& cmd : cmds) {
    if (cmd) kept.push_back(std::move(cmd));
  }
  if (kept.empty()) return nullptr;
  // A single survivor is returned unwrapped, so no BatchMsg is made for it.
  if (kept.size() == 1) return std::move(kept.front());
  return [kept = std::move(kept)] { return Msg(BatchMsg{kept}); };
}

Cmd Tick(std::chrono::milliseconds after, std::function<Msg()> fn) {
  return [after, fn = std::move(fn)] {
    std::this_thread::sleep_for(after);
    // An empty fn yields an empty message, which means no message.
    return fn ? fn() : Msg();
  };
}

}  // namespace quorvale::tui
