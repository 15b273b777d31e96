// Listening live from the sound input: a display on a terminal, reading lines elsewhere.
#pragma once

#include "options.h"

// Listens until "q", Ctrl+C, SIGTERM or a reader that goes away; the program's exit status.
int RunLive(const ListenOptions& options);
