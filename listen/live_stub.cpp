// Stands in for live listening until it is built.
#include <cstdio>

#include "live.h"

int RunLive(const ListenOptions&) {
  std::fputs("guitar-listen: live listening is not built yet\n", stderr);
  return 1;
}
