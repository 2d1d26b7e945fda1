// The process-wide debug log. Every package may call Log at any time: it
// does nothing until Start and after Stop.
#pragma once

#include <string>

#include "base/format.h"
#include "debug/logger.h"

namespace quorvale::debug {

// The one instance behind the functions below; it lives until the process ends.
Logger& DefaultLogger();

void Start(const std::string& device, const std::string& collector);
void StartFileLog(const std::string& device);
void Stop();
void Log(const std::string& message);

// Log of a formatted line; nothing is formatted while the log is off.
template <class... Args>
void Logf(std::string_view format, const Args&... args) {
  if (DefaultLogger().Enabled()) Log(base::Format(format, args...));
}

}  // namespace quorvale::debug
