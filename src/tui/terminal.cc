#include "tui/terminal.h"

#include <curses.h>
#include <fcntl.h>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/format.h"

namespace quorvale::tui {
namespace {

bool CodesetIsUtf8() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr &&
         (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

// Escape sequences the keypad mode does not describe but terminals send
// in their other cursor-key mode.
void DefineExtraKeys() {
  struct {
    const char* bytes;
    int key;
  } const keys[] = {
      {"\x1b[A", KEY_UP},    {"\x1b[B", KEY_DOWN},  {"\x1b[C", KEY_RIGHT}, {"\x1b[D", KEY_LEFT},
      {"\x1bOA", KEY_UP},    {"\x1bOB", KEY_DOWN},  {"\x1bOC", KEY_RIGHT}, {"\x1bOD", KEY_LEFT},
      {"\x1b[H", KEY_HOME},  {"\x1b[F", KEY_END},   {"\x1bOH", KEY_HOME},  {"\x1bOF", KEY_END},
      {"\x1b[1~", KEY_HOME}, {"\x1b[4~", KEY_END},  {"\x1b[7~", KEY_HOME}, {"\x1b[8~", KEY_END},
      {"\x1b[3~", KEY_DC},   {"\x1bOM", KEY_ENTER},
  };
  for (const auto& k : keys) define_key(k.bytes, k.key);
}

// A capability of the current terminal description without its padding
// marks ("$<5>"); empty when the terminal has none.
std::string Capability(const char* name) {
  const char* value = tigetstr(name);
  if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return "";
  std::string out;
  for (const char* p = value; *p != '\0'; ++p) {
    if (p[0] == '$' && p[1] == '<') {
      const char* end = p + 2;
      while (*end != '\0' && *end != '>') ++end;
      if (*end == '>') {
        p = end;
        continue;
      }
    }
    out += *p;
  }
  return out;
}

// Leaves the alternate screen that starting the library entered (its
// entering is already queued: it is sent, then left at once), and empties
// the capabilities in the library's own copy of the description so that it
// neither enters nor leaves it again.
void DropAlternateScreen(int outputFd) {
  const std::string leaveBytes = Capability("rmcup");
  for (const char* name : {"smcup", "rmcup"}) {
    char* cap = tigetstr(name);
    if (cap != nullptr && cap != reinterpret_cast<char*>(-1)) cap[0] = '\0';
  }
  wnoutrefresh(stdscr);
  doupdate();
  if (!leaveBytes.empty()) {
    [[maybe_unused]] ssize_t n = write(outputFd, leaveBytes.data(), leaveBytes.size());
  }
  clearok(curscr, TRUE);  // the next drawing starts from a cleared screen
}

}  // namespace

struct Terminal::State {
  TerminalOptions options;
  std::string savedLocale;
  bool localeChanged = false;
  FILE* in = nullptr;
  FILE* out = nullptr;
  SCREEN* screen = nullptr;
  int rows = 0;
  int columns = 0;
};

base::Result<std::unique_ptr<Terminal>> Terminal::Open(const TerminalOptions& options) {
  if (isatty(options.inputFd) != 1)
    return base::Fail("the full-screen interface needs a terminal: its input is not one");
  if (isatty(options.outputFd) != 1)
    return base::Fail("the full-screen interface needs a terminal: its output is not one");
  std::unique_ptr<Terminal> terminal(new Terminal());
  terminal->state_ = std::make_unique<State>();
  State& s = *terminal->state_;
  s.options = options;
  if (tcgetattr(options.inputFd, &terminal->savedModes_) != 0)
    return base::Fail(base::ErrnoError("terminal modes", errno));

  // Wide characters need a UTF-8 character type; the C locale has none.
  if (const char* current = setlocale(LC_CTYPE, nullptr)) s.savedLocale = current;
  s.localeChanged = true;
  if (setlocale(LC_CTYPE, "") == nullptr || !CodesetIsUtf8()) setlocale(LC_CTYPE, "C.UTF-8");

  const char* term = getenv("TERM");
  if (term == nullptr || *term == '\0')
    return base::Fail("the full-screen interface needs a terminal type: TERM is not set");
  const int in = fcntl(options.inputFd, F_DUPFD_CLOEXEC, 3);
  const int out = fcntl(options.outputFd, F_DUPFD_CLOEXEC, 3);
  if (in >= 0) s.in = fdopen(in, "r");
  if (out >= 0) s.out = fdopen(out, "w");
  if (s.in == nullptr || s.out == nullptr) {
    const int err = errno;
    if (s.in == nullptr && in >= 0) close(in);
    if (s.out == nullptr && out >= 0) close(out);
    return base::Fail(base::ErrnoError("terminal descriptors", err));
  }
  s.screen = newterm(term, s.out, s.in);
  if (s.screen == nullptr)
    return base::Fail(base::Errorf("the terminal library cannot start on terminal type %q", term));
  if (!options.altScreen) DropAlternateScreen(options.outputFd);
  raw();  // Ctrl+C arrives as a key, not as a signal
  noecho();
  nonl();
  intrflush(stdscr, FALSE);
  keypad(stdscr, TRUE);
  nodelay(stdscr, TRUE);  // the loop waits in poll, never in the library
  set_escdelay(options.escDelayMs);
  curs_set(0);
  if (has_colors()) {
    start_color();
    use_default_colors();
  }
  DefineExtraKeys();
  getmaxyx(stdscr, s.rows, s.columns);
  terminal->UpdateSize();  // the window's size wins over LINES and COLUMNS

  std::string& restore = terminal->restoreBytes_;
  if (options.altScreen) restore += Capability("rmcup");
  restore += Capability("sgr0");
  restore += Capability("cnorm");
  restore += Capability("rmkx");
  return terminal;
}

Terminal::~Terminal() {
  State& s = *state_;
  if (s.screen != nullptr) {
    endwin();
    delscreen(s.screen);
    tcsetattr(s.options.inputFd, TCSANOW, &savedModes_);
  }
  if (s.in != nullptr) fclose(s.in);
  if (s.out != nullptr) fclose(s.out);
  if (s.localeChanged) setlocale(LC_CTYPE, s.savedLocale.empty() ? "C" : s.savedLocale.c_str());
}

int Terminal::inputFd() const { return fileno(state_->in); }
int Terminal::columns() const { return state_->columns; }
int Terminal::rows() const { return state_->rows; }

bool Terminal::UpdateSize() {
  State& s = *state_;
  winsize ws{};
  if (ioctl(s.options.outputFd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0 &&
      (ws.ws_row != s.rows || ws.ws_col != s.columns)) {
    resizeterm(ws.ws_row, ws.ws_col);
  }
  int rows = 0;
  int columns = 0;
  getmaxyx(stdscr, rows, columns);
  if (rows == s.rows && columns == s.columns) return false;
  s.rows = rows;
  s.columns = columns;
  return true;
}

}  // namespace quorvale::tui
