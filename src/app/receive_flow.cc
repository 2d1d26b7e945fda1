// Placeholder until this flow is built: says so in one line.
#include <iostream>

#include "app/actions.h"

namespace quorvale::app {

bool doReceive(config::AppSettings& /*settings*/, const std::string& /*code*/) {
  std::cout << "Receiving is not available yet." << std::endl;
  return false;
}

}  // namespace quorvale::app
