#include "transfer/receiver_dirs.h"

#include <exception>

#include "base/format.h"
#include "base/fs.h"
#include "transfer/sanitize.h"

namespace quorvale::transfer {

DirectoryCreator::DirectoryCreator(std::string output_path, std::vector<Dir> dirs,
                                   std::function<void(const std::string&)> log)
    : output_path_(std::move(output_path)),
      dirs_(std::move(dirs)),
      log_(std::move(log)),
      thread_([this](std::stop_token stop) { Run(stop); }) {}

DirectoryCreator::~DirectoryCreator() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void DirectoryCreator::Run(std::stop_token stop) {
  size_t at = 0;
  try {
    for (; at < dirs_.size() && !stop.stop_requested(); ++at) {
      const std::string rel = sanitizePath(dirs_[at].path);
      if (rel.empty()) continue;
      // Only the permission bits: a peer's number never sets special bits.
      (void)base::MkdirAll(output_path_ + "/" + rel, (dirs_[at].permissions | 0700) & 0777);
    }
  } catch (const std::exception& e) {
    log_(base::Format("  [传输] 目录创建线程异常: %s (at directory %d of %d: %q)", e.what(), at,
                      dirs_.size(), at < dirs_.size() ? dirs_[at].path : std::string()));
  }
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_all();
}

bool DirectoryCreator::WaitFor(base::Duration timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return done_; });
}

void DirectoryCreator::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return done_; });
}

}  // namespace quorvale::transfer
