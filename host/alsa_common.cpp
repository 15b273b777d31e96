// The clock and the ALSA setting that the Linux playback and capture share.
#include "alsa_common.h"

#include <alsa/asoundlib.h>
#include <time.h>

#include <mutex>

namespace {
void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}
}  // namespace

int64_t NowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * kNsPerSecond + now.tv_nsec;
}

void KeepAlsaQuiet() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(IgnoreAlsaError); });
}
