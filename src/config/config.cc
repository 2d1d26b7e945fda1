/*
 * Builds the Config from the user's file when a home directory is known, then normalizes the lists
 * and fills the collector from the build default.
 */
#include "config/config.h"

#include "base/home.h"
#include "config/build.h"

namespace quorvale::config {

Config LoadFrom(const std::optional<std::string>& home, const std::string& buildCollector) {
  Config cfg;
  if (home) {
    const std::string dir = *home + "/.quorvale";
    if (auto file = loadFile(dir + "/config.json")) {
      cfg.Relays = std::move(file->Relays);
      cfg.ExtraSubnets = std::move(file->ExtraSubnets);
      // An empty collector in the file keeps the build default, which is applied below.
      if (!file->DebugCollector.empty()) cfg.DebugCollector = std::move(file->DebugCollector);
    }
    // Written after the read, so the very first run reads nothing.
    ensureDefaultConfig(dir);
  }
  // Drops empty entries and later duplicates, keeping the first order.
  cfg.Relays = dedup(cfg.Relays);
  cfg.ExtraSubnets = dedup(cfg.ExtraSubnets);
  if (cfg.DebugCollector.empty()) cfg.DebugCollector = buildCollector;
  return cfg;
}

Config Load() {
  auto home = base::HomeDir();
  return LoadFrom(home ? std::optional<std::string>(*home) : std::nullopt, BuildDebugCollector());
}

}  // namespace quorvale::config
