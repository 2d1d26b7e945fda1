// The receiver's output directory, opened once. Every directory below it is
// reached from its descriptor without following a symbolic link, so that no
// link inside it (planted, or made by the user) leads a write, a chmod, a
// rename or a new directory out of it: openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS where the kernel has it, else one component at a time
// with O_NOFOLLOW. A link where a directory is needed is an error.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "transfer/receiver_file_ops.h"

namespace quorvale::transfer {

// The mode a missing directory is made with: from the manifest entry of that
// directory (its permission bits, the owner's rwx added so the receiver can
// fill it), else 0755. The directory thread and a file's missing parents
// both take it from here, so a directory's mode does not depend on which of
// them makes it first.
class DirModes {
 public:
  // `rel` is a sanitized path; the first entry for a path wins.
  void Add(const std::string& rel, uint32_t permissions);
  mode_t For(const std::string& rel) const;

 private:
  std::unordered_map<std::string, mode_t> modes_;
};

class OutputDir {
 public:
  // `use_openat2` false: always walk component by component (tests).
  // Opens an existing directory; ErrNotExist when it is missing.
  static base::Result<std::unique_ptr<OutputDir>> Open(const std::string& path,
                                                       bool use_openat2 = true);
  // Opens it, making it and its parents first when missing. The path itself
  // is the user's choice, so links along it are followed.
  static base::Result<std::unique_ptr<OutputDir>> Create(const std::string& path,
                                                         bool use_openat2 = true);

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // The full path of `rel` for messages.
  std::string Full(std::string_view rel) const;

  // Opens directory `rel` ("" = the output directory itself; sanitized, "/"
  // separated, no "." or ".." segments). `flags` is O_PATH or O_RDONLY
  // (for listing); O_DIRECTORY and O_CLOEXEC are added.
  base::Result<UniqueFd> OpenDir(std::string_view rel, int flags) const;
  // Like OpenDir with O_PATH; missing directories are made with their mode
  // in `modes`.
  base::Result<UniqueFd> MakeDirs(std::string_view rel, const DirModes& modes) const;

 private:
  OutputDir(std::string path, UniqueFd fd, bool use_openat2)
      : path_(std::move(path)), fd_(std::move(fd)), use_openat2_(use_openat2) {}
  base::Result<UniqueFd> Walk(std::string_view rel, int flags, const DirModes* modes) const;

  const std::string path_;
  const UniqueFd fd_;
  const bool use_openat2_;
};

// Splits a sanitized relative path into its directory ("" for none) and
// its last name.
std::pair<std::string_view, std::string_view> SplitParent(std::string_view rel);

}  // namespace quorvale::transfer
