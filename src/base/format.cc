/*
 * Implements Go-style printf formatting. FormatArgs walks the format string, copies literal runs,
 * and parses each directive into a Spec holding flags, width, precision and verb. It then takes
 * the next argument, renders it with ValueText and pads it with Pad. ValueText picks a renderer
 * from the argument's variant alternative: IntText, FloatText, Quote, HexBytes or plain text.
 * Mistakes do not raise errors; they appear inline as %!verb(...) markers, for missing or extra
 * arguments, a trailing '%', or a verb that does not fit the type. Widths count code points, not
 * bytes.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/utf8.h"

namespace quorvale::base {
namespace {

struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  // -1 means not given, for both width and precision, so Pad and the renderers can tell "absent"
  // from an explicit 0.
  int width = -1;
  int precision = -1;
  char verb = 'v';
};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "日本" (6 bytes) counts as
// 2. A stray invalid byte counts as one.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Cuts `s` after `runes` code points.
std::string_view TruncateRunes(std::string_view s, size_t runes) {
  // Cuts at the first byte of the code point whose index equals `runes`. For "abcdef" with 3 it
  // cuts at i=3, giving "abc". A text with fewer code points is returned whole.
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == runes) return s.substr(0, i);
      ++n;
    }
  }
  return s;
}

void Pad(std::string& out, std::string_view body, const Spec& spec, bool numeric) {
  size_t len = RuneCount(body);
  // Width is a minimum: a body that is already as wide or wider is never cut.
  if (spec.width < 0 || len >= static_cast<size_t>(spec.width)) {
    out += body;
    return;
  }
  size_t fill = spec.width - len;
  // The minus flag wins over the zero flag; left-justified output always fills with spaces on the
  // right.
  if (spec.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    // Zeros go after the sign.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Takes the magnitude and the sign separately so that INT64_MIN, whose magnitude does not fit in
// int64_t, still prints. 72 bytes holds the 64 digits of base 2.
std::string IntText(uint64_t magnitude, bool negative, const Spec& spec, int base, bool upper) {
  char digits[72];
  auto res = std::to_chars(digits, digits + sizeof digits, magnitude, base);
  std::string s(digits, res.ptr);
  if (upper)
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The order matters: precision zero-extends the digits first, then the 0x prefix goes on, then
  // the sign. So "%#.4x" of 255 gives "0x00ff".
  if (spec.precision >= 0 && s.size() < static_cast<size_t>(spec.precision))
    s.insert(0, spec.precision - s.size(), '0');
  if (spec.sharp && base == 16) s.insert(0, upper ? "0X" : "0x");
  // Octal '#' adds a leading 0 only when the digits do not already start with one, so zero stays
  // "0".
  if (spec.sharp && base == 8 && s[0] != '0') s.insert(0, "0");
  if (negative)
    s.insert(0, "-");
  else if (spec.plus)
    s.insert(0, "+");
  else if (spec.space)
    s.insert(0, " ");
  return s;
}

std::string FloatText(double v, const Spec& spec) {
  char verb = spec.verb;
  // %v of a float behaves like %g.
  if (verb == 'v') verb = 'g';
  if (std::isinf(v)) return v > 0 ? (spec.plus ? "+Inf" : "+Inf") : "-Inf";
  if (std::isnan(v)) return "NaN";
  char buf[512];
  if (verb == 'g' && spec.precision < 0) {
    // Shortest text that reads back the same value, exponent form only for
    // very large or small numbers.
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, res.ptr);
    double a = std::fabs(v);
    if (a != 0 && (a < 1e-4 || a >= 1e21)) {
      res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
      s.assign(buf, res.ptr);
    } else {
      res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
      s.assign(buf, res.ptr);
    }
    if (spec.plus && v >= 0) s.insert(0, "+");
    return s;
  }
  // Every other case builds a printf format such as "%+.2f" from the flags, precision (6 by
  // default) and verb. Width and zero are left out because Pad applies them afterwards.
  std::string f = "%";
  if (spec.plus) f += '+';
  if (spec.space) f += ' ';
  if (spec.sharp) f += '#';
  f += '.';
  f += std::to_string(spec.precision < 0 ? 6 : spec.precision);
  f += verb;
  std::snprintf(buf, sizeof buf, f.c_str(), v);
  return buf;
}

bool Printable(uint32_t r) {
  // Rejects C0 controls, DEL, C1 controls and invisible formatting code points: soft hyphen, BOM,
  // zero-width and direction marks, line and paragraph separators, and embedding controls. Quote
  // escapes all of these instead of copying them.
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0xFEFF || (r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E))
    return false;
  return true;
}

std::string ValueText(const FormatArg& arg, const Spec& spec);

// The items are already formatted; they are joined by single spaces inside brackets, so an empty
// list gives "[]".
std::string ListText(const FormatArg::List& list) {
  std::string s = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) s += ' ';
    s += list[i];
  }
  s += ']';
  return s;
}

// Two hex digits per byte, high nibble first, with no separators.
std::string HexBytes(std::string_view s, bool upper) {
  static const char* lower_digits = "0123456789abcdef";
  static const char* upper_digits = "0123456789ABCDEF";
  const char* d = upper ? upper_digits : lower_digits;
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string BadVerb(const Spec& spec, std::string_view what) {
  // For example, %x of true gives "%!x(bool=true)".
  return std::string("%!") + spec.verb + "(" + std::string(what) + ")";
}

std::string ValueText(const FormatArg& arg, const Spec& spec) {
  const auto& v = arg.value();
  char verb = spec.verb;
  if (auto* i = std::get_if<int64_t>(&v)) {
    // Casting to unsigned before negating keeps the magnitude in range: INT64_MIN becomes 2^63.
    uint64_t mag = *i < 0 ? 0 - static_cast<uint64_t>(*i) : static_cast<uint64_t>(*i);
    switch (verb) {
      case 'v': case 'd': case 's': return IntText(mag, *i < 0, spec, 10, false);
      case 'x': return IntText(mag, *i < 0, spec, 16, false);
      case 'X': return IntText(mag, *i < 0, spec, 16, true);
      case 'o': return IntText(mag, *i < 0, spec, 8, false);
      case 'b': return IntText(mag, *i < 0, spec, 2, false);
      // %c treats the integer as a code point and encodes it as UTF-8.
      case 'c': { std::string s; AppendRune(s, static_cast<uint32_t>(*i)); return s; }
      case 'f': case 'g': case 'e': return FloatText(static_cast<double>(*i), spec);
      case 'q': { std::string s; AppendRune(s, static_cast<uint32_t>(*i)); return "'" + s + "'"; }
      default: return BadVerb(spec, "int=" + std::to_string(*i));
    }
  }
  if (auto* u = std::get_if<uint64_t>(&v)) {
    switch (verb) {
      case 'v': case 'd': case 's': return IntText(*u, false, spec, 10, false);
      case 'x': return IntText(*u, false, spec, 16, false);
      case 'X': return IntText(*u, false, spec, 16, true);
      case 'o': return IntText(*u, false, spec, 8, false);
      case 'b': return IntText(*u, false, spec, 2, false);
      case 'c': { std::string s; AppendRune(s, static_cast<uint32_t>(*u)); return s; }
      case 'f': case 'g': case 'e': return FloatText(static_cast<double>(*u), spec);
      default: return BadVerb(spec, "uint=" + std::to_string(*u));
    }
  }
  if (auto* d = std::get_if<double>(&v)) {
    switch (verb) {
      case 'v': case 'f': case 'F': case 'g': case 'e': case 'E': case 'G':
        return FloatText(*d, spec);
      // The value is shown with a default Spec (verb 'v'), so the shortest form appears inside the
      // marker.
      default: return BadVerb(spec, "float64=" + FloatText(*d, Spec{}));
    }
  }
  if (auto* b = std::get_if<bool>(&v)) {
    if (verb == 'v' || verb == 't' || verb == 's') return *b ? "true" : "false";
    return BadVerb(spec, std::string("bool=") + (*b ? "true" : "false"));
  }
  // Strings, errors, durations and lists are all reduced to text here, so precision and the string
  // verbs treat them alike.
  std::string text;
  if (auto* s = std::get_if<std::string>(&v)) {
    text = *s;
  } else if (auto* e = std::get_if<Error>(&v)) {
    text = e->message();
  } else if (auto* dur = std::get_if<DurationArg>(&v)) {
    // %d of a duration prints its raw Duration count, with the sign handled the same way as for
    // integers.
    if (verb == 'd') return IntText(dur->value.count() < 0 ? 0 - static_cast<uint64_t>(dur->value.count()) : dur->value.count(), dur->value.count() < 0, spec, 10, false);
    text = FormatDuration(dur->value);
  } else if (auto* list = std::get_if<FormatArg::List>(&v)) {
    text = ListText(*list);
  }
  // Truncation happens before quoting or hex, so "%.3q" quotes only the first three code points.
  if (spec.precision >= 0) text = std::string(TruncateRunes(text, spec.precision));
  switch (verb) {
    case 'v': case 's': case 'w': return text;
    case 'q': return Quote(text);
    case 'x': return HexBytes(text, false);
    case 'X': return HexBytes(text, true);
    default: return BadVerb(spec, "string=" + text);
  }
}

// Only these alternatives receive zero padding; bools and texts are always padded with spaces.
bool IsNumeric(const FormatArg& arg) {
  const auto& v = arg.value();
  return std::holds_alternative<int64_t>(v) || std::holds_alternative<uint64_t>(v) ||
         std::holds_alternative<double>(v);
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    uint32_t r;
    size_t len = DecodeRune(text, i, r);
    // A zero length marks an invalid UTF-8 sequence at i. That one byte is escaped as \xNN and
    // decoding resumes at the next byte, so "\xff\x01" gives \xff and then \x01.
    if (len == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Printable code points are copied as their original bytes rather than re-encoded.
        if (Printable(r)) {
          out.append(text.substr(i, len));
        } else {
          char buf[16];
          if (r < 0x80)
            std::snprintf(buf, sizeof buf, "\\x%02x", r);
          else if (r < 0x10000)
            std::snprintf(buf, sizeof buf, "\\u%04x", r);
          else
            std::snprintf(buf, sizeof buf, "\\U%08x", r);
          out += buf;
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string FormatArgs(std::string_view format, std::span<const FormatArg> args,
                       const Error** wrapped) {
  std::string out;
  // A rough guess of about 16 bytes per argument, used only to cut down reallocations.
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size();) {
    char c = format[i];
    if (c != '%') {
      // Copies the whole literal run up to the next '%' in one append.
      size_t j = format.find('%', i);
      if (j == std::string_view::npos) j = format.size();
      out.append(format.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    // A '%' at the very end gets the NOVERB marker and ends formatting.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    // Flags may come in any order and may repeat. A leading '0' is taken here, so in "%08x" zero
    // is a flag and the width is 8.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') spec.minus = true;
      else if (f == '+') spec.plus = true;
      else if (f == '0') spec.zero = true;
      else if (f == ' ') spec.space = true;
      else if (f == '#') spec.sharp = true;
      else break;
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9')
      spec.width = (spec.width < 0 ? 0 : spec.width * 10) + (format[i++] - '0');
    // A '.' with no digits after it sets precision to 0.
    if (i < format.size() && format[i] == '.') {
      ++i;
      spec.precision = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9')
        spec.precision = spec.precision * 10 + (format[i++] - '0');
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    // "%%" consumes no argument.
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    // Once arguments run out, each later directive prints its own marker, for example "1
    // %!d(MISSING)".
    if (next >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next++];
    // Only the first Error given to %w is recorded. The pointer refers into `args`, so it is valid
    // only while the caller's array lives.
    if (spec.verb == 'w' && wrapped != nullptr && *wrapped == nullptr) {
      if (auto* e = std::get_if<Error>(&arg.value())) *wrapped = e;
    }
    Pad(out, ValueText(arg, spec), spec, IsNumeric(arg));
  }
  // Unused arguments are listed after the text, formatted as %v and separated by ", ".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += ValueText(args[k], Spec{});
    }
    out += ")";
  }
  return out;
}

}  // namespace quorvale::base
