// The body of each screen; View (view.cc) puts the title and the quit hint
// around the one of the current screen.
#pragma once

#include <string>

#include "tui/model.h"

namespace quorvale::tui {

std::string viewMenu(const model& m);
std::string viewSendInput(const model& m);
std::string viewReceiveInput(const model& m);
std::string viewError(const model& m);
// view_transfer.cc
std::string viewSending(const model& m);
std::string viewReceiving(const model& m);
std::string viewDone(const model& m);

}  // namespace quorvale::tui
