#include "debug/broadcast.h"

namespace quorvale::debug {

Logger& DefaultLogger() {
  // Never destroyed: threads may still log while the process exits.
  static Logger* logger = new Logger();
  return *logger;
}

void Start(const std::string& device, const std::string& collector) {
  DefaultLogger().Start(device, collector);
}
void StartFileLog(const std::string& device) { DefaultLogger().StartFileLog(device); }
void Stop() { DefaultLogger().Stop(); }
void Log(const std::string& message) { DefaultLogger().Log(message); }

}  // namespace quorvale::debug
