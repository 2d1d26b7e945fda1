// The user's configuration file, ~/.quorvale/config.json: JSON in which lines
// starting with "//" are comments. It is read once at start; a commented
// template is written when the file does not exist yet.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvale::config {

struct Config {
  // Relay servers as host:port; when not empty they replace the public relays.
  std::vector<std::string> Relays;
  // Further /24 networks for local discovery, each as its first three octets.
  std::vector<std::string> ExtraSubnets;
  // Host of the debug log collector; empty when none.
  std::string DebugCollector;

  // The relay addresses a send or receive uses: the command-line relay, else
  // the file's list, else the relay pool's. Defined in relay_addrs.cc.
  std::vector<std::string> RelayAddrs(const std::string& cliRelay, const std::string& code) const;
};

// Reads ~/.quorvale/config.json (creating the template when missing). Never
// fails: a missing, unreadable or invalid file gives the defaults.
Config Load();

// Load for a given home directory (none: no file is read or written) and a
// given build-time collector default.
Config LoadFrom(const std::optional<std::string>& home, const std::string& buildCollector);

// Internals, exposed for tests.
std::optional<Config> loadFile(const std::string& path);
std::optional<Config> parseConfig(const std::string& text);
std::string stripComments(const std::string& text);
std::vector<std::string> dedup(const std::vector<std::string>& list);
void ensureDefaultConfig(const std::string& directory);
// The template written by ensureDefaultConfig.
const std::string& defaultConfigText();

}  // namespace quorvale::config
