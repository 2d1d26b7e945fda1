#include "transfer/disk_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "transfer/partial_file.h"
#include "transfer/sanitize.h"

namespace quorvale::transfer {
namespace {

constexpr double kMiB = 1048576.0;

// Only a directory that exists and lists something can hold earlier files.
bool HasEntries(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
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

// Size of a regular file (or anything but a directory) at `path`.
std::optional<int64_t> NonDirSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

class Checker {
 public:
  Checker(const std::vector<const protocol::FileEntry*>& files, const DiskCheckOptions& options,
          const DiskCheckHooks& hooks)
      : files_(files), options_(options), hooks_(hooks) {
    result_.bitmap.assign((files.size() + 7) / 8, 0);
  }

  void Start() { last_progress_ = options_.now(); }

  void Skip(size_t i) {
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
    if (now - last_progress_ < options_.progress_interval) return;
    last_progress_ = now;
    Send(static_cast<int32_t>(i + 1));
  }

  void Send(int32_t checked) {
    if (!hooks_.send_progress) return;
    hooks_.send_progress({static_cast<int32_t>(files_.size()), checked, result_.skipped,
                          static_cast<int32_t>(result_.resume.size())});
  }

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

void CheckEachFile(const std::string& output_path,
                   const std::vector<const protocol::FileEntry*>& files, Checker& checker) {
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string rel = sanitizePath(files[i]->Path);
    if (!rel.empty()) {
      const std::string target = output_path + "/" + rel;
      auto size = NonDirSize(target);
      if (size && *size == files[i]->Size) {
        checker.Skip(i);
      } else if (auto p = NonDirSize(target + kPartialSuffix); p && *p > 0 && *p < files[i]->Size) {
        checker.Resume(i, *p);
      }
    }
    checker.Checked(i);
  }
}

void CheckAgainstWalk(const std::string& output_path,
                      const std::vector<const protocol::FileEntry*>& files, Checker& checker,
                      const DiskCheckHooks& hooks) {
  const int n = static_cast<int>(files.size());
  Status(hooks, kPhaseCheckingFiles, "", 0, n);
  OutputTree tree = walkOutputTree(output_path);
  Log(hooks, base::Format("  [传输] 目标目录已有 %d 个文件, %d 个 .partial 文件",
                          tree.existing.size(), tree.partial.size()));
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
        checker.Resume(i, p->second);
      }
    }
    checker.Checked(i);
  }
}

}  // namespace

OutputTree walkOutputTree(const std::string& root) {
  OutputTree tree;
  const std::string_view suffix = kPartialSuffix;
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    std::string rel = std::move(pending.back());
    pending.pop_back();
    const std::string dir_path = rel.empty() ? root : root + "/" + rel;
    int fd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      continue;
    }
    while (dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string child = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      if (e->d_type == DT_DIR) {
        pending.push_back(std::move(child));
        continue;
      }
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(std::move(child));
        continue;
      }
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

DiskCheckResult checkExistingFiles(const std::string& output_path,
                                   const std::vector<const protocol::FileEntry*>& files,
                                   const DiskCheckOptions& options, const DiskCheckHooks& hooks) {
  const int n = static_cast<int>(files.size());
  Checker checker(files, options, hooks);
  const bool check = HasEntries(output_path);
  checker.Send(0);
  checker.Start();
  if (!check) {
    Log(hooks, base::Format("  [传输] 目标目录为空, 跳过文件检查, 全部 need (%d 个文件)", n));
  } else if (files.size() < options.walk_threshold) {
    Log(hooks, base::Format("  [传输] 逐文件检查(%d 个文件)", n));
    CheckEachFile(output_path, files, checker);
  } else {
    CheckAgainstWalk(output_path, files, checker, hooks);
  }
  DiskCheckResult result = checker.Take();
  result.output_empty = !check;
  Log(hooks, base::Format("  [传输] 文件检查完成: need=%d, skip=%d (%.2f MB), resume=%d",
                          n - result.skipped, result.skipped, result.skipped_size / kMiB,
                          result.resume.size()));
  Status(hooks, kPhaseCheckedFiles, "", result.skipped, n);
  return result;
}

}  // namespace quorvale::transfer
