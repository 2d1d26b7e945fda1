/*
 * Provides purely textual operations on "/"-separated paths. CleanPath normalizes a path, and
 * AbsPath, ParentDir and JoinPath all finish by calling it, so their results share one form.
 * RelPath cleans both of its inputs and then compares them element by element. Only AbsPath
 * consults the system, to read the working directory.
 */
#include "transfer/scan_paths.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace quorvale::transfer {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the name before it but not an earlier "..". For "a/../../b", parts go from
      // ["a"] to [] to [".."] to ["..", "b"], giving "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }  // ".." at the root stays at the root
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // A rooted path with no parts yields "/", because out already holds it.
  return out.empty() ? "." : out;
}

base::Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  std::vector<char> buf(4096);
  // The buffer starts at 4096 bytes and doubles while getcwd reports ERANGE; any other error ends
  // the call.
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return base::Fail(base::ErrnoError("getwd", errno));
    buf.resize(buf.size() * 2);
  }
  return JoinPath(buf.data(), path);
}

std::string ParentDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/x" give "/" instead of an empty string, which CleanPath would turn
  // into ".".
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  // No cleaning happens here, so "//a//b/./c/.." gives "..".
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

std::optional<std::string> RelPath(std::string_view base_path, std::string_view target_path) {
  std::string base = CleanPath(base_path);
  std::string targ = CleanPath(target_path);
  if (targ == base) return ".";
  // An empty base lets a relative target be matched from its first element.
  if (base == ".") base.clear();
  const bool base_rooted = !base.empty() && base[0] == '/';
  const bool targ_rooted = !targ.empty() && targ[0] == '/';
  if (base_rooted != targ_rooted) return std::nullopt;
  // Walk both to the first element where they differ.
  size_t bl = base.size(), tl = targ.size();
  // b0..bi and t0..ti bound the current element of base and of targ.
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0))
      break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // A ".." left in base stands for a directory the text cannot name, so there is no answer; "../a"
  // against "b" gives nothing.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
  if (b0 != bl) {
    // Climb out of what is left of base, then descend into the rest of targ.
    size_t seps = 0;
    // Each remaining base element becomes one "..". From "/a/b/c" to "/x", the rest "a/b/c" has
    // two slashes, giving "../../.." and then "../../../x".
    for (size_t k = b0; k < bl; ++k) seps += base[k] == '/';
    std::string out = "..";
    for (size_t k = 0; k < seps; ++k) out += "/..";
    if (t0 != tl) {
      out += '/';
      out += targ.substr(t0);
    }
    return out;
  }
  // Base was used up, so the rest of targ is the answer; from "/home/u" to "/home/u/photos" that
  // is "photos".
  return targ.substr(t0);
}

}  // namespace quorvale::transfer
