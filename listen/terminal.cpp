// The live display's terminal: terminfo for the sequences, termios for keys without Enter.
#include "terminal.h"

#include <curses.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "terminfo.h"

namespace {

constexpr int kDefaultColumns = 80;

struct TerminalState {
  bool looked = false;
  TerminalInfo info;
  const char* up = nullptr;         // cursor up one line
  const char* clearLine = nullptr;  // to the end of the line
  const char* clearScreen = nullptr;
  const char* hideCursor = nullptr;
  const char* showCursor = nullptr;
  const char* plain = nullptr;  // all attributes and colours off
  const char* setColour = nullptr;
  bool keyMode = false;
  termios saved{};
  termios keys{};
  // What is on the screen: how many lines were drawn, or how wide the status line was.
  int drawnLines = 0;
  size_t statusWidth = 0;
  bool headerShown = false;
  bool clearFirst = false;
};
TerminalState Term;

std::string* Out = nullptr;
int AppendChar(int c) {
  Out->push_back(static_cast<char>(c));
  return c;
}
// A terminfo string, its padding resolved, appended to `out`.
void Put(std::string& out, const char* sequence) {
  if (sequence == nullptr) return;
  Out = &out;
  tputs(sequence, 1, AppendChar);
}

// How long the bytes that put the terminal back may wait for it on the way out.
constexpr int kLeavingWaitMs = 200;

// Writes `bytes` and returns how many were written. A terminal whose output is stopped (Ctrl+S)
// holds a write until Ctrl+Q; a signal (a quit, a stop, a resize) ends the wait, so that the
// program sees it at once. `waitMs`: how long to wait for the terminal to take bytes at all; -1:
// until a signal.
size_t WriteAll(std::string_view bytes, int waitMs = -1) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (waitMs >= 0) {
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      if (poll(&out, 1, waitMs) != 1) break;
    }
    ssize_t n = write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// What puts the terminal back as it was (the cursor, the colours, a line end) must reach it on
// every way out, also when its output is stopped (Ctrl+S): it is not waited for without end, the
// output is let go again, and the shell's prompt comes after it as usual.
void WriteOnLeaving(std::string_view bytes) {
  size_t done = WriteAll(bytes, kLeavingWaitMs);
  if (done == bytes.size()) return;
  // Output stopped with Ctrl+S is started again only by a stop and a start of our own: TCOON alone
  // undoes only a TCOOFF.
  tcflow(STDOUT_FILENO, TCOOFF);
  tcflow(STDOUT_FILENO, TCOON);
  WriteAll(bytes.substr(done), kLeavingWaitMs);
}

int ColourNumber(Colour colour) {
  switch (colour) {
    case Colour::kInTune:
      return COLOR_GREEN;
    case Colour::kNear:
      return COLOR_YELLOW;
    case Colour::kOff:
    case Colour::kAlert:
      return COLOR_RED;
    case Colour::kStrobe:
      return COLOR_CYAN;
    case Colour::kNone:
      break;
  }
  return -1;
}

}  // namespace

TerminalInfo SetUpTerminal() {
  if (Term.looked) return Term.info;
  Term.looked = true;
  if (LookUpTerminal(STDOUT_FILENO) != TerminalKind::kUsable) return Term.info;
  Term.up = TerminfoString("cuu1");
  Term.clearLine = TerminfoString("el");
  Term.clearScreen = TerminfoString("clear");
  Term.hideCursor = TerminfoString("civis");
  Term.showCursor = TerminfoString("cnorm");
  Term.plain = TerminfoString("sgr0");
  Term.setColour = TerminfoString("setaf");
  Term.info.inPlace = Term.up != nullptr && Term.clearLine != nullptr;
  const char* noColour = std::getenv("NO_COLOR");
  bool colourWanted = noColour == nullptr || noColour[0] == '\0';
  Term.info.colour = Term.info.inPlace && colourWanted && tigetnum("colors") >= 8 &&
                     Term.setColour != nullptr && Term.plain != nullptr;
  return Term.info;
}

int TerminalWidth() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (Term.looked) {
    int cols = tigetnum("cols");
    if (cols > 0) return cols;
  }
  return kDefaultColumns;
}

bool KeysFromTerminal() {
  // Only in the terminal's foreground: elsewhere (started with "&") changing its settings or
  // reading it would stop the program.
  return isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp();
}

void EnterKeyMode() {
  // The settings are read afresh each time, after a stop too: what the shell set while the
  // program was stopped is what is restored.
  if (!Term.keyMode && KeysFromTerminal() && tcgetattr(STDIN_FILENO, &Term.saved) == 0) {
    Term.keys = Term.saved;
    // Ctrl+C still interrupts (ISIG): the program restores the terminal on its way out.
    Term.keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    Term.keys.c_cc[VMIN] = 1;
    Term.keys.c_cc[VTIME] = 0;
    Term.keyMode = true;
  }
  if (Term.keyMode) tcsetattr(STDIN_FILENO, TCSANOW, &Term.keys);
  if (Term.info.inPlace) {
    std::string out;
    Put(out, Term.hideCursor);
    WriteAll(out);
  }
}

void LeaveKeyMode() {
  if (Term.keyMode) {
    tcsetattr(STDIN_FILENO, TCSANOW, &Term.saved);
    Term.keyMode = false;
  }
  if (Term.info.inPlace) {
    std::string out;
    Put(out, Term.plain);
    Put(out, Term.showCursor);
    WriteOnLeaving(out);
  }
}

void DrawLines(const std::vector<DisplayLine>& rows) {
  std::string out;
  if (Term.clearFirst) {
    Put(out, Term.clearScreen);
    Term.clearFirst = false;
    Term.drawnLines = 0;
  }
  out += '\r';
  for (int i = 1; i < Term.drawnLines; ++i) Put(out, Term.up);
  // Fewer rows than drawn (a strum's rows gone): the lines below are cleared and stay the
  // display's, so that it does not shrink and grow again with every strum.
  size_t rowCount = std::max(rows.size(), static_cast<size_t>(Term.drawnLines));
  static const DisplayLine kCleared;
  for (size_t i = 0; i < rowCount; ++i) {
    if (i > 0) out += '\n';
    const DisplayLine& row = i < rows.size() ? rows[i] : kCleared;
    for (const Span& span : row) {
      bool coloured = Term.info.colour && span.colour != Colour::kNone;
      if (coloured) Put(out, tiparm(Term.setColour, ColourNumber(span.colour)));
      out += span.text;
      if (coloured) Put(out, Term.plain);
    }
    Put(out, Term.clearLine);
  }
  Term.drawnLines = static_cast<int>(rowCount);
  WriteAll(out);
}

void DrawStatus(const std::string& header, const std::string& line) {
  std::string out;
  if (!Term.headerShown) {
    out = header + "\n";
    Term.headerShown = true;
    Term.statusWidth = 0;
  }
  out += '\r' + line;
  // Spaces over what is left of a longer line before.
  if (line.size() < Term.statusWidth) out += std::string(Term.statusWidth - line.size(), ' ');
  Term.statusWidth = line.size();
  WriteAll(out);
}

void StartOver(bool clearScreen) {
  Term.drawnLines = 0;
  Term.headerShown = false;
  Term.statusWidth = 0;
  Term.clearFirst = clearScreen && Term.info.inPlace && Term.clearScreen != nullptr;
}

void EndDisplay() {
  if (Term.drawnLines > 0 || Term.headerShown) WriteOnLeaving("\n");
  StartOver(false);
}

Key ReadKeys() {
  // A terminal is read only in key mode; other input (a pipe, a file) is read to its end.
  if (!Term.keyMode && isatty(STDIN_FILENO)) return Key::kNone;
  for (;;) {
    pollfd ready{STDIN_FILENO, POLLIN, 0};
    if (poll(&ready, 1, 0) != 1) return Key::kNone;
    char typed[64];
    ssize_t n = read(STDIN_FILENO, typed, sizeof typed);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Key::kQuit;
    for (ssize_t i = 0; i < n; ++i) {
      // q, and Ctrl+D as the end of input; Ctrl+C comes as a signal.
      if (typed[i] == 'q' || typed[i] == 'Q' || typed[i] == '\x04') return Key::kQuit;
    }
  }
}
