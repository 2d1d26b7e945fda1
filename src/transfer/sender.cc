/*
 * Builds a sender from the chosen paths and provides its small helpers. NewSimpleSender resolves
 * each path, scans it against a base directory and totals the file sizes. The scan results stay in
 * files and basePath, which localPath later joins back into disk paths. Transfer runs the protocol
 * between registering and clearing the active connection, so that Close, called from another
 * thread, can cut a transfer that is blocked.
 */
#include "transfer/sender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "transfer/scan_paths.h"

namespace quorvale::transfer {

// The error keeps errno, so callers can tell a refused open (EACCES) from a file that is gone
// (ENOENT).
base::Result<int> OpenForReading(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  return fd;
}

base::Result<std::unique_ptr<SimpleSender>> NewSimpleSender(const std::vector<std::string>& paths,
                                                            const ScanProgressCallback& on_scan,
                                                            const crypto::Certificate& cert,
                                                            SenderOptions options) {
  auto id = protocol::DeviceIDFromCert(cert);
  if (!id) return base::Fail(base::Wrap("get device ID", id.error()));
  // The certificate is checked first, so a bad certificate is reported even when no paths are
  // given.
  if (paths.empty()) return base::Fail("no paths provided");

  std::unique_ptr<SimpleSender> s(new SimpleSender(std::move(options)));
  s->cert = cert;
  s->deviceID = *id;
  for (size_t i = 0; i < paths.size(); ++i) {
    auto abs = AbsPath(paths[i]);
    if (!abs) {
      return base::Fail(base::Errorf("get absolute path for %s: %w", paths[i], abs.error()));
    }
    struct stat st;
    // The stat result only decides below whether a later path is a directory; a missing path fails
    // the whole construction here.
    if (stat(abs->c_str(), &st) != 0) {
      return base::Fail(
          base::Errorf("stat path %s: %w", *abs, base::ErrnoError("stat " + *abs, errno)));
    }
    std::string base;
    // The first path fixes basePath as its parent, so manifest paths begin with that path's own
    // name: scanning /tmp/x/d yields entries such as d/a.txt.
    if (i == 0) {
      base = ParentDir(*abs);
      s->basePath = base;
    } else {
      // Later directories land beside the first path; later files beside
      // themselves.
      base = S_ISDIR(st.st_mode) ? s->basePath : ParentDir(*abs);
    }
    // Each scan's entries are appended in path order, and an error from any one path discards
    // everything scanned so far.
    auto entries = scanPathSimple(*abs, base, on_scan, s->options_.scan);
    if (!entries) return base::Fail(base::Errorf("scan path %s: %w", *abs, entries.error()));
    for (auto& e : *entries) s->files.push_back(std::move(e));
  }
  // Only non-directory sizes count, and they are taken at scan time; later growth or shrinking on
  // disk does not change totalSize.
  for (const auto& f : s->files) {
    if (!f.IsDir) s->totalSize += f.Size;
  }
  return s;
}

// Worked example with the defaults: 100 MiB is 104857600 / 5242880 = 20, plus one gives 21 s,
// which the clamp raises to ack_min (60 s). Reaching ack_max (1800 s) needs about 1799 × 5242880
// bytes.
base::Duration AckTimeout(int64_t bytes, const SenderOptions& options) {
  base::Duration t = std::chrono::seconds(bytes / options.ack_bytes_per_second + 1);
  return std::clamp(t, options.ack_min, options.ack_max);
}

SimpleSender::SimpleSender(SenderOptions options)
    : options_(std::move(options)), ctx(base::Background()) {}

// Closing here cuts the listener and any live connection before the members they use are
// destroyed.
SimpleSender::~SimpleSender() { Close(); }

int SimpleSender::FileCount() const {
  int n = 0;
  for (const auto& f : files) n += f.IsDir ? 0 : 1;
  return n;
}

// Entries that carry their own AbsPath are used as they are; the others are relative to basePath.
std::string SimpleSender::localPath(const protocol::FileEntry& f) const {
  return f.AbsPath.empty() ? JoinPath(basePath, f.Path) : f.AbsPath;
}

// Without a callback, each line is flushed at once so output appears even when stdout is a pipe.
void SimpleSender::logLine(const std::string& line) {
  if (onLog) {
    onLog(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void SimpleSender::status(ConnectionStatus st) {
  if (onConnectionStatus) onConnectionStatus(std::move(st));
}

base::Status SimpleSender::Close() {
  closeListener();
  activeConn.Close();
  return base::Ok();
}

void SimpleSender::setActiveConn(std::shared_ptr<net::Conn> conn) {
  activeConn.Set(std::move(conn));
}

void SimpleSender::clearActiveConn() { activeConn.Clear(); }

// The connection is registered before the run so that Close can cut it mid-transfer. It is cleared
// afterwards so that a later Close leaves the finished connection alone.
base::Status SimpleSender::Transfer(std::shared_ptr<UnifiedConn> conn) {
  setConnType(conn->Type);
  setActiveConn(conn);
  auto result = transfer(std::move(conn));
  clearActiveConn();
  return result;
}

}  // namespace quorvale::transfer
