// What the user asked guitar-listen for on its command line.
#pragma once

#include <string>

#include "notes.h"

struct ListenOptions {
  double a4Hz = DEFAULT_A4_HZ;
  Tuning tuning;       // "standard" unless --tuning
  std::string input;   // --input FILE; empty: listen live
  std::string device;  // --device PCM; empty: ALSA's "default"
};
