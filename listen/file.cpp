// File mode: libsndfile decodes the file, its channels are mixed to mono, and the engine gets it in
// the same small blocks that live listening gives it.
#include "file.h"

#include <sndfile.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "pitch.h"

namespace {
constexpr int FILE_BLOCK_FRAMES = 480;
}

int RunFile(const ListenOptions& options) {
  SF_INFO info{};
  SNDFILE* file = sf_open(options.input.c_str(), SFM_READ, &info);
  if (!file) {
    std::fprintf(stderr, "guitar-listen: cannot read %s: %s\n", options.input.c_str(),
                 sf_strerror(nullptr));
    return 1;
  }
  if (info.samplerate < 8000 || info.samplerate > 192000 || info.channels < 1) {
    std::fprintf(stderr,
                 "guitar-listen: cannot read %s: sample rate %d Hz is outside 8 to 192 kHz\n",
                 options.input.c_str(), info.samplerate);
    sf_close(file);
    return 1;
  }
  PitchEnginePtr engine = MakePitchEngine(info.samplerate);
  std::vector<float> interleaved(static_cast<size_t>(FILE_BLOCK_FRAMES) * info.channels);
  std::vector<float> mono(FILE_BLOCK_FRAMES);
  std::vector<PitchReading> readings;
  readings.reserve(16);
  while (true) {
    sf_count_t frames = sf_readf_float(file, interleaved.data(), FILE_BLOCK_FRAMES);
    if (frames <= 0) break;
    for (sf_count_t i = 0; i < frames; ++i) {
      float sum = 0.0f;
      for (int c = 0; c < info.channels; ++c) sum += interleaved[i * info.channels + c];
      mono[i] = sum / info.channels;
    }
    readings.clear();
    FeedPitchEngine(*engine, std::span<const float>(mono.data(), frames), readings);
    for (const PitchReading& reading : readings) {
      std::string line = ReadingLine(reading, options.a4Hz, options.tuning);
      std::fputs(line.c_str(), stdout);
      std::fputc('\n', stdout);
    }
  }
  int error = sf_error(file);
  if (error != SF_ERR_NO_ERROR) {
    std::fprintf(stderr, "guitar-listen: cannot read %s: %s\n", options.input.c_str(),
                 sf_error_number(error));
    sf_close(file);
    return 1;
  }
  sf_close(file);
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "guitar-listen: cannot write the readings: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
