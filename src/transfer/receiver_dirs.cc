/*
 * Creates the given directory paths beneath an OutputDir on a background jthread, sanitizing each
 * one and skipping any that come out empty; MakeDirs results are discarded. Run sets done_ under
 * mu_ however it ends, whether it finishes, is asked to stop or throws, and Wait and WaitFor watch
 * for that. The destructor asks for a stop and joins.
 */
#include "transfer/receiver_dirs.h"

#include <exception>

#include "base/format.h"
#include "transfer/sanitize.h"

namespace quorvale::transfer {

DirectoryCreator::DirectoryCreator(const OutputDir* out, const DirModes& modes,
                                   std::vector<std::string> paths,
                                   std::function<void(const std::string&)> log)
    : out_(out),
      modes_(modes),
      paths_(std::move(paths)),
      log_(std::move(log)),
      thread_([this](std::stop_token stop) { Run(stop); }) {}

DirectoryCreator::~DirectoryCreator() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void DirectoryCreator::Run(std::stop_token stop) {
  size_t at = 0;
  try {
    // A null out_ makes the loop do nothing, but done_ is still set.
    for (; out_ != nullptr && at < paths_.size() && !stop.stop_requested(); ++at) {
      const std::string rel = sanitizePath(paths_[at]);
      if (rel.empty()) continue;
      (void)out_->MakeDirs(rel, modes_);
    }
  } catch (const std::exception& e) {
    // `at` is logged so the message names the directory whose creation threw.
    log_(base::Format("  [传输] 目录创建线程异常: %s (at directory %d of %d: %q)", e.what(), at,
                      paths_.size(), at < paths_.size() ? paths_[at] : std::string()));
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
