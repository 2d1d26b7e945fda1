// The menu's answers: one line of standard input at a time, trimmed. A path
// or folder answer also loses the quotes a user may have typed around it.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <string_view>

namespace quorvale::app {

// White space removed at both ends.
std::string TrimSpace(std::string_view text);
// TrimSpace, then every leading and trailing ' and " removed.
std::string TrimPath(std::string_view text);

class AnswerReader {
 public:
  explicit AnswerReader(std::istream& in) : in_(in) {}

  // The next line without its line feed; nothing once the input has ended
  // (a last line without a line feed is still returned).
  std::optional<std::string> ReadLine();
  // The next line trimmed; "" once the input has ended.
  std::string Answer();
  // The next line as a path; "" once the input has ended.
  std::string PathAnswer();
  bool Ended() const { return ended_; }

 private:
  std::istream& in_;
  bool ended_ = false;
};

}  // namespace quorvale::app
