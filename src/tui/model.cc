/*
 * Builds fresh interface state: a shared state holding a given status, and the starting model on
 * the menu with its own empty shared state.
 */
#include "tui/model.h"

namespace quorvale::tui {

std::shared_ptr<sharedState> newSharedState(const std::string& status) {
  auto state = std::make_shared<sharedState>();
  state->status = status;
  return state;
}

model initialModel(Operations& operations, const std::string& workDir) {
  model m;
  m.screen = screenMenu;
  m.menuIndex = 0;
  m.deviceIndex = -1;
  m.textInput.charLimit = 256;
  m.textInput.width = 50;
  m.textInput.placeholder = "";
  m.progress.width = 50;
  m.progress.gradientFrom = 0x22C55E;
  m.progress.gradientTo = 0x10B981;
  m.progress.percentFormat = " %.4f%%";
  m.shared = newSharedState();
  // The operations object is kept only by pointer, so it must outlive the model.
  m.operations = &operations;
  m.workDir = workDir;
  return m;
}

}  // namespace quorvale::tui
