// Sound files through libsndfile, in any format it writes.
#include "sound_file.h"

#include <algorithm>
#include <cmath>

namespace {

// Writes sample vectors to sound files through libsndfile and reports failures as text. Both
// WriteSoundFile overloads open the file here, write all frames in one call and pass the outcome
// to Close, whose string they return.
SNDFILE* OpenForWriting(const std::string& path, int rate, int channels, int format,
                        std::string* error) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) *error = path + ": " + sf_strerror(nullptr);
  return file;
}

std::string Close(SNDFILE* file, const std::string& path, bool written) {
  // Read before sf_close, which invalidates the handle; a write error also takes precedence over a
  // close error.
  std::string error = written ? "" : path + ": " + sf_strerror(file);
  if (sf_close(file) != 0 && error.empty()) error = path + ": cannot close";
  return error;
}

}  // namespace

std::string WriteSoundFile(const std::string& path, const std::vector<float>& mono, int rate,
                           int format, int channels) {
  std::string error;
  SNDFILE* file = OpenForWriting(path, rate, channels, format, &error);
  if (file == nullptr) return error;
  std::vector<float> frames = mono;
  if (channels == 2) {
    frames.resize(mono.size() * 2);
    for (size_t i = 0; i < mono.size(); ++i) {
      // A sample of 0.5 becomes 0.6 left and 0.4 right, whose mean is 0.5 again.
      frames[i * 2] = mono[i] * 1.2f;
      frames[i * 2 + 1] = mono[i] * 0.8f;
    }
  }
  // sf_writef_float counts frames, not values, so this holds for two channels too.
  auto count = static_cast<sf_count_t>(mono.size());
  return Close(file, path, sf_writef_float(file, frames.data(), count) == count);
}

std::string WriteSoundFile(const std::string& path, const std::vector<int16_t>& mono, int rate) {
  std::string error;
  SNDFILE* file = OpenForWriting(path, rate, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, &error);
  if (file == nullptr) return error;
  auto count = static_cast<sf_count_t>(mono.size());
  return Close(file, path, sf_writef_short(file, mono.data(), count) == count);
}

std::vector<int16_t> ToPcm16(const std::vector<float>& samples) {
  std::vector<int16_t> out(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    // Clamped before narrowing so that loud samples do not wrap: 1.0 gives 32767, and 1.2 gives
    // 39320, clipped to 32767.
    out[i] = static_cast<int16_t>(std::clamp(std::lround(samples[i] * 32767.0), -32768L, 32767L));
  }
  return out;
}
