// Creates the manifest's directories beside the file transfer, so that empty
// directories exist too and files rarely wait for their parents.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "transfer/receiver_output_dir.h"

namespace quorvale::transfer {

class DirectoryCreator {
 public:
  // Starts at once with the manifest's directory paths, made beneath `out`
  // (nothing is made when it is null) with their modes in `modes`; both must
  // outlive this object. Failures are ignored: each file's parent is made
  // again right before the file is written.
  DirectoryCreator(const OutputDir* out, const DirModes& modes, std::vector<std::string> paths,
                   std::function<void(const std::string&)> log);
  ~DirectoryCreator();
  DirectoryCreator(const DirectoryCreator&) = delete;
  DirectoryCreator& operator=(const DirectoryCreator&) = delete;

  // True once the thread has finished, waiting at most `timeout`.
  bool WaitFor(base::Duration timeout);
  void Wait();

 private:
  void Run(std::stop_token stop);

  const OutputDir* const out_;
  const DirModes& modes_;
  const std::vector<std::string> paths_;
  const std::function<void(const std::string&)> log_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::jthread thread_;
};

}  // namespace quorvale::transfer
