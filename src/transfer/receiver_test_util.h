// Helpers for the receiver's tests: temporary directories, small files and a
// file system whose single calls can be made to fail.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_temp_dir.h"
#include "transfer/receiver_file_ops.h"

namespace quorvale::transfer::testutil {

using base::TempDir;

inline void WriteFileText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fails chosen calls with EACCES. A rule names the call ("open", "create" =
// an open with O_CREAT, "remove", "rename" = by its source), the end of the
// path, and how many times it fails (-1: always).
class FaultyFileOps : public FileOps {
 public:
  struct Rule {
    std::string op;
    std::string path_suffix;
    int times = -1;
  };
  explicit FaultyFileOps(std::vector<Rule> rules) : rules_(std::move(rules)) {}

  base::Result<int> Open(const std::string& path, int flags, mode_t mode) override {
    if (Hit("open", path) || ((flags & O_CREAT) != 0 && Hit("create", path))) {
      return base::Fail(base::ErrnoError("open " + path, EACCES));
    }
    return FileOps::Open(path, flags, mode);
  }
  base::Status Remove(const std::string& path) override {
    if (Hit("remove", path)) return base::Fail(base::ErrnoError("remove " + path, EACCES));
    return FileOps::Remove(path);
  }
  base::Status Rename(const std::string& from, const std::string& to) override {
    if (Hit("rename", from))
      return base::Fail(base::ErrnoError("rename " + from + " " + to, EACCES));
    return FileOps::Rename(from, to);
  }

 private:
  bool Hit(const std::string& op, const std::string& path) {
    std::lock_guard lock(mu_);
    for (auto& r : rules_) {
      if (r.op != op || !path.ends_with(r.path_suffix) || r.times == 0) continue;
      if (r.times > 0) --r.times;
      return true;
    }
    return false;
  }
  std::mutex mu_;
  std::vector<Rule> rules_;
};

}  // namespace quorvale::transfer::testutil
