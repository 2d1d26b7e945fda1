// The interface from start to end: the model behind the loop, the receiver
// broadcast around it.
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "base/format.h"
#include "tui/model.h"
#include "tui/operations.h"
#include "tui/program.h"

namespace quorvale::tui {

namespace {

// The loop's view of the model: Update and View are the free functions.
class LoopAdapter : public LoopModel {
 public:
  explicit LoopAdapter(model m) : m_(std::move(m)) {}
  Cmd Init() override { return tui::Init(m_); }
  Cmd Update(const Msg& msg) override { return tui::Update(m_, msg); }
  std::string View() const override { return tui::View(m_); }
  // A signal or a lost terminal ends the loop without Ctrl+C: the running
  // operation is cancelled all the same, or its thread would keep the
  // program waiting for a peer.
  void Ended() override {
    if (m_.cancel) m_.cancel();
  }
  model& Model() { return m_; }

 private:
  model m_;
};

std::string currentDirectory() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? "." : cwd.string();
}

}  // namespace

bool runTUI(const config::AppSettings& settings) {
  BackgroundOperations operations(settings);
  LoopAdapter adapter(initialModel(operations, currentDirectory()));
  operations.startReceiverBroadcast(adapter.Model());

  bool ran = true;
  {
    Program program(adapter, ProgramOptions{.altScreen = true});
    operations.setProgram(&program);
    if (auto status = program.Run(); !status) {
      std::cout << base::Format("Error: %v\n", status.error()) << std::flush;
      ran = false;
    }
    // Stopped while the loop still exists: an invitation that arrives now
    // is posted into it and dropped.
    operations.stopReceiverBroadcast(adapter.Model());
    operations.setProgram(nullptr);
  }
  return ran;
}

}  // namespace quorvale::tui
