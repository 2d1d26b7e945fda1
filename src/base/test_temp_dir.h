// For tests: a fresh directory under $TMPDIR (else /tmp), removed with all it
// holds when the object goes.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quorvale::base {

class TempDir {
 public:
  // Under `parent` when given.
  explicit TempDir(const std::string& parent = "") {
    std::string root = parent;
    if (root.empty()) {
      const char* env = ::getenv("TMPDIR");
      root = env != nullptr && *env != '\0' ? env : "/tmp";
    }
    std::string tmpl = root + "/quorvale-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace quorvale::base
