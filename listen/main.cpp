// guitar-listen: hears an instrument, live or from a sound file, and names the note and its cents.
#include <signal.h>

#include <cstdio>

#include "file.h"
#include "live.h"
#include "options.h"

#ifndef GUITAR_LISTEN_VERSION
#define GUITAR_LISTEN_VERSION "unknown"
#endif

int main(int argc, char* argv[]) {
  ParsedListenOptions parsed = ParseListenOptions(argc, argv);
  switch (parsed.action) {
    case ListenAction::Error:
      std::fprintf(stderr, "guitar-listen: %s\n%s", parsed.error.c_str(), ListenUsage().c_str());
      return 2;
    case ListenAction::Help:
      std::fputs(ListenUsage().c_str(), stdout);
      return 0;
    case ListenAction::Version:
      std::puts("guitar-listen " GUITAR_LISTEN_VERSION);
      return 0;
    case ListenAction::ListTunings:
      std::fputs(TuningList().c_str(), stdout);
      return 0;
    case ListenAction::Listen:
      break;
  }
  // A reader that goes away (as "| head -1") fails the writes instead of ending the program, which
  // then ends quietly with 0, in both modes.
  signal(SIGPIPE, SIG_IGN);
  if (!parsed.options.input.empty()) return RunFile(parsed.options);
  return RunLive(parsed.options);
}
