// guitar-tuner: reference tones for tuning a guitar by ear, one key per tone.
#include "tuner.h"

int main() {
  ToneInterval = DEFAULT_TONE_INTERVAL_MS;
  ShowHelpScreen();
  RunCommandLoop();
  return 0;
}
