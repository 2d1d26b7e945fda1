// Placeholder until this flow is built: says so in one line.
#include <iostream>

#include "app/actions.h"

namespace quorvale::app {

void runInteractiveMenu(config::AppSettings& /*settings*/) {
  std::cout << "The text menu is not available yet." << std::endl;
}

}  // namespace quorvale::app
