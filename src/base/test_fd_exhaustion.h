// For tests: running out of descriptors for real. The table is filled in a
// child process so the test binary itself is never starved: a gtest death
// test in the "threadsafe" style starts the binary afresh for it.
//
//   TEST(X, Y) {
//     GTEST_FLAG_SET(death_test_style, "threadsafe");
//     EXPECT_EXIT(base::testing::ExitWithFailures([] {
//                   base::testing::FdTableFill full;
//                   base::testing::Checks c;
//                   ...
//                   return c.failures();
//                 }),
//                 ::testing::ExitedWithCode(0), "");
//   }
//
// The child reports its failures on standard error, which gtest prints when
// the exit code is not 0. A fixture skips its tests where they cannot run:
//
//   if (const char* why = base::testing::ExhaustionUnsupported()) GTEST_SKIP() << why;
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/test_sanitizers.h"

namespace quorvale::base::testing {

// Lowers the soft descriptor limit to a little above the highest descriptor
// open now and takes every free number below it with dup(), so the next
// descriptor anybody asks for fails with EMFILE.
class FdTableFill {
 public:
  FdTableFill() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(HighestOpenFd() + 1 + kHeadroom);
    ::setrlimit(RLIMIT_NOFILE, &low);
    // Another thread may hold a number for a moment while the table fills
    // (accept(2) reserves one before it finds no connection waiting): look
    // again until a pass finds nothing left.
    for (int pass = 0; pass < 10 && TakeAll() > 0; ++pass) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~FdTableFill() { Release(); }
  FdTableFill(const FdTableFill&) = delete;
  FdTableFill& operator=(const FdTableFill&) = delete;

  // Gives `n` descriptors back, so that exactly that many can be made.
  void Free(size_t n) {
    for (; n > 0 && !fillers_.empty(); --n) {
      ::close(fillers_.back());
      fillers_.pop_back();
    }
  }
  // Frees the table and restores the limit.
  void Release() {
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  size_t taken() const { return fillers_.size(); }

 private:
  static constexpr int kHeadroom = 16;

  // Takes every free number; returns how many.
  size_t TakeAll() {
    size_t taken = 0;
    for (;;) {
      int fd = ::dup(STDERR_FILENO);
      if (fd < 0) return taken;
      fillers_.push_back(fd);
      ++taken;
    }
  }

  static int HighestOpenFd() {
    int highest = STDERR_FILENO;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      while (dirent* e = ::readdir(dir)) {
        int fd = std::atoi(e->d_name);
        if (fd > highest) highest = fd;
      }
      ::closedir(dir);
    }
    return highest;
  }

  rlimit saved_{};
  std::vector<int> fillers_;
};

// Why descriptors cannot run out in a test of this binary, or nullptr.
// UBSan's vptr check reads an object it has not seen before through a pipe
// of its own; with no descriptor left it takes the object for a bad one and
// ends the process. Its handlers are present in UBSan builds, and also in
// the TSan runtime, which carries them without the check being compiled in.
inline const char* ExhaustionUnsupported() {
  if (kThreadSanitizer) return nullptr;
  if (::dlsym(RTLD_DEFAULT, "__ubsan_handle_dynamic_type_cache_miss_abort") != nullptr ||
      ::dlsym(RTLD_DEFAULT, "__ubsan_handle_dynamic_type_cache_miss") != nullptr) {
    return "UBSan's vptr check needs free descriptors of its own";
  }
  return nullptr;
}

// The child's checks: each failed one adds a line to failures().
class Checks {
 public:
  void Expect(bool ok, const std::string& what) {
    if (!ok) failures_ += what + "\n";
  }
  void ExpectText(const std::string& got, const std::string& want, const std::string& what) {
    Expect(got == want, what + ": got \"" + got + "\", want \"" + want + "\"");
  }
  // `r` (a Result) failed with exactly `want`.
  template <class R>
  void ExpectError(const R& r, const std::string& want, const std::string& what) {
    ExpectText(r ? "(success)" : r.error().message(), want, what);
  }
  const std::string& failures() const { return failures_; }

 private:
  std::string failures_;
};

// Runs `checks`, prints what it returns on standard error and ends the
// process: 0 when it returned nothing, 1 otherwise. A normal exit, so that a
// sanitizer's findings (races, leaks) change the code as well.
[[noreturn]] inline void ExitWithFailures(const std::function<std::string()>& checks) {
  std::string failures = checks();
  std::fputs(failures.c_str(), stderr);
  std::fflush(stderr);
  std::exit(failures.empty() ? 0 : 1);
}

}  // namespace quorvale::base::testing
