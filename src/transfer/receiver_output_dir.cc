/*
 * Opens directories below the output directory without following links. OpenBeneath tries openat2
 * once per call, and Walk, used whenever that fails, opens one component at a time from the output
 * directory's descriptor, making missing ones for MakeDirs. DirModes supplies the mode of each
 * directory made, and SplitParent divides a file's path before its parent is looked up.
 */
#include "transfer/receiver_output_dir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/fs.h"

namespace quorvale::transfer {
namespace {

// Set once the kernel turned openat2 down; the walk does all from then on.
std::atomic<bool> g_openat2_missing{false};

// openat2 beneath `dir` refusing every link; -1 with errno on failure.
int OpenBeneath(int dir, const std::string& rel, int flags) {
#ifdef SYS_openat2
  // After one ENOSYS, no later call tries openat2 again.
  if (g_openat2_missing.load(std::memory_order_relaxed)) return -1;
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_DIRECTORY | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  // At most three tries; after the loop errno holds the last failure.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename raced the lookup; worth another try.
    if (errno != EAGAIN && errno != EINTR) break;
  }
  if (errno == ENOSYS) g_openat2_missing.store(true, std::memory_order_relaxed);
  return -1;
#else
  (void)dir;
  (void)rel;
  (void)flags;
  errno = ENOSYS;
  return -1;
#endif
}

bool IsLink(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

// For example, 0555 becomes 0755 and 04751 becomes 0751; emplace leaves an earlier entry for the
// same path in place.
void DirModes::Add(const std::string& rel, uint32_t permissions) {
  // Only the permission bits: a peer's number never sets special bits.
  modes_.emplace(rel, static_cast<mode_t>((permissions | 0700) & 0777));
}

mode_t DirModes::For(const std::string& rel) const {
  auto it = modes_.find(rel);
  return it == modes_.end() ? 0755 : it->second;
}

std::pair<std::string_view, std::string_view> SplitParent(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  // "a/b/c" gives {"a/b", "c"}; "c" gives an empty directory and "c".
  if (slash == std::string_view::npos) return {std::string_view(), rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

base::Result<std::unique_ptr<OutputDir>> OutputDir::Open(const std::string& path,
                                                         bool use_openat2) {
  // With O_PATH the descriptor only anchors later *at calls; it cannot read the directory.
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  return std::unique_ptr<OutputDir>(new OutputDir(path, UniqueFd(fd), use_openat2));
}

base::Result<std::unique_ptr<OutputDir>> OutputDir::Create(const std::string& path,
                                                           bool use_openat2) {
  if (auto st = base::MkdirAll(path, 0755); !st) return base::Fail(st.error());
  return Open(path, use_openat2);
}

std::string OutputDir::Full(std::string_view rel) const {
  return rel.empty() ? path_ : path_ + "/" + std::string(rel);
}

base::Result<UniqueFd> OutputDir::OpenDir(std::string_view rel, int flags) const {
  // Any openat2 failure, not just a missing syscall, falls back to the walk.
  if (use_openat2_ && !rel.empty()) {
    const int fd = OpenBeneath(fd_.get(), std::string(rel), flags);
    if (fd >= 0) return UniqueFd(fd);
  }
  // The walk also names the component that failed.
  return Walk(rel, flags, nullptr);
}

base::Result<UniqueFd> OutputDir::MakeDirs(std::string_view rel, const DirModes& modes) const {
  if (use_openat2_ && !rel.empty()) {
    // A missing directory makes openat2 fail, and the walk then creates it.
    const int fd = OpenBeneath(fd_.get(), std::string(rel), O_PATH);
    if (fd >= 0) return UniqueFd(fd);
  }
  return Walk(rel, O_PATH, &modes);
}

base::Result<UniqueFd> OutputDir::Walk(std::string_view rel, int flags,
                                       const DirModes* modes) const {
  const char* op = modes != nullptr ? "mkdir" : "open";
  // The empty path reopens the output directory itself with the caller's flags.
  if (rel.empty()) {
    const int fd = ::openat(fd_.get(), ".", flags | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::ErrnoError(std::string(op) + " " + path_, errno));
    return UniqueFd(fd);
  }
  UniqueFd cur;
  int at = fd_.get();
  for (size_t pos = 0; pos < rel.size();) {
    size_t end = rel.find('/', pos);
    if (end == std::string_view::npos) end = rel.size();
    const std::string name(rel.substr(pos, end - pos));
    // Intermediate components are opened O_PATH, and only the last gets the caller's flags: for
    // "a/b/c", a and b with O_PATH, then c with flags.
    const int f = (end == rel.size() ? flags : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(at, name.c_str(), f);
    if (next < 0 && errno == ENOENT && modes != nullptr) {
      const std::string prefix(rel.substr(0, end));
      // EEXIST is accepted because another thread may have made the directory since the failed
      // open, which is then retried. The mode comes from the whole prefix ("a/b" for b) and is
      // still reduced by the process umask.
      if (::mkdirat(at, name.c_str(), modes->For(prefix)) != 0 && errno != EEXIST) {
        return base::Fail(base::ErrnoError("mkdir " + Full(prefix), errno));
      }
      next = ::openat(at, name.c_str(), f);
    }
    if (next < 0) {
      int err = errno;
      // A link opened with O_DIRECTORY | O_NOFOLLOW reads as "not a directory".
      if (err == ENOTDIR || err == ELOOP) err = IsLink(at, name) ? ELOOP : ENOTDIR;
      return base::Fail(PathError(op, Full(rel.substr(0, end)), err));
    }
    // Assigning cur closes the previous component's descriptor, which the openat above no longer
    // needs.
    cur = UniqueFd(next);
    at = cur.get();
    pos = end + 1;
  }
  return cur;
}

}  // namespace quorvale::transfer
