// Lexical path helpers for local "/"-separated paths: the same cleaning and
// relative-path rules everywhere a scanned path is turned into a manifest path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvale::transfer {

// Shortest equivalent path: no repeated "/", no "." elements, ".." resolved
// where a name precedes it, "/.." at the root dropped; "" becomes ".".
std::string CleanPath(std::string_view path);

// `path` made absolute against the working directory, then cleaned.
base::Result<std::string> AbsPath(std::string_view path);

// All but the last element, cleaned ("/" for "/x", "." for "x"; "/a/b" for
// "/a/b/": a trailing "/" ends an empty last element).
std::string ParentDir(std::string_view path);

// The last element ("/" for "/", "." for "").
std::string BaseName(std::string_view path);

// `dir` joined with `name`, cleaned.
std::string JoinPath(std::string_view dir, std::string_view name);

// A path that, joined to `base`, names `target`, computed without touching
// the file system; may start with "..". Nothing when one path is absolute and
// the other is not.
std::optional<std::string> RelPath(std::string_view base, std::string_view target);

}  // namespace quorvale::transfer
