/*
 * Opens the file an incoming transfer writes to, and puts the finished file in place.
 * openPartialFile walks a chain of fallbacks: a fresh ".partial", a truncated reused one, one
 * created after moving the old aside to ".old", and last the final path itself. openResumedPartial
 * instead reopens an existing ".partial" for appending, and only when its size and source record
 * match. fuseRename and fuseCopyReplace move the finished file over the destination, copying
 * bytes, times and permission bits when rename is refused. Names are opened, removed and renamed
 * only through the FileOps passed in; later checks act on the returned descriptors.
 */
#include "transfer/partial_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "base/format.h"

namespace quorvale::transfer {
namespace {

// Every create truncates what it opens; O_EXCL is added only on the fresh path.
constexpr int kCreateFlags = O_RDWR | O_CREAT | O_TRUNC;
// No O_CREAT: Truncate only reopens a name that already exists and never makes a new file.
constexpr int kTruncateFlags = O_WRONLY | O_TRUNC;

// The place is returned with the descriptor so the caller knows whether it is writing the
// ".partial" file or the final path.
base::Result<TargetFile> OpenAt(FileOps& ops, const FilePlace& place, int flags, mode_t mode) {
  auto fd = ops.Open(place, flags, mode);
  if (!fd) return base::Fail(fd.error());
  return TargetFile{UniqueFd(*fd), place};
}

// Reuses an existing ".partial" file from its start: truncated, its record
// gone (it described the old content). Only a regular file will do; a FIFO
// does not block the open.
base::Result<TargetFile> Truncate(FileOps& ops, const FilePlace& place) {
  auto f = OpenAt(ops, place, kTruncateFlags | O_NONBLOCK, 0644);
  if (!f) return f;
  struct stat st {};
  // The check runs on the descriptor, so it judges the object actually opened rather than an
  // earlier look at the name; any non-regular object is refused with EINVAL.
  if (::fstat(f->fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Fail(base::ErrnoError("open " + place.path, EINVAL));
  }
  const int flags = ::fcntl(f->fd.get(), F_GETFL);
  // Clearing O_NONBLOCK gives the transfer ordinary blocking writes; if F_GETFL fails the flag
  // simply stays set.
  if (flags >= 0) (void)::fcntl(f->fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  clearSourceRecord(f->fd.get());
  return f;
}

// AT_SYMLINK_NOFOLLOW makes a symbolic link fail this test, and an empty file fails it too, so
// both go on to be removed instead of truncated.
bool NonEmptyRegular(const FilePlace& place) {
  struct stat st {};
  return ::fstatat(place.dir, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && st.st_size > 0;
}

void Log(const LogFunc& log, const char* line) {
  if (log) log(line);
}

// Copies until read returns 0, through a 1 MiB buffer; an interrupted read or write is retried,
// and any other error ends the copy with that errno.
base::Status CopyAll(int from, int to) {
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read", errno));
    if (n == 0) return base::Ok();
    // write may take fewer bytes than asked, so this loop repeats until the whole chunk from the
    // last read is written.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::Fail(base::ErrnoError("write", errno));
      done += w;
    }
  }
}

// The copy gets the time and permission bits the source was given.
void CopyMetadata(int from, int to) {
  struct stat st {};
  // When the source cannot be stat'ed the destination keeps its own times and mode, and the copy
  // still counts as done.
  if (::fstat(from, &st) != 0) return;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(to, times);
  (void)::fchmod(to, st.st_mode & 0777);
}

}  // namespace

base::Result<TargetFile> openPartialFile(const FilePlace& final_place,
                                         const FilePlace& partial_place, FileOps& ops,
                                         const LogFunc& log, bool fresh) {
  // O_EXCL fails on any existing name, a symbolic link included, so this path never opens through
  // a leftover; on failure it falls through to the full chain.
  if (fresh) {
    if (auto f = OpenAt(ops, partial_place, kCreateFlags | O_EXCL, 0666)) return f;
  }
  // An empty ".partial" is not truncated here; it is removed and recreated below, which yields the
  // same empty file with no log line.
  if (NonEmptyRegular(partial_place)) {
    if (auto f = Truncate(ops, partial_place)) {
      Log(log, "  [传输] 续传失败, 截断重用 .partial");
      return f;
    }
  }
  // The final file is left alone: it is replaced only by the finished copy.
  (void)ops.Remove(partial_place);
  if (auto f = OpenAt(ops, partial_place, kCreateFlags, 0666)) return f;
  // Reached when the create failed; a regular ".partial" that could not be removed can still be
  // used by truncating it.
  if (auto f = Truncate(ops, partial_place)) {
    Log(log, "  [传输] 创建失败, 截断重用 .partial");
    return f;
  }
  // Any earlier ".old" is removed so the rename has a free target, moving aside whatever at the
  // ".partial" name could be neither removed nor opened.
  const FilePlace old_place = partial_place.WithSuffix(kOldSuffix);
  (void)ops.Remove(old_place);
  if (ops.Rename(partial_place, old_place)) {
    if (auto f = OpenAt(ops, partial_place, kCreateFlags, 0666)) {
      Log(log, "  [传输] 重命名旧 .partial 后创建成功");
      return f;
    }
  }
  (void)ops.Remove(final_place);
  auto f = OpenAt(ops, final_place, kCreateFlags, 0666);
  if (!f) {
    return base::Fail(
        base::Errorf("cannot create file %s (all strategies failed)", partial_place.path));
  }
  Log(log, "  [传输] 无法使用 .partial, 直接写入最终路径");
  return f;
}

base::Result<TargetFile> openResumedPartial(const FilePlace& partial, int64_t offset,
                                            const SourceRecord& source, FileOps& ops) {
  // O_APPEND makes every write land at the current end, i.e. at `offset`; without O_CREAT a
  // vanished file fails here instead of being recreated to hold only the tail.
  auto f = OpenAt(ops, partial, O_WRONLY | O_APPEND, 0);
  if (!f) return base::Fail(base::Errorf("open partial file for resume: %w", f.error()));
  struct stat st {};
  if (::fstat(f->fd.get(), &st) != 0) {
    return base::Fail(
        base::Errorf("open partial file for resume: %w", base::ErrnoError("stat", errno)));
  }
  // Example: offset 4 and a file of 6 bytes is refused, since appending would put the tail after 2
  // bytes that the sender never sent at that place.
  if (!S_ISREG(st.st_mode) || st.st_size != offset) {
    return base::Fail(
        base::Errorf("open partial file for resume: %s holds %d bytes, resume offset is %d",
                     partial.path, static_cast<int64_t>(st.st_size), offset));
  }
  // A missing or malformed record reads as nullopt, which never equals a SourceRecord, so such a
  // file is refused.
  if (readSourceRecord(f->fd.get()) != source) {
    return base::Fail(base::Errorf(
        "open partial file for resume: %s was not started for this version of the file",
        partial.path));
  }
  return f;
}

base::Status fuseRename(const FilePlace& src, const FilePlace& dst, FileOps& ops,
                        base::Duration retry_delay) {
  if (ops.Rename(src, dst)) return base::Ok();
  // When dst cannot be removed a second rename would meet the same obstacle, so the copy, which
  // overwrites dst in place, runs at once.
  if (!ops.Remove(dst)) return fuseCopyReplace(src, dst, ops);
  std::this_thread::sleep_for(retry_delay);
  if (ops.Rename(src, dst)) return base::Ok();
  return fuseCopyReplace(src, dst, ops);
}

base::Status fuseCopyReplace(const FilePlace& src, const FilePlace& dst, FileOps& ops) {
  auto in = ops.Open(src, O_RDONLY, 0);
  if (!in) return base::Fail(base::Errorf("copy-replace open src: %w", in.error()));
  UniqueFd src_fd(*in);
  // Not blocking: a FIFO at the destination fails instead of waiting.
  UniqueFd dst_fd;
  // Opening without O_CREAT first reuses an existing destination, so one that cannot be removed
  // still gets the new content; ftruncate and lseek drop any longer old tail.
  if (auto out = ops.Open(dst, O_WRONLY | O_NONBLOCK, 0)) {
    dst_fd = UniqueFd(*out);
    if (::ftruncate(dst_fd.get(), 0) != 0 || ::lseek(dst_fd.get(), 0, SEEK_SET) < 0) {
      return base::Fail(base::Errorf("copy-replace open dst: %w",
                                     base::ErrnoError("truncate " + dst.path, errno)));
    }
  } else {
    // Created only when the destination could not be opened as it stands.
    auto created = ops.Open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0644);
    if (!created) return base::Fail(base::Errorf("copy-replace open dst: %w", created.error()));
    dst_fd = UniqueFd(*created);
  }
  const int flags = ::fcntl(dst_fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(dst_fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  if (auto st = CopyAll(src_fd.get(), dst_fd.get()); !st) {
    return base::Fail(base::Errorf("copy-replace write: %w", st.error()));
  }
  // Times are set after the last write because writing would move the modification time again.
  CopyMetadata(src_fd.get(), dst_fd.get());
  // Close is checked so a write error reported at close fails the replace; src then stays.
  if (auto st = dst_fd.Close(); !st) {
    return base::Fail(base::Errorf("copy-replace close: %w", st.error()));
  }
  (void)ops.Remove(src);
  return base::Ok();
}

}  // namespace quorvale::transfer
