#include "app/entry.h"

#include <iostream>

#include "app/cli.h"
#include "app/commands.h"
#include "base/format.h"
#include "config/app_settings.h"
#include "config/config.h"
#include "debug/broadcast.h"
#include "singleton/singleton.h"
#include "transfer/conn_info.h"

namespace quorvale::app {

int Main(const std::vector<std::string>& args, const EntryOptions& options) {
  config::AppSettings settings;
  settings.appVersion = options.buildVersion.empty() ? "dev" : options.buildVersion;
  Cli cli(NewRootCommand(settings, std::cout), std::cout, std::cerr);

  // Every command takes the lock, version and help included.
  if (auto locked = singleton::Lock(); !locked) {
    std::cerr << base::Format("Error: %v\n", locked.error());
    return 1;
  }
  settings.cfg = config::Load();

  bool debugStarted = false;
  if (options.debugMode) {
    std::string host = transfer::GetLocalHostname();
    debug::StartFileLog(host);
    debug::Start(host, settings.cfg.DebugCollector);
    debug::Log("CLI 启动");
    debugStarted = true;
  }

  int status = cli.Execute(args);
  // The sending thread is ended on every way out, so that it never runs
  // while the process tears down; the lock is left to the system on errors.
  if (debugStarted) debug::Stop();
  if (status != 0) return status;
  singleton::Unlock();
  return 0;
}

}  // namespace quorvale::app
