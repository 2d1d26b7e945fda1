// The numbered text menu: send, receive, relay settings, exit. The screens
// read their answers from one reader and print to one stream, so tests can
// drive them with strings and stand-ins for the flows.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "app/answer_reader.h"
#include "config/app_settings.h"

namespace quorvale::app {

struct MenuIO {
  AnswerReader& in;
  std::ostream& out;
  // The plain flows; true when the transfer completed.
  std::function<bool(config::AppSettings&, const std::string& path)> send;
  std::function<bool(config::AppSettings&, const std::string& code)> receive;
  // The one-second pause after a wrong answer and after the settings.
  std::function<void()> pause;
};

inline constexpr const char* kClearScreen = "\033[H\033[2J";

// Runs until the user leaves, the input ends or a transfer completes.
void runMenuLoop(config::AppSettings& settings, MenuIO& io);

void printBanner(const config::AppSettings& settings, std::ostream& out);
void printMenu(std::ostream& out);
bool menuSendFile(config::AppSettings& settings, MenuIO& io);
bool menuReceiveFile(config::AppSettings& settings, MenuIO& io);
void menuSettings(config::AppSettings& settings, MenuIO& io);
void waitEnter(MenuIO& io);

}  // namespace quorvale::app
