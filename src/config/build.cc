/*
 * Returns the build settings compiled in from build_settings.h; debug mode needs the exact text
 * "true".
 */
#include "config/build.h"

#include <string_view>

#include "config/build_settings.h"

namespace quorvale::config {

std::string BuildVersion() { return kBuildVersion; }
std::string BuildDebugCollector() { return kBuildDebugCollector; }
std::string RelayPoolEndpoint() { return kRelayPoolEndpoint; }
bool IsDebugMode() { return std::string_view(kBuildDebugMode) == "true"; }

}  // namespace quorvale::config
