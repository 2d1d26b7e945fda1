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
#include "protocol/messages.h"

namespace quorvale::transfer {

class DirectoryCreator {
 public:
  struct Dir {
    std::string path;  // as in the manifest
    uint32_t permissions = 0;
  };

  // Starts at once. Failures are ignored: each file's parent is created
  // again right before the file is written.
  DirectoryCreator(std::string output_path, std::vector<Dir> dirs,
                   std::function<void(const std::string&)> log);
  ~DirectoryCreator();
  DirectoryCreator(const DirectoryCreator&) = delete;
  DirectoryCreator& operator=(const DirectoryCreator&) = delete;

  // True once the thread has finished, waiting at most `timeout`.
  bool WaitFor(base::Duration timeout);
  void Wait();

 private:
  void Run(std::stop_token stop);

  const std::string output_path_;
  const std::vector<Dir> dirs_;
  const std::function<void(const std::string&)> log_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::jthread thread_;
};

}  // namespace quorvale::transfer
