/*
 * Returns $HOME when it is set and non-empty. Otherwise it returns the home field of the password
 * entry for the real user id, read with getpwuid_r into a 16 KiB buffer. Failing both, it returns
 * an error.
 */
#include "base/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quorvale::base {

Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0')
    return std::string(found->pw_dir);
  return Fail("$HOME is not defined");
}

}  // namespace quorvale::base
