// guitar-tuner: reference tones for tuning a guitar by ear, one key per tone.
#include "host.h"
#include "tuner.h"

int main() {
  StartSound();
  ToneInterval = DEFAULT_TONE_INTERVAL_MS;
  ShowHelpScreen();
  RunCommandLoop();
  return StopSound(0);
}
