// File mode: libsndfile decodes the file, its channels are mixed to mono, and the engine gets it in
// the same small blocks that live listening gives it.
#include "file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "pitch.h"
#include "samples.h"

namespace {

constexpr int FILE_BLOCK_FRAMES = 480;

// libsndfile's MP3 decoder (mpg123) writes notes of its own to standard error ("Illegal
// Audio-MPEG-Header", "Trying to resync"), even on a file that is no MP3 at all; the program says
// what is wrong in one line of its own. Standard error goes to /dev/null while libsndfile opens a
// file, and while it decodes an MP3 (the other decoders keep their notes in libsndfile's log, and
// the six system calls around every block cost a tenth of the program's time on a WAV).
class DecoderQuiet {
 public:
  DecoderQuiet() {
    std::fflush(stderr);
    saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) dup2(null, STDERR_FILENO);
    if (null >= 0) close(null);
  }
  ~DecoderQuiet() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  DecoderQuiet(const DecoderQuiet&) = delete;
  DecoderQuiet& operator=(const DecoderQuiet&) = delete;

 private:
  int saved_ = -1;
};

// What libsndfile's decoders logged, when it says that the file is damaged: a hole
// in an Ogg stream, a FLAC frame lost, an end without its end-of-stream mark. Decoders skip such
// places without an error; their log is the only place that tells. Empty when it found none.
std::string DamageLogged(SNDFILE* file) {
  std::vector<char> log(16384, '\0');
  sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size() - 1));
  std::string text(log.data());
  // Some of it is found while the file is opened (its length is looked for at its end), some
  // while it is decoded.
  size_t at = 0;
  while (at < text.size()) {
    size_t next = text.find('\n', at);
    std::string line = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
    for (const char* sign : {"ERROR", "hole", "Corrupted", "unexpectedly"}) {
      if (line.find(sign) != std::string::npos) return line;
    }
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return "";
}

// Whether an MP3's length is written in it: in a Xing, Info or VBRI header in its first frame.
// Without one, libsndfile guesses the length from the file's size, tags and the last frame's
// slack included, and a whole file ends short of that guess.
bool Mp3LengthStated(const char* path) {
  if (std::strcmp(path, "-") == 0) return false;
  std::FILE* file = std::fopen(path, "rb");
  if (!file) return false;
  std::vector<unsigned char> head(65536);
  size_t size = std::fread(head.data(), 1, head.size(), file);
  std::fclose(file);
  size_t at = 0;
  // An ID3v2 tag first: ten bytes, the rest's size in four 7-bit bytes, maybe a footer.
  if (size >= 10 && head[0] == 'I' && head[1] == 'D' && head[2] == '3') {
    at = 10 + ((head[6] & 0x7fu) << 21 | (head[7] & 0x7fu) << 14 | (head[8] & 0x7fu) << 7 |
               (head[9] & 0x7fu));
    if (head[5] & 0x10) at += 10;
  }
  for (size_t end = std::min(size, at + 4096); at + 4 <= end; ++at) {
    if (head[at] == 0xff && (head[at + 1] & 0xe0) == 0xe0) break;
  }
  if (at + 4 > size) return false;
  bool mpeg1 = (head[at + 1] >> 3 & 3) == 3;
  bool mono = (head[at + 3] >> 6) == 3;
  bool crc = (head[at + 1] & 1) == 0;
  // The Xing or Info header follows the frame's side information; VBRI has a place of its own.
  size_t xing = at + 4 + (crc ? 2 : 0) + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
  auto says = [&](size_t from, const char* mark) {
    return from + 4 <= size && std::memcmp(&head[from], mark, 4) == 0;
  };
  return says(xing, "Xing") || says(xing, "Info") || says(at + 36, "VBRI");
}

// A reader that went away (as "| head -1") ends the program quietly, as in live mode.
enum class Written { kOk, kReaderGone, kFailed };

Written WriteLine(const std::string& line) {
  if (std::fputs(line.c_str(), stdout) != EOF && std::fputc('\n', stdout) != EOF) {
    return Written::kOk;
  }
  return errno == EPIPE ? Written::kReaderGone : Written::kFailed;
}

}  // namespace

int RunFile(const ListenOptions& options) {
  const char* path = options.input.c_str();
  SF_INFO info{};
  SNDFILE* file;
  {
    DecoderQuiet quiet;
    // libsndfile reads "-" as standard input.
    file = sf_open(path, SFM_READ, &info);
  }
  if (!file) {
    std::fprintf(stderr, "guitar-listen: cannot read %s: %s\n", path, sf_strerror(nullptr));
    return 1;
  }
  if (info.samplerate < 8000 || info.samplerate > 192000 || info.channels < 1) {
    std::fprintf(stderr,
                 "guitar-listen: cannot read %s: sample rate %d Hz is outside 8 to 192 kHz\n", path,
                 info.samplerate);
    sf_close(file);
    return 1;
  }
  PitchEnginePtr engine = MakePitchEngine(info.samplerate, StrumSetupFor(options));
  std::vector<float> interleaved(static_cast<size_t>(FILE_BLOCK_FRAMES) * info.channels);
  std::vector<float> mono(FILE_BLOCK_FRAMES);
  std::vector<PitchReading> readings;
  readings.reserve(16);
  sf_count_t framesRead = 0;
  bool mp3 = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG;
  bool badSamplesTold = false;
  Written written = Written::kOk;
  while (written == Written::kOk) {
    sf_count_t frames;
    {
      std::optional<DecoderQuiet> quiet;
      if (mp3) quiet.emplace();
      frames = sf_readf_float(file, interleaved.data(), FILE_BLOCK_FRAMES);
    }
    if (frames <= 0) break;
    if (info.channels == 1) {
      std::copy(interleaved.begin(), interleaved.begin() + frames, mono.begin());
    } else {
      for (sf_count_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (int c = 0; c < info.channels; ++c) sum += interleaved[i * info.channels + c];
        mono[i] = sum / info.channels;
      }
    }
    std::span<float> block(mono.data(), static_cast<size_t>(frames));
    if (SilenceNonFinite(block) > 0 && !badSamplesTold) {
      badSamplesTold = true;
      std::fprintf(stderr,
                   "guitar-listen: %s: samples that are not numbers (NaN or infinite) from %.3f s "
                   "on, read as silence\n",
                   path, double(framesRead) / info.samplerate);
    }
    framesRead += frames;
    readings.clear();
    FeedPitchEngine(*engine, block, readings);
    for (const PitchReading& reading : readings) {
      written = WriteLine(ReadingLine(reading, options.a4Hz, options.tuning));
      if (written != Written::kOk) break;
    }
  }
  if (written == Written::kOk && std::fflush(stdout) != 0) {
    written = errno == EPIPE ? Written::kReaderGone : Written::kFailed;
  }
  if (written == Written::kFailed) {
    std::fprintf(stderr, "guitar-listen: cannot write the readings: %s\n", std::strerror(errno));
    sf_close(file);
    return 1;
  }
  if (written == Written::kReaderGone) {
    sf_close(file);
    return 0;
  }
  // A decoding error, or a file that ends before its length: an error, once the readings of what
  // could be read are written.
  int error = sf_error(file);
  std::string damage = DamageLogged(file);
  sf_close(file);
  if (error != SF_ERR_NO_ERROR) {
    std::fprintf(stderr, "guitar-listen: cannot read %s: %s\n", path, sf_error_number(error));
    return 1;
  }
  bool lengthKnown = info.frames != SF_COUNT_MAX && (!mp3 || Mp3LengthStated(path));
  if (lengthKnown && framesRead < info.frames) {
    std::fprintf(stderr,
                 "guitar-listen: cannot read %s: damaged or cut short: it ends after %.3f s of its "
                 "%.3f s\n",
                 path, double(framesRead) / info.samplerate, double(info.frames) / info.samplerate);
    return 1;
  }
  if (!damage.empty()) {
    std::fprintf(stderr, "guitar-listen: cannot read %s: damaged (%s)\n", path, damage.c_str());
    return 1;
  }
  return 0;
}
