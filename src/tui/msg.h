// Messages and commands of the event loop. A message is any value; a command
// is a function the loop runs on a thread of its own, whose result (unless
// empty) comes back to Update as the next message.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <vector>

namespace quorvale::tui {

using Msg = std::any;                // an empty value is no message
using Cmd = std::function<Msg()>;    // an empty function is no command

// Ends the loop when Update returns the command Quit().
struct QuitMsg {};
// The commands of Batch(): the loop runs each on its own thread.
struct BatchMsg {
  std::vector<Cmd> cmds;
};
// The terminal's size in columns and rows: once at the start, then after
// every resize.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

Cmd Quit();
// Drops empty commands; none when nothing is left, the command itself when
// one is left.
Cmd Batch(std::vector<Cmd> cmds);
// Sleeps `after`, then yields fn().
Cmd Tick(std::chrono::milliseconds after, std::function<Msg()> fn);

// Typed access: the message as T, or null.
template <class T>
const T* As(const Msg& msg) {
  return std::any_cast<T>(&msg);
}

}  // namespace quorvale::tui
