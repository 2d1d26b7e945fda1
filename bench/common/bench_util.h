// Small pieces the benchmark programs share.
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <ctime>

#include "base/error.h"

namespace quorvale::bench {

// CPU seconds (user + system) of the whole process so far.
inline double ProcessCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

// CPU seconds of the calling thread so far.
inline double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Prints the error and gives the exit status for it.
inline int Die(const base::Error& err) {
  std::fprintf(stderr, "error: %s\n", err.message().c_str());
  return 1;
}

}  // namespace quorvale::bench
