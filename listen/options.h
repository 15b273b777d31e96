// What the user asked guitar-listen for on its command line.
#pragma once

#include <string>

#include "notes.h"

// A strum is read for tunings of this many strings up to MAX_STRUM_STRINGS.
inline constexpr int MIN_STRUM_STRINGS = 2;

struct ListenOptions {
  double a4Hz = DEFAULT_A4_HZ;
  Tuning tuning;       // "standard" unless --tuning
  std::string input;   // --input FILE; empty: listen live
  std::string device;  // --device PCM; empty: ALSA's "default"
  bool strum = false;  // --strum: strum readings only, whatever rings
};

enum class ListenAction { Listen, Help, Version, ListTunings, Error };

struct ParsedListenOptions {
  ListenAction action = ListenAction::Listen;
  ListenOptions options;
  std::string error;  // one line, for ListenAction::Error
};
// getopt_long over the command line; writes nothing.
ParsedListenOptions ParseListenOptions(int argc, char* argv[]);
std::string ListenUsage();
// What the engine is told of strums: the tuning's strings at A4, and the mode. A tuning the
// engine cannot read whole in a strum is read note by note.
StrumSetup StrumSetupFor(const ListenOptions& options);
// "standard      E2 A2 D3 G3 B3 E4" and so on, one tuning a line.
std::string TuningList();
