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

constexpr int kCreateFlags = O_RDWR | O_CREAT | O_TRUNC;
constexpr int kTruncateFlags = O_WRONLY | O_TRUNC;

base::Result<TargetFile> OpenAt(FileOps& ops, const std::string& path, int flags, mode_t mode) {
  auto fd = ops.Open(path, flags, mode);
  if (!fd) return base::Fail(fd.error());
  return TargetFile{UniqueFd(*fd), path};
}

void Log(const LogFunc& log, const char* line) {
  if (log) log(line);
}

base::Status CopyAll(int from, int to) {
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read", errno));
    if (n == 0) return base::Ok();
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::Fail(base::ErrnoError("write", errno));
      done += w;
    }
  }
}

}  // namespace

base::Result<TargetFile> openPartialFile(const std::string& final_path,
                                         const std::string& partial_path, FileOps& ops,
                                         const LogFunc& log, bool fresh) {
  if (fresh) {
    if (auto f = OpenAt(ops, partial_path, kCreateFlags, 0666)) return f;
  }
  auto size = FileSize(partial_path);
  if (size && *size > 0) {
    if (auto f = OpenAt(ops, partial_path, kTruncateFlags, 0644)) {
      Log(log, "  [传输] 续传失败, 截断重用 .partial");
      return f;
    }
  }
  (void)ops.Remove(final_path);
  (void)ops.Remove(partial_path);
  if (auto f = OpenAt(ops, partial_path, kCreateFlags, 0666)) return f;
  if (auto f = OpenAt(ops, partial_path, kTruncateFlags, 0644)) {
    Log(log, "  [传输] 创建失败, 截断重用 .partial");
    return f;
  }
  const std::string old_path = partial_path + kOldSuffix;
  (void)ops.Remove(old_path);
  if (ops.Rename(partial_path, old_path)) {
    if (auto f = OpenAt(ops, partial_path, kCreateFlags, 0666)) {
      Log(log, "  [传输] 重命名旧 .partial 后创建成功");
      return f;
    }
  }
  (void)ops.Remove(final_path);
  auto f = OpenAt(ops, final_path, kCreateFlags, 0666);
  if (!f)
    return base::Fail(base::Errorf("cannot create file %s (all strategies failed)", partial_path));
  Log(log, "  [传输] 无法使用 .partial, 直接写入最终路径");
  return f;
}

base::Result<TargetFile> openResumedPartial(const std::string& partial_path, int64_t offset,
                                            FileOps& ops) {
  auto f = OpenAt(ops, partial_path, O_WRONLY | O_APPEND, 0);
  if (!f) return base::Fail(base::Errorf("open partial file for resume: %w", f.error()));
  struct stat st {};
  if (::fstat(f->fd.get(), &st) != 0) {
    return base::Fail(
        base::Errorf("open partial file for resume: %w", base::ErrnoError("stat", errno)));
  }
  if (!S_ISREG(st.st_mode) || st.st_size != offset) {
    return base::Fail(
        base::Errorf("open partial file for resume: %s holds %d bytes, resume offset is %d",
                     partial_path, static_cast<int64_t>(st.st_size), offset));
  }
  return f;
}

base::Status fuseRename(const std::string& src, const std::string& dst, FileOps& ops,
                        base::Duration retry_delay) {
  if (ops.Rename(src, dst)) return base::Ok();
  if (!ops.Remove(dst)) return fuseCopyReplace(src, dst, ops);
  std::this_thread::sleep_for(retry_delay);
  if (ops.Rename(src, dst)) return base::Ok();
  return fuseCopyReplace(src, dst, ops);
}

base::Status fuseCopyReplace(const std::string& src, const std::string& dst, FileOps& ops) {
  auto in = ops.Open(src, O_RDONLY, 0);
  if (!in) return base::Fail(base::Errorf("copy-replace open src: %w", in.error()));
  UniqueFd src_fd(*in);
  UniqueFd dst_fd;
  if (auto out = ops.Open(dst, O_WRONLY, 0)) {
    dst_fd = UniqueFd(*out);
    if (::ftruncate(dst_fd.get(), 0) != 0 || ::lseek(dst_fd.get(), 0, SEEK_SET) < 0) {
      return base::Fail(
          base::Errorf("copy-replace open dst: %w", base::ErrnoError("truncate " + dst, errno)));
    }
  } else {
    auto created = ops.Open(dst, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!created) return base::Fail(base::Errorf("copy-replace open dst: %w", created.error()));
    dst_fd = UniqueFd(*created);
  }
  if (auto st = CopyAll(src_fd.get(), dst_fd.get()); !st) {
    return base::Fail(base::Errorf("copy-replace write: %w", st.error()));
  }
  if (auto st = dst_fd.Close(); !st) {
    return base::Fail(base::Errorf("copy-replace close: %w", st.error()));
  }
  (void)ops.Remove(src);
  return base::Ok();
}

}  // namespace quorvale::transfer
