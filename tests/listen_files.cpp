// Reading lines parsed back, sound files written and read.
#include "listen_files.h"

#include <sndfile.h>

#include <cmath>
#include <regex>
#include <sstream>

std::vector<ListenReading> ParseReadingLines(const std::string& out, std::string* bad) {
  // Built once and kept for later calls; the optional last group lets extra fields such as "
  // string=6:E2" follow the cents, and they are dropped.
  static const std::regex line(
      R"((\d+\.\d{3}) ([A-G]#?-?\d+) (\d+\.\d{3}) ([+-]\d+\.\d{2})( .*)?)");
  std::vector<ListenReading> readings;
  std::istringstream in(out);
  std::string text;
  while (std::getline(in, text)) {
    std::smatch m;
    // The whole line must match, so a reading with text before it or a cents value without its
    // sign counts as bad.
    if (!std::regex_match(text, m, line)) {
      if (bad) *bad += text + "\n";
      continue;
    }
    readings.push_back({std::stod(m[1]), m[2], std::stod(m[3]), std::stod(m[4])});
  }
  return readings;
}

bool WriteWav16(const std::string& path, const std::vector<float>& samples, int rate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) return false;
  std::vector<short> pcm(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    double v = std::round(samples[i] * 32768.0);
    // Full scale does not fit on the positive side: 1.0 gives 32768 and is held at 32767, while
    // -1.0 gives -32768 and fits.
    pcm[i] = static_cast<short>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
  }
  bool ok = sf_write_short(file, pcm.data(), static_cast<sf_count_t>(pcm.size())) ==
            static_cast<sf_count_t>(pcm.size());
  // The close comes first in the condition so that the file is released even after a short write.
  return sf_close(file) == 0 && ok;
}

std::vector<float> ReadMono(const std::string& path, int* rate) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return {};
  std::vector<float> frames(static_cast<size_t>(info.frames) * info.channels);
  sf_count_t got = sf_readf_float(file, frames.data(), info.frames);
  sf_close(file);
  // Sized by the frames really read, so a file that ends early gives fewer samples, not trailing
  // zeros.
  std::vector<float> mono(static_cast<size_t>(got), 0.0f);
  for (size_t i = 0; i < mono.size(); ++i) {
    double sum = 0.0;
    for (int c = 0; c < info.channels; ++c) sum += frames[i * info.channels + c];
    mono[i] = static_cast<float>(sum / info.channels);
  }
  // Set only once the file has opened; on failure the caller's value stays as it was.
  if (rate) *rate = info.samplerate;
  return mono;
}
