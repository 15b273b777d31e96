// The terminal's own sequences from terminfo, for the tuner's screen clearing and the listener's
// display.
#pragma once

enum class TerminalKind {
  kUsable,    // terminfo knows it; its sequences are there to ask for
  kHardCopy,  // a printing terminal: nothing can be moved or cleared
  kUnknown,   // terminfo does not know it (or there is no terminfo)
};

// Loads the terminfo entry of the terminal on `fd` (TERM names it).
TerminalKind LookUpTerminal(int fd);

// A string capability of the terminal looked up last ("clear", "cuu1"...); null when it has none.
const char* TerminfoString(const char* capability);
