// The bare program name: the full-screen interface.
#include "app/actions.h"
#include "tui/operations.h"

namespace quorvale::app {

int runTUI(config::AppSettings& settings) { return tui::runTUI(settings) ? 0 : 1; }

}  // namespace quorvale::app
