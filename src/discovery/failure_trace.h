// Text for a caught exception in a background task's log line: its message
// and the frames of the catching thread's stack.
#pragma once

#include <exception>
#include <string>

namespace quorvale::discovery {

// "what()" of the exception (or "unknown exception"), a newline and the
// stack of the calling thread, one frame per line.
std::string DescribeFailure(const std::exception_ptr& failure);

}  // namespace quorvale::discovery
