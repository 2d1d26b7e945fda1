/*
 * Reads answers to prompts one line at a time from a stream and trims them: ASCII whitespace for
 * plain answers, and whitespace then quote characters for paths. ReadLine remembers when the
 * stream has ended, so later calls return nothing at once, and Answer and PathAnswer turn a
 * missing line into an empty string.
 */
#include "app/answer_reader.h"

namespace quorvale::app {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Strips from the front, then the back, while the predicate holds.
std::string_view TrimWhile(std::string_view text, bool (*strip)(char)) {
  while (!text.empty() && strip(text.front())) text.remove_prefix(1);
  while (!text.empty() && strip(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string TrimSpace(std::string_view text) { return std::string(TrimWhile(text, IsSpace)); }

std::string TrimPath(std::string_view text) {
  // Whitespace comes off first, then quotes, so "  'a b'  " becomes "a b", while spaces inside the
  // quotes stay.
  return std::string(
      TrimWhile(TrimWhile(text, IsSpace), [](char c) { return c == '\'' || c == '"'; }));
}

std::optional<std::string> AnswerReader::ReadLine() {
  if (ended_) return std::nullopt;
  std::string line;
  if (std::getline(in_, line)) {
    // A final line without a line feed is still returned, but the next call returns nothing.
    if (in_.eof()) ended_ = true;  // the last line had no line feed
    return line;
  }
  ended_ = true;
  return std::nullopt;
}

std::string AnswerReader::Answer() { return TrimSpace(ReadLine().value_or("")); }

std::string AnswerReader::PathAnswer() { return TrimPath(ReadLine().value_or("")); }

}  // namespace quorvale::app
