/*
 * Writes one timestamped line to standard error, adding the trailing newline when it is missing.
 */
#include "base/stdlog.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace quorvale::base {

void StdLog(std::string_view line) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out = stamp;
  out += line;
  if (out.empty() || out.back() != '\n') out += '\n';
  // The stamp is built outside the lock, and one fwrite under it keeps concurrent lines whole.
  std::lock_guard lock(mu);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace quorvale::base
