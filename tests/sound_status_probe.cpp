// A main as the tuner's, linked with the Linux playback, that returns 3: with a tone played out
// and with none, the program's exit status must stay its own.
// Usage: sound_status_probe [tone]
#include <cstring>

#include "host.h"

int main(int argc, char* argv[]) {
  StartSound();
  if (argc > 1 && std::strcmp(argv[1], "tone") == 0) PlayTone(440, 50);
  return StopSound(3);
}
