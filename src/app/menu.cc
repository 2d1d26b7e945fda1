// The text menu on the terminal: standard input and output, the real flows,
// and a thread that ends the process on the first SIGINT or SIGTERM.
#include "app/menu.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/actions.h"

namespace quorvale::app {

namespace {

// Blocks both signals in this thread (and so in every thread started after
// it, the flows' included) and lets one thread take the first that comes.
// The goodbye ends the process at once, whatever the menu or a transfer is
// doing; the system releases the lock and the files.
void StartGoodbyeOnSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    std::fflush(stdout);  // what the menu or a flow printed first
    // Other threads keep running until _Exit: point their output at
    // /dev/null first, so the goodbye is the last line the user sees.
    int terminal = ::dup(STDOUT_FILENO);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (terminal >= 0 && null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    } else {
      terminal = STDOUT_FILENO;
    }
    static const char kGoodbye[] = "\nGoodbye!\n";
    (void)!::write(terminal, kGoodbye, sizeof kGoodbye - 1);
    std::_Exit(0);
  }).detach();
}

}  // namespace

void runInteractiveMenu(config::AppSettings& settings) {
  AnswerReader reader(std::cin);
  StartGoodbyeOnSignal();
  MenuIO io{reader, std::cout, doSend, doReceive,
            [] { std::this_thread::sleep_for(std::chrono::seconds(1)); }};
  runMenuLoop(settings, io);
}

}  // namespace quorvale::app
