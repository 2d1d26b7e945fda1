#include "transfer/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "transfer/scan_paths.h"
#include "transfer/scan_workers.h"

namespace quorvale::transfer {
namespace {

using protocol::FileEntry;
using scan_internal::EntryQueue;
using scan_internal::WaitGroup;
using scan_internal::WalkerPool;

// Entries a walker gathers before taking the queue's lock.
constexpr size_t kBatch = 128;

// One directory on the path from the scanned root down to the current one.
struct Ancestor {
  dev_t dev;
  ino_t ino;
  std::shared_ptr<const Ancestor> parent;
};

bool OnPath(const Ancestor* a, dev_t dev, ino_t ino) {
  for (; a != nullptr; a = a->parent.get()) {
    if (a->dev == dev && a->ino == ino) return true;
  }
  return false;
}

FileEntry DirEntry(std::string rel, const struct stat& st) {
  FileEntry e;
  e.Path = std::move(rel);
  e.ModTime = st.st_mtim.tv_sec;
  e.Permissions = st.st_mode & 0777;
  e.IsDir = true;
  return e;
}

FileEntry RegularEntry(std::string rel, std::string abs, const struct stat& st) {
  FileEntry e;
  e.Path = std::move(rel);
  e.Size = st.st_size;
  e.ModTime = st.st_mtim.tv_sec;
  e.Permissions = st.st_mode & 0777;
  e.AbsPath = std::move(abs);
  return e;
}

// Devices, pipes and sockets are never sent; the directory listing already
// says so, which saves their stat.
bool KnownSpecial(unsigned char type) {
  return type == DT_FIFO || type == DT_SOCK || type == DT_CHR || type == DT_BLK;
}

class Walk {
 public:
  explicit Walk(const ScanOptions& options)
      : queue_(options.queue_capacity), pool_(options.extra_walkers) {}

  // Walks the directory `full` (whose entry is already queued) and ends by
  // taking one off the wait group.
  void WalkDir(const std::string& full, const std::string& rel,
               std::shared_ptr<const Ancestor> self) {
    std::vector<FileEntry> batch;
    ListAndQueue(full, rel, self, batch);
    queue_.Push(batch);
    wg_.Done();
  }

  void Count(int64_t bytes) {
    entries_.fetch_add(1, std::memory_order_relaxed);
    if (bytes != 0) bytes_.fetch_add(bytes, std::memory_order_relaxed);
  }

  ScanProgress Progress() const {
    ScanProgress p;
    p.TotalFiles = p.ScannedFiles = entries_.load(std::memory_order_relaxed);
    p.TotalBytes = bytes_.load(std::memory_order_relaxed);
    p.Phase = "counting";
    return p;
  }

  EntryQueue& queue() { return queue_; }
  WaitGroup& wg() { return wg_; }

 private:
  struct Item {
    std::string name;
    struct stat st;
  };

  // Names of `full` with their (link-following) status, sorted by name.
  // Nothing when the directory cannot be listed.
  static std::vector<Item> List(const std::string& full) {
    std::vector<Item> items;
    int fd = open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return items;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      close(fd);
      return items;
    }
    std::vector<std::pair<std::string, unsigned char>> names;
    while (dirent* d = readdir(dir)) {
      std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name, d->d_type);
    }
    std::sort(names.begin(), names.end());
    items.reserve(names.size());
    for (auto& [name, type] : names) {
      if (KnownSpecial(type)) continue;
      Item item{std::move(name), {}};
      if (fstatat(fd, item.name.c_str(), &item.st, 0) != 0) continue;
      items.push_back(std::move(item));
    }
    closedir(dir);  // the listing is closed before descending: few open fds
    return items;
  }

  void ListAndQueue(const std::string& full, const std::string& rel,
                    const std::shared_ptr<const Ancestor>& self, std::vector<FileEntry>& batch) {
    for (Item& item : List(full)) {
      std::string child_full = full == "/" ? "/" + item.name : full + "/" + item.name;
      std::string child_rel = rel == "." ? item.name : rel + "/" + item.name;
      if (S_ISREG(item.st.st_mode)) {
        Count(item.st.st_size);
        batch.push_back(RegularEntry(std::move(child_rel), std::move(child_full), item.st));
        if (batch.size() >= kBatch) queue_.Push(batch);
        continue;
      }
      if (!S_ISDIR(item.st.st_mode)) continue;
      // A link back to a directory we are inside of would never end.
      if (OnPath(self.get(), item.st.st_dev, item.st.st_ino)) continue;
      Count(0);
      batch.push_back(DirEntry(child_rel, item.st));
      queue_.Push(batch);  // the directory before anything inside it
      auto child = std::make_shared<const Ancestor>(Ancestor{item.st.st_dev, item.st.st_ino, self});
      wg_.Add();
      bool handed = pool_.TrySubmit(
          [this, child_full, child_rel, child] { WalkDir(child_full, child_rel, child); });
      if (!handed) WalkDir(child_full, child_rel, child);
    }
  }

  EntryQueue queue_;
  WalkerPool pool_;
  WaitGroup wg_;
  std::atomic<int64_t> entries_{0};
  std::atomic<int64_t> bytes_{0};
};

// Calls the callback every period until stopped.
class ProgressTicker {
 public:
  ProgressTicker(const ScanProgressCallback& callback, const Walk& walk, base::Duration period) {
    if (!callback) return;
    thread_ = std::jthread([&callback, &walk, period, this](std::stop_token stop) {
      std::unique_lock lock(mu_);
      for (;;) {
        cv_.wait_for(lock, stop, period, [] { return false; });
        if (stop.stop_requested()) return;
        callback(walk.Progress());
      }
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;  // last: stopped and joined first
};

std::string RelOrName(const std::string& base, const std::string& path) {
  if (auto rel = RelPath(base, path)) return *rel;
  return BaseName(path);
}

}  // namespace

base::Result<std::vector<FileEntry>> scanPathSimple(const std::string& path,
                                                    const std::string& base,
                                                    const ScanProgressCallback& callback,
                                                    const ScanOptions& options) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  if (S_ISREG(st.st_mode)) {
    return std::vector<FileEntry>{RegularEntry(RelOrName(base, path), path, st)};
  }
  if (!S_ISDIR(st.st_mode)) {
    // A device or pipe has no size to announce and may never end
    // (/dev/zero); inside a directory such entries are left out.
    return base::Fail(base::Errorf("not a regular file or directory: %s", path));
  }

  std::vector<FileEntry> result;
  Walk walk(options);
  std::thread collector([&] {
    std::vector<FileEntry> got;
    while (walk.queue().PopAll(got)) {
      result.insert(result.end(), std::make_move_iterator(got.begin()),
                    std::make_move_iterator(got.end()));
      got.clear();
    }
  });
  {
    ProgressTicker ticker(callback, walk, options.progress_period);
    walk.Count(0);
    std::vector<FileEntry> top{DirEntry(RelOrName(base, path), st)};
    walk.queue().Push(top);
    walk.wg().Add();
    // The calling thread is the first walker; it would only wait otherwise.
    walk.WalkDir(path, RelOrName(base, path),
                 std::make_shared<const Ancestor>(Ancestor{st.st_dev, st.st_ino, nullptr}));
    walk.wg().Wait();
    walk.queue().Close();
    collector.join();
  }
  if (callback) callback(walk.Progress());
  return result;
}

}  // namespace quorvale::transfer
