// Terminfo lookups shared by the tuner and the listener.
#include "terminfo.h"

#include <curses.h>
#include <term.h>

TerminalKind LookUpTerminal(int fd) {
  int status = 0;
  // Passing a status pointer makes setupterm return its error instead of ending the program.
  if (setupterm(nullptr, fd, &status) == OK) return TerminalKind::kUsable;
  return status == 1 ? TerminalKind::kHardCopy : TerminalKind::kUnknown;
}

const char* TerminfoString(const char* capability) {
  char* value = tigetstr(capability);
  // tigetstr gives -1 for a name that is no string capability.
  if (value == nullptr || value == reinterpret_cast<char*>(-1)) return nullptr;
  return value;
}
