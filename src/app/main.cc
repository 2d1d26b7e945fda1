/*
 * Passes the arguments after the program name, with the build's version and debug setting, to
 * app::Main.
 */
#include <string>
#include <vector>

#include "app/entry.h"
#include "config/build.h"

int main(int argc, char** argv) {
  using namespace quorvale;
  return app::Main(std::vector<std::string>(argv + 1, argv + argc),
                   app::EntryOptions{config::BuildVersion(), config::IsDebugMode()});
}
