/*
 * Turns a caught exception into log text: its what() message, or "unknown exception" for a null or
 * non-standard one, followed by the caller's backtrace without frame 0, which is this function
 * itself.
 */
#include "discovery/failure_trace.h"

#include <execinfo.h>

#include <cstdlib>

namespace quorvale::discovery {

std::string DescribeFailure(const std::exception_ptr& failure) {
  std::string text = "unknown exception";
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  void* frames[32];
  int n = ::backtrace(frames, 32);
  char** names = ::backtrace_symbols(frames, n);
  if (names == nullptr) return text;
  for (int i = 1; i < n; ++i) text += std::string("\n    ") + names[i];
  std::free(names);
  return text;
}

}  // namespace quorvale::discovery
