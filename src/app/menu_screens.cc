/*
 * Draws the menu screens and drives them through one MenuIO. runMenuLoop clears the screen, prints
 * the banner and menu, reads a choice and dispatches to the send, receive or settings screen. Each
 * screen reads its answers from io.in and prints to io.out; send and receive check their input,
 * hand it to io.send or io.receive and return true only when that flow reports completion, which
 * ends the loop. After bad input or a failed flow a screen waits for Enter before the loop
 * redraws. The settings and receive screens write into the shared settings, so their changes carry
 * over to later screens.
 */
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "app/menu.h"
#include "base/format.h"

namespace quorvale::app {

namespace {

const char* const kBannerLine = "  ============================================";
const char* const kMenuLine = "  --------------------------------------------";

// Missing only when stat fails with ENOENT; other failures, such as permission denied, count as
// present and are left to the send flow to report.
bool PathMissing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

void printBanner(const config::AppSettings& settings, std::ostream& out) {
  out << "\n"
      << kBannerLine << "\n"
      << "       QUORVALE FILE TRANSFER\n"
      << base::Format("            Version %s\n", settings.appVersion) << "\n"
      << kBannerLine << "\n"
      << "\n";
}

void printMenu(std::ostream& out) {
  out << kMenuLine << "\n"
      << "    1. Send File/Folder\n"
      << "    2. Receive File\n"
      << "    3. Settings\n"
      << "    4. Exit\n"
      << kMenuLine << "\n"
      << "\n";
}

void waitEnter(MenuIO& io) {
  // The prompt has no line feed, so it is flushed before the read blocks.
  io.out << "\n  Press Enter to continue..." << std::flush;
  (void)io.in.ReadLine();
}

bool menuSendFile(config::AppSettings& settings, MenuIO& io) {
  io.out << kClearScreen << "\n  === SEND FILE/FOLDER ===\n"
         << "  Enter the path to send (file or folder):\n"
         << "\n  Path: " << std::flush;
  std::string path = io.in.PathAnswer();
  if (path.empty()) {
    io.out << "\n  Error: Path cannot be empty.\n";
    waitEnter(io);
    return false;
  }
  if (PathMissing(path)) {
    io.out << base::Format("\n  Error: Path does not exist: %s\n", path);
    waitEnter(io);
    return false;
  }
  io.out << "\n" << std::flush;
  bool done = io.send(settings, path);
  // After a completed send there is no wait: true goes straight back to end the loop.
  if (!done) waitEnter(io);
  return done;
}

bool menuReceiveFile(config::AppSettings& settings, MenuIO& io) {
  io.out << kClearScreen << "\n  === RECEIVE FILE ===\n"
         << "  Enter 6-digit pairing code: " << std::flush;
  std::string code = io.in.Answer();
  if (code.empty()) {
    io.out << "\n  Error: Code cannot be empty.\n";
    waitEnter(io);
    return false;
  }
  io.out << "\n  Save to folder (press Enter for current folder): " << std::flush;
  std::string folder = io.in.PathAnswer();
  // An empty answer means the current folder, which is then not created.
  if (folder.empty()) folder = ".";
  if (folder != ".") {
    std::error_code ec;  // a folder that cannot be made fails the receive itself
    // The error_code overload keeps a failure from throwing here.
    std::filesystem::create_directories(folder, ec);
  }
  io.out << "\n  Direct IP (press Enter to skip, use auto-discovery): " << std::flush;
  // An empty answer is stored too, clearing an address from an earlier receive.
  settings.senderAddr = io.in.Answer();
  io.out << "\n" << std::flush;
  settings.outputDir = folder;
  bool done = io.receive(settings, code);
  if (!done) waitEnter(io);
  return done;
}

void menuSettings(config::AppSettings& settings, MenuIO& io) {
  io.out << kClearScreen << "\n  === SETTINGS ===\n\n";
  // Three states: "none" is off, any other non-empty value is a custom relay, and an empty value
  // uses auto-discovery.
  if (settings.relayServer == "none") {
    io.out << "  Relay Service: OFF\n";
  } else if (!settings.relayServer.empty()) {
    io.out << base::Format("  Relay Service: ON (custom: %s)\n", settings.relayServer);
  } else {
    io.out << "  Relay Service: ON (DNS SRV auto-discovery)\n";
  }
  io.out << "\n"
         << "  [1] Enable relay (built-in)\n"
         << "  [2] Enable relay (custom address)\n"
         << "  [3] Disable relay\n"
         << "  [Enter] Back\n"
         << "\n  > " << std::flush;
  std::string choice = io.in.Answer();
  if (choice == "1") {
    // Empty relayServer is the built-in setting shown above as auto-discovery.
    settings.relayServer.clear();
    io.out << "  Relay enabled (built-in)\n";
  } else if (choice == "2") {
    io.out << "  Enter relay address (host:port): " << std::flush;
    std::string address = io.in.Answer();
    // An empty address leaves the current relay setting unchanged.
    if (!address.empty()) {
      settings.relayServer = address;
      io.out << base::Format("  Relay set to: %s\n", address);
    }
  } else if (choice == "3") {
    settings.relayServer = "none";
    io.out << "  Relay disabled\n";
  }
  io.out << std::flush;
  // The pause follows every choice, Enter and unknown answers included.
  io.pause();
}

void runMenuLoop(config::AppSettings& settings, MenuIO& io) {
  for (;;) {
    io.out << kClearScreen;
    printBanner(settings, io.out);
    printMenu(io.out);
    io.out << "Please select [1-4]: " << std::flush;
    // Trimming applies only to a line that was read.
    std::optional<std::string> line = io.in.ReadLine();
    // The end of the input leaves the menu as "4" does: there is nobody left
    // to answer it.
    std::string choice = line ? TrimSpace(*line) : "4";
    if (choice == "1") {
      if (menuSendFile(settings, io)) return;
    } else if (choice == "2") {
      if (menuReceiveFile(settings, io)) return;
    } else if (choice == "3") {
      menuSettings(settings, io);
    } else if (choice == "4" || choice == "q" || choice == "Q") {
      io.out << "\nGoodbye!\n" << std::flush;
      return;
    } else {
      io.out << "\nInvalid option, please try again.\n" << std::flush;
      io.pause();
    }
  }
}

}  // namespace quorvale::app
