// The frame of every screen and the screens without a transfer.
#include <mutex>
#include <string>

#include "base/format.h"
#include "tui/model.h"
#include "tui/styles.h"
#include "tui/view_format.h"
#include "tui/view_screens.h"

namespace quorvale::tui {

std::string View(const model& m) {
  // Every screen starts with a blank line and the styled title, then the body for m.screen.
  std::string out = "\n" + titleStyle().Render("  📁 Quorvale") + "\n\n";
  // There is no default case: a screen value outside these cases gets an empty body but still the
  // title and the quit hint.
  switch (m.screen) {
    case screenMenu:
      out += viewMenu(m);
      break;
    case screenSendInput:
      out += viewSendInput(m);
      break;
    case screenSending:
      out += viewSending(m);
      break;
    case screenReceiveInput:
      out += viewReceiveInput(m);
      break;
    case screenReceiving:
      out += viewReceiving(m);
      break;
    case screenDone:
      out += viewDone(m);
      break;
    case screenError:
      out += viewError(m);
      break;
  }
  // Any key ends the finished screens, so they say that instead.
  if (m.screen != screenDone && m.screen != screenError) {
    out += "\n\n" + dimStyle().Render("  [Ctrl+C] Quit");
  }
  return out + "\n";
}

std::string viewMenu(const model& m) {
  static const char* const kEntries[] = {"📤  Send", "📥  Receive", "🚪  Exit"};
  std::string out;
  // The loop draws exactly three entries, and m.menuIndex picks the one with the ▸ marker; any
  // other value, such as -1, highlights none.
  for (int i = 0; i < 3; ++i) {
    out += i == m.menuIndex ? selectedStyle().Render(std::string("  ▸ ") + kEntries[i])
                            : itemStyle().Render(std::string("    ") + kEntries[i]);
    out += "\n";
  }
  return out + "\n" + dimStyle().Render("  [↑↓] Navigate  [Enter] Select  [S/R] Quick");
}

std::string viewSendInput(const model& m) {
  return "  📤 Send Files\n\n  Path: " + m.textInput.View() + "\n\n" +
         dimStyle().Render("  [Enter] Start  [ESC] Back");
}

std::string viewReceiveInput(const model& m) {
  std::string out = "  📥 Receive Files\n\n  Code: " + m.textInput.View() + "\n\n";
  if (m.receiverDiscovery) {
    out += dimStyle().Render("  📡 Waiting for sender to discover this device...") + "\n\n";
  }
  // printable runs before truncatePath, so control bytes are already replaced when the cut counts
  // characters; a long folder keeps its last 37 characters behind "...".
  out += dimStyle().Render(base::Format("  Save to: %s", truncatePath(printable(m.workDir), 40))) +
         "\n\n";
  return out + dimStyle().Render("  [Enter] Connect  [ESC] Back");
}

std::string viewError(const model& m) {
  std::string err;
  {
    // err is written by other threads; it is copied under shared->mu and sanitised and styled only
    // after the lock is released.
    std::lock_guard lock(m.shared->mu);
    err = m.shared->err;
  }
  err = printable(err);
  return errorStyle().Render("  ❌ Error") + "\n\n" + errorStyle().Render("  " + err) + "\n\n" +
         dimStyle().Render("  Press any key to exit");
}

}  // namespace quorvale::tui
