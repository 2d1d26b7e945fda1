// The process's standard log: standard error, each line prefixed with the
// local date and time as "YYYY/MM/DD HH:MM:SS ".
#pragma once

#include <string_view>

#include "base/format.h"

namespace quorvale::base {

void StdLog(std::string_view line);

template <class... Args>
void StdLogf(std::string_view format, const Args&... args) {
  StdLog(Format(format, args...));
}

}  // namespace quorvale::base
