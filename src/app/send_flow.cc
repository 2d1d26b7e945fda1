// Placeholder until this flow is built: says so in one line.
#include <iostream>

#include "app/actions.h"

namespace quorvale::app {

bool doSend(config::AppSettings& /*settings*/, const std::string& /*path*/) {
  std::cout << "Sending is not available yet." << std::endl;
  return false;
}

}  // namespace quorvale::app
