#include "tuner.h"

int main() {
  ToneInterval = DEFAULT_TONE_INTERVAL_MS;
  ShowHelpScreen();
  RunCommandLoop();
  return 0;
}
