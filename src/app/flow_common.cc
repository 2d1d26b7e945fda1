// Pieces both plain flows share.
#include <string>

#include "app/flows.h"

namespace quorvale::app {

const std::string& separatorLine() {
  static const std::string line(40, '=');
  return line;
}

std::string flowHeading() {
  return "Quorvale - File Transfer\n" + separatorLine() + "\n\n[1/3] Loading certificate...\n";
}

}  // namespace quorvale::app
