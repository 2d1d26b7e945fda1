// The build-time settings (CMake cache variables compiled in).
#pragma once

#include <string>

namespace quorvale::config {

// The version text as built; empty when the build set none.
std::string BuildVersion();
// The default debug collector host; may be empty.
std::string BuildDebugCollector();
// The relay pool base URL; empty means the pool is never queried.
std::string RelayPoolEndpoint();
// Debug mode is on when the build setting is exactly "true".
bool IsDebugMode();

}  // namespace quorvale::config
