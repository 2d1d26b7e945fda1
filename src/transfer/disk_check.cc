/*
 * Decides for each manifest file whether the receiver can skip it (a regular file of the same size
 * is already there), resume it (a non-empty ".partial" shorter than the file whose source record
 * matches its size and modification time), or needs it whole. checkExistingFiles takes one of
 * three paths. A missing or empty output directory marks everything needed without looking. Below
 * walk_threshold, files are looked up one by one in their parent directory, which ParentCache
 * keeps open between neighbours. From the threshold on, walkOutputTree lists the tree once into
 * maps. Checker collects the bitmap, counts and resume list on every path and rate-limits progress
 * messages by the injected clock.
 */
#include "transfer/disk_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "transfer/partial_file.h"
#include "transfer/partial_file_record.h"
#include "transfer/sanitize.h"

namespace quorvale::transfer {
namespace {

constexpr double kMiB = 1048576.0;

// Only a directory that exists and lists something can hold earlier files.
bool HasEntries(const OutputDir* out) {
  if (out == nullptr) return false;
  // The empty relative path opens the root itself; a root that cannot be opened counts as empty.
  auto fd = out->OpenDir("", O_RDONLY);
  if (!fd) return false;
  DIR* dir = ::fdopendir(fd->get());
  if (dir == nullptr) return false;
  (void)fd->release();
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Size of the regular file `name` in `dir` (a link is no file).
std::optional<int64_t> RegularSize(int dir, const std::string& name) {
  struct stat st {};
  // With AT_SYMLINK_NOFOLLOW a link reports as a link, so S_ISREG rejects it and a link to an
  // outside file of the right size is never taken as the file; a directory whose own size matches
  // is rejected the same way.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return static_cast<int64_t>(st.st_size);
}

// Whether the ".partial" file `name` in `dir` was started for this version
// of the file.
bool StartedFor(int dir, const std::string& name, const protocol::FileEntry& f) {
  // O_NOFOLLOW refuses a link put in place of the partial after its size was read; O_NONBLOCK
  // keeps the open from waiting if the name now is a FIFO.
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return false;
  // A partial with no record, or one written for another size or modification time, compares
  // unequal and is not resumed.
  return readSourceRecord(fd.get()) == SourceRecord{f.Size, f.ModTime};
}

// Directories of the output tree, opened one at a time: files come grouped
// by directory, so the one of the previous file is kept.
class ParentCache {
 public:
  explicit ParentCache(const OutputDir& out) : out_(out) {}
  // The directory `rel`, or -1 when it cannot be reached without a link.
  int Get(std::string_view rel) {
    // A failed open is cached as well (valid_ set, fd_ invalid), so the other files of an
    // unreachable directory do not retry it.
    if (!valid_ || rel != rel_) {
      rel_ = rel;
      valid_ = true;
      auto fd = out_.OpenDir(rel, O_PATH);
      fd_ = fd ? std::move(*fd) : UniqueFd();
    }
    return fd_.valid() ? fd_.get() : -1;
  }

 private:
  const OutputDir& out_;
  std::string rel_;
  bool valid_ = false;
  UniqueFd fd_;
};

class Checker {
 public:
  Checker(const std::vector<const protocol::FileEntry*>& files, const DiskCheckOptions& options,
          const DiskCheckHooks& hooks)
      : files_(files), options_(options), hooks_(hooks) {
    // One bit per file, rounded up: 17 files take 3 bytes.
    result_.bitmap.assign((files.size() + 7) / 8, 0);
  }

  // The first progress interval counts from here, the start of the check, not from construction.
  void Start() { last_progress_ = options_.now(); }

  void Skip(size_t i) {
    // File 9 sets bit 1 of byte 1.
    result_.bitmap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    result_.skipped++;
    result_.skipped_size += files_[i]->Size;
  }
  void Resume(size_t i, int64_t offset) {
    result_.resume.push_back({static_cast<int32_t>(i), offset});
  }

  // After file i: a progress message once the interval has passed.
  void Checked(size_t i) {
    base::TimePoint now = options_.now();
    // With a 300 ms interval and a clock that advances 100 ms per call, Start reads 100 and
    // Checked(2) reads 400, so the first message after the initial one reports 3 files checked.
    if (now - last_progress_ < options_.progress_interval) return;
    last_progress_ = now;
    Send(static_cast<int32_t>(i + 1));
  }

  void Send(int32_t checked) {
    if (!hooks_.send_progress) return;
    hooks_.send_progress({static_cast<int32_t>(files_.size()), checked, result_.skipped,
                          static_cast<int32_t>(result_.resume.size())});
  }

  // Moves the result out; the checker holds nothing useful afterwards.
  DiskCheckResult Take() { return std::move(result_); }

 private:
  const std::vector<const protocol::FileEntry*>& files_;
  const DiskCheckOptions& options_;
  const DiskCheckHooks& hooks_;
  DiskCheckResult result_;
  base::TimePoint last_progress_;
};

void Log(const DiskCheckHooks& hooks, const std::string& line) {
  if (hooks.log) hooks.log(line);
}

void Status(const DiskCheckHooks& hooks, const char* phase, std::string address, int index,
            int total) {
  if (!hooks.status) return;
  ConnectionStatus st;
  st.Phase = phase;
  st.Address = std::move(address);
  st.Index = index;
  st.Total = total;
  hooks.status(st);
}

void CheckEachFile(const OutputDir& out, const std::vector<const protocol::FileEntry*>& files,
                   Checker& checker) {
  ParentCache parents(out);
  for (size_t i = 0; i < files.size(); ++i) {
    const protocol::FileEntry& f = *files[i];
    const std::string rel = sanitizePath(f.Path);
    auto [parent, base] = SplitParent(rel);
    // An empty sanitized path, or a parent that cannot be reached without a link (-1), leaves the
    // file needed.
    const int dir = rel.empty() ? -1 : parents.Get(parent);
    if (dir >= 0) {
      const std::string name(base);
      const std::string partial = name + kPartialSuffix;
      auto size = RegularSize(dir, name);
      // Only the size is compared; a file of the same size with other bytes is still skipped.
      if (size && *size == f.Size) {
        checker.Skip(i);
      } else if (auto p = RegularSize(dir, partial);
                 p && *p > 0 && *p < f.Size && StartedFor(dir, partial, f)) {
        checker.Resume(i, *p);
      }
    }
    // Called for every file, needed ones included, so progress counts all files checked.
    checker.Checked(i);
  }
}

void CheckAgainstWalk(const OutputDir& out, const std::vector<const protocol::FileEntry*>& files,
                      Checker& checker, const DiskCheckHooks& hooks) {
  const int n = static_cast<int>(files.size());
  Status(hooks, kPhaseCheckingFiles, "", 0, n);
  // One traversal replaces the per-file fstatat calls; only resume candidates touch the disk
  // again, to read their source record.
  OutputTree tree = walkOutputTree(out);
  ParentCache parents(out);
  Log(hooks, base::Format("  [传输] 目标目录已有 %d 个文件, %d 个 .partial 文件",
                          tree.existing.size(), tree.partial.size()));
  // The count of existing files travels as the Address text and existing plus partial files as
  // Index.
  Status(hooks, kPhaseCheckingFiles, std::to_string(tree.existing.size()),
         static_cast<int>(tree.existing.size() + tree.partial.size()), n);
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string key = sanitizePath(files[i]->Path);
    if (!key.empty()) {
      if (auto e = tree.existing.find(key);
          e != tree.existing.end() && e->second == files[i]->Size) {
        checker.Skip(i);
      } else if (auto p = tree.partial.find(key);
                 p != tree.partial.end() && p->second >= 1 && p->second < files[i]->Size) {
        auto [parent, base] = SplitParent(key);
        const int dir = parents.Get(parent);
        if (dir >= 0 && StartedFor(dir, std::string(base) + kPartialSuffix, *files[i])) {
          checker.Resume(i, p->second);
        }
      }
    }
    checker.Checked(i);
  }
}

}  // namespace

// Depth-first over a stack of relative paths; each directory is opened through root.OpenDir, and
// an unreachable one is silently left out.
OutputTree walkOutputTree(const OutputDir& root) {
  OutputTree tree;
  const std::string_view suffix = kPartialSuffix;
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    std::string rel = std::move(pending.back());
    pending.pop_back();
    auto fd = root.OpenDir(rel, O_RDONLY);
    if (!fd) continue;
    DIR* dir = ::fdopendir(fd->get());
    if (dir == nullptr) continue;
    const int dir_fd = fd->release();
    while (dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string child = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      // d_type spares a stat for directories; a link reports DT_LNK and is not descended into, and
      // DT_UNKNOWN falls through to the fstatat below.
      if (e->d_type == DT_DIR) {
        pending.push_back(std::move(child));
        continue;
      }
      struct stat st {};
      if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(std::move(child));
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      // The key drops the suffix so it matches the sanitized manifest path: "a/d.txt.partial" is
      // stored as "a/d.txt".
      if (child.ends_with(suffix)) {
        child.resize(child.size() - suffix.size());
        tree.partial[std::move(child)] = st.st_size;
      } else {
        tree.existing[std::move(child)] = st.st_size;
      }
    }
    ::closedir(dir);
  }
  return tree;
}

DiskCheckResult checkExistingFiles(const OutputDir* out,
                                   const std::vector<const protocol::FileEntry*>& files,
                                   const DiskCheckOptions& options, const DiskCheckHooks& hooks) {
  const int n = static_cast<int>(files.size());
  Checker checker(files, options, hooks);
  const bool check = HasEntries(out);
  // The first progress message, with 0 files checked, goes out before any check, on every path.
  checker.Send(0);
  checker.Start();
  if (!check) {
    Log(hooks, base::Format("  [传输] 目标目录为空, 跳过文件检查, 全部 need (%d 个文件)", n));
  } else if (files.size() < options.walk_threshold) {
    Log(hooks, base::Format("  [传输] 逐文件检查(%d 个文件)", n));
    CheckEachFile(*out, files, checker);
  } else {
    CheckAgainstWalk(*out, files, checker, hooks);
  }
  DiskCheckResult result = checker.Take();
  // Also true when out is null.
  result.output_empty = !check;
  // need counts resumed files too: 17 files with 4 skipped and 2 resumed log need=13.
  Log(hooks, base::Format("  [传输] 文件检查完成: need=%d, skip=%d (%.2f MB), resume=%d",
                          n - result.skipped, result.skipped, result.skipped_size / kMiB,
                          result.resume.size()));
  Status(hooks, kPhaseCheckedFiles, "", result.skipped, n);
  return result;
}

}  // namespace quorvale::transfer
