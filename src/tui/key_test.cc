/*
 * Tests that key names round-trip through Name and KeyNamed, and that the message helpers Quit,
 * Batch and Tick yield the messages their callers rely on.
 */
#include "tui/key.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tui/msg.h"

namespace quorvale::tui {
namespace {

using namespace std::chrono_literals;

TEST(Key, NamesRoundTrip) {
  struct Case {
    Key key;
    std::string text;
    std::string name;
  };
  const Case cases[] = {
      {Key::Runes, "q", "q"},      {Key::Runes, "1", "1"},
      {Key::Runes, "é", "é"},      {Key::Space, " ", "space"},
      {Key::Enter, "", "enter"},   {Key::Esc, "", "esc"},
      {Key::CtrlC, "", "ctrl+c"},  {Key::Up, "", "up"},
      {Key::Down, "", "down"},     {Key::Left, "", "left"},
      {Key::Right, "", "right"},   {Key::Home, "", "home"},
      {Key::End, "", "end"},       {Key::Backspace, "", "backspace"},
      {Key::Delete, "", "delete"}, {Key::Tab, "", "tab"},
      {Key::CtrlA, "", "ctrl+a"},  {Key::CtrlE, "", "ctrl+e"},
      {Key::CtrlK, "", "ctrl+k"},  {Key::CtrlU, "", "ctrl+u"},
      {Key::CtrlW, "", "ctrl+w"},  {Key::Unknown, "", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row must survive both directions: key and text to name, then name back to the same key
    // and text, including Space keeping " ".
    EXPECT_EQ((KeyMsg{c.key, c.text}.Name()), c.name);
    KeyMsg back = KeyNamed(c.name);
    EXPECT_EQ(back.key, c.key);
    EXPECT_EQ(back.text, c.text);
  }
}

TEST(Msg, QuitYieldsQuitMsg) {
  Cmd quit = Quit();
  ASSERT_TRUE(quit);
  EXPECT_NE(As<QuitMsg>(quit()), nullptr);
  // Each call of the command yields a fresh message; As returns null for a type the message does
  // not hold.
  EXPECT_EQ(As<WindowSizeMsg>(quit()), nullptr);
}

TEST(Msg, BatchDropsEmptyCommands) {
  // An empty list and a list of only null commands both give an empty command, which the loop
  // treats as no command.
  EXPECT_FALSE(Batch({}));
  EXPECT_FALSE(Batch({nullptr, nullptr}));

  // One command left: that command itself, not a batch.
  Cmd one = Batch({nullptr, [] { return Msg(7); }, nullptr});
  ASSERT_TRUE(one);
  Msg result = one();
  const int* seven = As<int>(result);
  ASSERT_NE(seven, nullptr);
  EXPECT_EQ(*seven, 7);

  Cmd two = Batch({[] { return Msg(1); }, nullptr, [] { return Msg(2); }});
  ASSERT_TRUE(two);
  Msg batch = two();
  const BatchMsg* b = As<BatchMsg>(batch);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->cmds.size(), 2u);
  // The batch keeps the surviving commands in their order, so index 0 is the one yielding 1.
  EXPECT_EQ(std::any_cast<int>(b->cmds[0]()), 1);
  EXPECT_EQ(std::any_cast<int>(b->cmds[1]()), 2);
}

TEST(Msg, TickSleepsThenYields) {
  struct Fired {};
  Cmd tick = Tick(20ms, [] { return Msg(Fired{}); });
  auto start = std::chrono::steady_clock::now();
  Msg msg = tick();
  // Tick blocks the calling thread, so the elapsed time is at least the delay.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_NE(As<Fired>(msg), nullptr);
}

}  // namespace
}  // namespace quorvale::tui
