// Reading a sound file through the pitch engine, as fast as the machine allows.
#pragma once

#include "options.h"

// Writes the readings of options.input to standard output; the program's exit status.
int RunFile(const ListenOptions& options);
