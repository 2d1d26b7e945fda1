/*
 * Tests for TextInput that drive it only through Update with key messages and read back Value and
 * View. Focused builds an input that is already focused and has a zero blink interval.
 * ValueWithCursor types a "|" into a copy, so one string shows both the text and where the cursor
 * sits. The tests cover the editing keys, the character limit counted in characters, keys sent
 * while blurred, the styled view, scrolling inside a fixed width, and the blink chain, in which
 * each blink message yields the next command until it goes stale.
 */
#include "tui/text_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/key.h"
#include "tui/style.h"

namespace quorvale::tui {
namespace {

using namespace std::chrono_literals;

// Start of the reverse-video style that the view puts around the character under a shown cursor.
// Finding it in a view proves the cursor is drawn.
constexpr const char* kCursorOn = "\x1b[7m";

// Typed text arrives as one Runes key, so a string of several characters acts like a paste. Named
// builds keys such as "left" or "ctrl+w" through KeyNamed.
Msg Typed(const std::string& text) { return KeyMsg{Key::Runes, text}; }
Msg Named(const std::string& name) { return KeyNamed(name); }

TextInput Focused() {
  TextInput in;
  // A zero interval lets the blink commands return at once, so tests can run them inline.
  in.blinkInterval = 0ms;
  // The blink command from Focus is dropped here; the cursor starts out shown.
  in.Focus();
  return in;
}

// The value with "|" where the cursor is (typing the marker puts it there).
std::string ValueWithCursor(TextInput in) {
  // The input is taken by value, so the marker never reaches the caller's input. The limit is
  // lifted so that a full input still takes the marker.
  in.charLimit = 0;
  in.Update(Typed("|"));
  return in.Value();
}

TEST(TextInput, Editing) {
  struct Case {
    std::string name;
    std::string start;  // set with SetValue (cursor at its end)
    std::vector<Msg> keys;
    std::string want;  // "|" marks the cursor
  };
  // Example for the multi-byte case: after typing é, 中 and 📁, left puts the cursor before 📁 and
  // backspace removes 中, giving "é|📁". Positions count characters, not bytes. For ctrl+w on "foo
  // bar  ", the two trailing blanks and "bar" go, leaving "foo |".
  const std::vector<Case> cases = {
      {"typing",
       "",
       {Typed("a"), Typed("b"), Named("space"), Msg(KeyMsg{Key::Space, ""}), Typed("c")},
       "ab  c|"},
      {"paste drops line breaks", "", {Typed("hello\nworld\r\n\tx")}, "helloworldx|"},
      {"multi-byte characters",
       "",
       {Typed("é"), Typed("中"), Typed("📁"), Named("left"), Named("backspace")},
       "é|📁"},
      {"insert in the middle", "ac", {Named("left"), Typed("b")}, "ab|c"},
      {"delete under the cursor", "abcd", {Named("left"), Named("left"), Named("delete")}, "ab|d"},
      {"home and end", "abc", {Named("home"), Typed("x"), Named("end"), Typed("y")}, "xabcy|"},
      {"ctrl+a and ctrl+e",
       "abc",
       {Named("ctrl+a"), Typed("x"), Named("ctrl+e"), Typed("y")},
       "xabcy|"},
      {"ctrl+k cuts to the end",
       "abcdef",
       {Named("left"), Named("left"), Named("left"), Named("ctrl+k")},
       "abc|"},
      {"ctrl+u cuts to the start",
       "abcdef",
       {Named("left"), Named("left"), Named("ctrl+u")},
       "|ef"},
      {"ctrl+w cuts the word and the blanks before the cursor",
       "foo bar  ",
       {Named("ctrl+w")},
       "foo |"},
      {"ctrl+w inside a word", "foo bar", {Named("left"), Named("ctrl+w")}, "foo |r"},
      {"nothing to delete at the edges",
       "ab",
       {Named("delete"), Named("right"), Named("home"), Named("backspace"), Named("left")},
       "|ab"},
      {"other keys change nothing",
       "ab",
       {Named("up"), Named("down"), Named("tab"), Named("enter"), Named("esc")},
       "ab|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextInput in = Focused();
    // SetValue puts the cursor at the end of the start text, so every key sequence begins from
    // there.
    in.SetValue(c.start);
    for (const auto& key : c.keys) in.Update(key);
    EXPECT_EQ(ValueWithCursor(in), c.want);
  }
}

TEST(TextInput, CharacterLimitCountsCharacters) {
  TextInput in = Focused();
  in.charLimit = 256;
  // The 300 pasted x's are cut to the 256-character limit. Once the input is full, the typed y and
  // the space that follow are dropped.
  in.Update(Typed(std::string(300, 'x')));
  EXPECT_EQ(in.Value(), std::string(256, 'x'));
  in.Update(Typed("y"));
  in.Update(Named("space"));
  EXPECT_EQ(in.Value(), std::string(256, 'x'));
  in.Update(Named("backspace"));
  in.Update(Typed("yz"));  // room for one more only
  EXPECT_EQ(in.Value(), std::string(255, 'x') + "y");

  // The new limit of 3 takes effect on the next SetValue or typed text. Four CJK characters of
  // three bytes each keep three, and four four-byte 📁 keep three, so the limit counts characters.
  in.charLimit = 3;
  in.SetValue("中文字符");
  EXPECT_EQ(in.Value(), "中文字");
  in.Reset();
  in.Update(Typed("📁📁📁📁"));
  EXPECT_EQ(in.Value(), "📁📁📁");
}

TEST(TextInput, IgnoresKeysWhileBlurred) {
  TextInput in;
  // A blurred input returns an empty command and ignores the key.
  EXPECT_FALSE(in.Update(Typed("a")));
  EXPECT_EQ(in.Value(), "");
  in.Focus();
  in.Update(Typed("a"));
  in.Blur();
  // Focus changes nothing but the cursor; after Blur the backspace is ignored and the typed "a"
  // stays.
  in.Update(Named("backspace"));
  EXPECT_EQ(in.Value(), "a");
  EXPECT_FALSE(in.Focused());
}

TEST(TextInput, View) {
  TextInput in = Focused();
  in.placeholder = "6-digit code...";
  // Focused and empty, the first placeholder character sits under the reversed cursor and the rest
  // is drawn in the placeholder style. Blurred, the whole placeholder takes that style and no
  // cursor is drawn.
  EXPECT_EQ(in.View(), "> \x1b[7m6\x1b[0m\x1b[38;5;240m-digit code...\x1b[0m");
  in.Blur();
  EXPECT_EQ(in.View(), "> \x1b[38;5;240m6-digit code...\x1b[0m");
  in.placeholder.clear();
  // With neither text nor placeholder, a blurred input draws only the prompt.
  EXPECT_EQ(in.View(), "> ");

  in.Focus();
  // A focused empty input draws its cursor as a reversed blank after the prompt.
  EXPECT_EQ(in.View(), "> \x1b[7m \x1b[0m");
  in.Update(Typed("ab"));
  EXPECT_EQ(in.View(), "> ab\x1b[7m \x1b[0m");
  in.Update(Named("home"));
  // At Home the cursor covers "a" rather than adding a blank cell.
  EXPECT_EQ(in.View(), "> \x1b[7ma\x1b[0mb");
  in.Update(Named("end"));
  in.Update(Typed("中"));
  in.Update(Named("left"));
  // A wide character under the cursor is reversed as a whole.
  EXPECT_EQ(in.View(), "> ab\x1b[7m中\x1b[0m");
  in.Blur();
  EXPECT_EQ(in.View(), "> ab中");
}

// The part of the view after the prompt, without styles.
std::string Visible(const TextInput& in) { return StripStyles(in.View()).substr(in.prompt.size()); }

// There are 100 digits in a width of 50. SetValue leaves the cursor at 100, so the window shows
// digits 51 to 99 plus the cursor blank: 49 + 1 = 50 columns.
TEST(TextInput, ScrollsToKeepTheCursorInsideTheWidth) {
  std::string digits;
  for (int i = 0; i < 10; ++i) digits += "0123456789";
  TextInput in = Focused();
  in.width = 50;
  in.SetValue(digits);
  EXPECT_EQ(Visible(in), digits.substr(51) + " ");
  in.Update(Named("home"));
  EXPECT_EQ(Visible(in), digits.substr(0, 50));
  // Skipping the two-byte prompt "> ", the reverse-video escape comes first and then "0", so the
  // cursor is on the first digit.
  EXPECT_EQ(in.View().substr(2, 5), std::string(kCursorOn) + "0");
  // Moving inside the window does not scroll it.
  for (int i = 0; i < 30; ++i) in.Update(Named("right"));
  EXPECT_EQ(Visible(in), digits.substr(0, 50));
  in.Update(Named("end"));
  // After 60 backspaces 40 digits remain. The window is filled from the start, so all 40 fit,
  // followed by the cursor blank.
  for (int i = 0; i < 60; ++i) in.Update(Named("backspace"));
  // Deleting pulls the text back into view.
  EXPECT_EQ(Visible(in), digits.substr(0, 40) + " ");

  // Wide characters count two columns; a fixed walk of edits never lets
  // the cursor leave the window nor the text grow past it.
  in.Reset();
  // The text mixes narrow characters with two-column ones to test the column count.
  in.Update(Typed("a中b文c📁d"));
  uint32_t seed = 7;
  const char* keys[] = {"left", "right", "home", "end", "backspace", "x", "中"};
  for (int step = 0; step < 400; ++step) {
    // A fixed seed gives the same walk on every run. Unsigned wraparound is defined, and (seed >>
    // 16) % 7 picks one of the seven keys.
    seed = seed * 1103515245 + 12345;
    const std::string key = keys[(seed >> 16) % 7];
    in.Update(key == "x" || key == "中" ? Typed(key) : Named(key));
    SCOPED_TRACE(step);
    // DisplayWidth counts columns, the trailing cursor blank included, so 50 is the whole window.
    ASSERT_LE(DisplayWidth(Visible(in)), 50);
    // No blink message is fed here, so the cursor stays shown. Its escape must appear, which means
    // the cursor is still inside the window.
    ASSERT_NE(in.View().find(kCursorOn), std::string::npos);
  }
}

TEST(TextInput, CursorBlinkChain) {
  const std::string shown = "> ab\x1b[7m \x1b[0m";
  const std::string hidden = "> ab ";
  TextInput in;
  in.blinkInterval = 0ms;
  in.SetValue("ab");
  Cmd blink = in.Focus();
  ASSERT_TRUE(blink);
  EXPECT_EQ(in.View(), shown);

  // Running a blink command gives its message. Update toggles the cursor and returns the command
  // for the next step.
  Cmd step2 = in.Update(blink());
  ASSERT_TRUE(step2);
  EXPECT_EQ(in.View(), hidden);
  Cmd step3 = in.Update(step2());
  ASSERT_TRUE(step3);
  EXPECT_EQ(in.View(), shown);
  Cmd step4 = in.Update(step3());
  ASSERT_TRUE(step4);
  EXPECT_EQ(in.View(), hidden);
  // The message is kept rather than fed back in, so that it is stale by the time typing restarts
  // the chain.
  Msg stale = step4();

  // Typing shows the cursor at once and starts a new chain; the old one
  // ends at its next step without touching the cursor.
  Cmd restarted = in.Update(Typed("c"));
  ASSERT_TRUE(restarted);
  EXPECT_EQ(in.View(), "> abc\x1b[7m \x1b[0m");
  // The stale message belongs to the chain that typing replaced. Update returns nothing and leaves
  // the cursor shown.
  EXPECT_FALSE(in.Update(stale));
  EXPECT_EQ(in.View(), "> abc\x1b[7m \x1b[0m");
  Cmd next = in.Update(restarted());
  ASSERT_TRUE(next);
  EXPECT_EQ(in.View(), "> abc ");

  // A blurred input lets its chain end.
  Msg pending = next();
  in.Blur();
  // A blurred input returns no further command, so its chain ends here.
  EXPECT_FALSE(in.Update(pending));

  // The shared start command starts a chain in a focused input only.
  Msg start = TextInput::Blink()();
  EXPECT_FALSE(in.Update(start));
  in.Focus();
  Cmd fromStart = in.Update(start);
  ASSERT_TRUE(fromStart);
  EXPECT_TRUE(in.Update(fromStart()));
}

}  // namespace
}  // namespace quorvale::tui
