// The real guitar-listen over pipes: sound files written here (any rate, stereo, WAV, FLAC, Ogg),
// sampled guitars and basses rendered by fluidsynth and shifted by exact cents with sox, bad files
// and bad command lines.
// Usage: listen_program_tests [gtest flags] path/to/guitar-listen
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "corpus.h"
#include "notes.h"
#include "pluck.h"
#include "process.h"
#include "reading_lines.h"
#include "sound_file.h"

namespace {

namespace fs = std::filesystem;

std::string Program;
const char* SOUND_FONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/guitar-listen-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

struct FileCase {
  const char* name;
  int format;
  int rate;
  int channels;
  int midi;
  const char* tuning;
  const char* stringField;
};

void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

class Files : public testing::TestWithParam<FileCase> {};

TEST_P(Files, ReadingsOfAGeneratedPluck) {
  const FileCase& c = GetParam();
  TempDir dir;
  PluckRecipe recipe;
  recipe.f0Hz = MidiHz(c.midi);
  recipe.sampleRate = c.rate;
  recipe.noteS = 2.0;
  recipe.peakAmplitude = 0.4;
  Pluck pluck = MakePluck(recipe);
  std::string path = dir / "pluck.sound";
  ASSERT_EQ(WriteSoundFile(path, pluck.samples, c.rate, c.format, c.channels), "");
  RunResult run = RunProgram({Program, "--input", path, "--tuning", c.tuning}, "");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::string bad;
  std::vector<Reading> readings = ParseReadings(run.out, &bad);
  EXPECT_EQ(bad, "") << "lines not in the reading format";
  ASSERT_GT(readings.size(), 20u) << run.out;
  EXPECT_GE(readings.front().seconds, pluck.pluckS);
  EXPECT_LE(readings.front().seconds, pluck.pluckS + 0.2);
  for (const Reading& r : readings) {
    EXPECT_EQ(r.note, NoteName(c.midi)) << "at " << r.seconds;
    if (r.seconds > pluck.pluckS + 0.15) {
      EXPECT_LT(std::fabs(r.cents), 0.3) << "at " << r.seconds << " s";
      EXPECT_LT(std::fabs(1200 * std::log2(r.hz / recipe.f0Hz)), 0.3) << "at " << r.seconds;
    }
  }
  EXPECT_NE(run.out.find(c.stringField), std::string::npos) << run.out.substr(0, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Files,
    testing::Values(FileCase{"wav_44100_stereo_A2", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 45,
                             "standard", " string=5:A2"},
                    FileCase{"flac_96000_mono_E1", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 96000, 1, 28,
                             "bass", " string=4:E1"},
                    FileCase{"ogg_48000_stereo_E4", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 48000, 2, 64,
                             "standard", " string=1:E4"},
                    FileCase{"wav_float_22050_D2_drop_d", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 22050, 1,
                             38, "drop-d", " string=6:D2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Program, A4OtherThan440) {
  TempDir dir;
  PluckRecipe recipe;
  recipe.f0Hz = 442.0 * std::exp2(-5.0 / 12);  // E4 at A4 = 442
  recipe.noteS = 1.0;
  std::string path = dir / "e4.wav";
  ASSERT_EQ(
      WriteSoundFile(path, MakePluck(recipe).samples, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16), "");
  RunResult run = RunProgram({Program, "--input", path, "--a4", "442"}, "");
  ASSERT_EQ(run.status, 0) << run.err;
  std::string bad;
  std::vector<Reading> readings = ParseReadings(run.out, &bad);
  ASSERT_GT(readings.size(), 5u);
  for (const Reading& r : readings) {
    EXPECT_EQ(r.note, "E4");
    if (r.seconds > 0.7) {
      EXPECT_LT(std::fabs(r.cents), 0.3) << "at " << r.seconds;
    }
  }
}

TEST(Program, NoReadingsOnBackgroundOnly) {
  TempDir dir;
  PluckRecipe recipe;
  recipe.noiseDb = -40;
  recipe.humDb = -30;
  std::string path = dir / "hum.wav";
  ASSERT_EQ(WriteSoundFile(path, MakeBackground(recipe, 0.15, 3.0), 48000,
                           SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2),
            "");
  RunResult run = RunProgram({Program, "--input", path}, "");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
}

struct BadFileCase {
  const char* name;
  // Writes the file at the path, or nothing (no file at all).
  void (*make)(const std::string& path);
  bool readingsBefore;  // the damage comes after a pluck, whose readings stay
};

void PrintTo(const BadFileCase& c, std::ostream* out) { *out << c.name; }

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Three seconds of an A2 pluck from 0.5 s, written in `format`.
void WritePluck(const std::string& path, int format) {
  PluckRecipe recipe;
  recipe.f0Hz = MidiHz(45);
  recipe.noteS = 2.5;
  recipe.peakAmplitude = 0.4;
  ASSERT_EQ(WriteSoundFile(path, MakePluck(recipe).samples, 48000, format), "");
}

class BadFiles : public testing::TestWithParam<BadFileCase> {};

TEST_P(BadFiles, OneLineNamingTheFile) {
  const BadFileCase& c = GetParam();
  TempDir dir;
  std::string path = dir / "take.wav";
  if (c.make) c.make(path);
  RunResult run = RunProgram({Program, "--input", path}, "");
  EXPECT_EQ(run.status, 1) << run.err;
  std::string bad;
  std::vector<Reading> readings = ParseReadings(run.out, &bad);
  EXPECT_EQ(bad, "");
  if (c.readingsBefore) {
    EXPECT_GT(readings.size(), 5u) << "the readings before the damage are lost";
  } else {
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_EQ(run.err.rfind("guitar-listen: cannot read " + path + ": ", 0), 0u) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Input, BadFiles,
    testing::Values(
        BadFileCase{"missing", nullptr, false},
        BadFileCase{"empty", [](const std::string& path) { WriteBytes(path, ""); }, false},
        BadFileCase{"not_sound",
                    [](const std::string& path) { WriteBytes(path, "E2 A2 D3 G3 B3 E4\n"); },
                    false},
        BadFileCase{"truncated_header",
                    [](const std::string& path) { WriteBytes(path, "RIFF\x24\x08"); }, false},
        // Taken for an MP3 by its tag: libsndfile's MP3 decoder has things of its own to say,
        // and they are not for standard error.
        BadFileCase{"not_sound_but_an_mp3_tag",
                    [](const std::string& path) {
                      WriteBytes(path,
                                 std::string("ID3\x03\0\0\0\0\0\0", 10) + std::string(5000, '\0'));
                    },
                    false},
        // Damaged after the pluck has sounded for a while: an error, and the readings before it
        // stay (the Ogg decoder, lost at the damage, gives none at all).
        BadFileCase{"ogg_with_bytes_flipped",
                    [](const std::string& path) {
                      WritePluck(path, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
                      std::string bytes = ReadBytes(path);
                      for (size_t i = bytes.size() * 2 / 3; i < bytes.size() * 2 / 3 + 200; ++i) {
                        bytes[i] = static_cast<char>(~bytes[i]);
                      }
                      WriteBytes(path, bytes);
                    },
                    false},
        // An MP3 says its length in its first frame: cut short, it is told as a FLAC is.
        BadFileCase{"mp3_cut_short",
                    [](const std::string& path) {
                      WritePluck(path, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
                      std::string bytes = ReadBytes(path);
                      WriteBytes(path, bytes.substr(0, bytes.size() / 2));
                    },
                    true},
        BadFileCase{"flac_cut_short",
                    [](const std::string& path) {
                      WritePluck(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
                      std::string bytes = ReadBytes(path);
                      WriteBytes(path, bytes.substr(0, bytes.size() / 2));
                    },
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// Most MP3s say their length in a header of their first frame; where it is missing, libsndfile
// guesses it from the file's size, and the whole file ends a little short of the guess. That is
// no damage.
TEST(Program, Mp3WithoutItsLengthHeader) {
  TempDir dir;
  std::string path = dir / "take.mp3";
  WritePluck(path, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
  std::string bytes = ReadBytes(path);
  // The header is a frame of its own, first: MPEG-1 layer III, whose frames are 144 bytes times
  // the bit rate over the sample rate.
  ASSERT_GE(bytes.size(), 4000u);
  ASSERT_EQ(bytes.substr(0, 2), "\xff\xfb") << "not the MPEG-1 layer III frame expected";
  ASSERT_NE(bytes.find("Xing"), std::string::npos) << "libsndfile wrote no length header";
  const int kbps[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  unsigned char third = static_cast<unsigned char>(bytes[2]);
  ASSERT_EQ(third >> 2 & 3, 1) << "not 48 kHz";
  ASSERT_LT(third >> 4, 15);
  size_t frameBytes = 144 * kbps[third >> 4] * 1000 / 48000 + (third >> 1 & 1);
  WriteBytes(path, bytes.substr(frameBytes));
  RunResult run = RunProgram({Program, "--input", path}, "");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::vector<Reading> readings = ParseReadings(run.out);
  EXPECT_GT(readings.size(), 20u) << run.out;
  for (const Reading& r : readings) EXPECT_EQ(r.note, "A2") << "at " << r.seconds;
}

struct BadSampleCase {
  const char* name;
  float value;
};

void PrintTo(const BadSampleCase& c, std::ostream* out) { *out << c.name; }

class BadSamples : public testing::TestWithParam<BadSampleCase> {};

// A float WAV with a short run of samples that are not numbers, as a faulty export leaves: said
// once, read as silence, and the note that rings on is read again after them.
TEST_P(BadSamples, ReadAsSilenceAndSaidOnce) {
  const BadSampleCase& c = GetParam();
  TempDir dir;
  PluckRecipe recipe;
  recipe.f0Hz = MidiHz(45);
  recipe.noteS = 3.0;
  recipe.peakAmplitude = 0.4;
  Pluck pluck = MakePluck(recipe);
  // 5 ms of them at 1.0 s, and 1 ms more at 1.3 s.
  for (size_t i = 48000; i < 48000 + 240; ++i) pluck.samples[i] = c.value;
  for (size_t i = 62400; i < 62400 + 48; ++i) pluck.samples[i] = c.value;
  std::string path = dir / "glitch.wav";
  ASSERT_EQ(WriteSoundFile(path, pluck.samples), "");
  RunResult run = RunProgram({Program, "--input", path}, "");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find("not numbers"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("from 1.000 s"), std::string::npos) << "where they begin: " << run.err;
  size_t after = 0;
  for (const Reading& r : ParseReadings(run.out)) {
    EXPECT_EQ(r.note, "A2") << "at " << r.seconds << " s";
    after += r.seconds > 1.5;
  }
  // The note rings on for 2 s after the glitch: readings every 50 ms while it sounds clearly.
  EXPECT_GE(after, 20u) << "the readings did not come back after the glitch\n" << run.out;
}

INSTANTIATE_TEST_SUITE_P(Input, BadSamples,
                         testing::Values(BadSampleCase{"nan", NAN},
                                         BadSampleCase{"infinity", INFINITY},
                                         BadSampleCase{"minus_infinity", -INFINITY}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the readings go, and what becomes of the program when they cannot go there.
struct OutputCase {
  const char* name;
  Output output;
  bool readOneLine;  // reads the first line and goes away, as "| head -1"
  int status;
  const char* error;  // on standard error; empty: nothing
};

void PrintTo(const OutputCase& c, std::ostream* out) { *out << c.name; }

class Outputs : public testing::TestWithParam<OutputCase> {};

TEST_P(Outputs, ExitStatusAndMessage) {
  const OutputCase& c = GetParam();
  TempDir dir;
  // 150 s of a steady A2 at 8 kHz: about 3000 lines, more than a pipe holds.
  std::vector<float> tone(8000 * 150);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(2 * M_PI * 110 * i / 8000.0);
  std::string path = dir / "long.wav";
  ASSERT_EQ(WriteSoundFile(path, tone, 8000, SF_FORMAT_WAV | SF_FORMAT_PCM_16), "");
  Child program = Spawn({Program, "--input", path}, c.output);
  if (c.readOneLine) {
    std::string first;
    char ch;
    while (read(program.output, &ch, 1) == 1 && ch != '\n') first += ch;
    EXPECT_EQ(ParseReadings(first).size(), 1u) << first;
    close(program.output);
    program.output = -1;
  }
  RunResult run = Communicate(program, "", std::chrono::seconds(60));
  EXPECT_EQ(run.status, c.status) << "-1: ended by a signal\n" << run.err;
  if (*c.error == '\0') {
    EXPECT_EQ(run.err, "");
  } else {
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    File, Outputs,
    testing::Values(OutputCase{"reader_goes_away", Output::kCapture, true, 0, ""},
                    OutputCase{"full_disk", Output::kFull, false, 1,
                               "cannot write the readings: No space left on device"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Program, AFolderIsNoSoundFile) {
  TempDir dir;
  RunResult run = RunProgram({Program, "--input", dir / ""}, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

struct BadOptionCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* message;
};

void PrintTo(const BadOptionCase& c, std::ostream* out) { *out << c.name; }

class BadOptions : public testing::TestWithParam<BadOptionCase> {};

TEST_P(BadOptions, OneLineAndUsageOnStandardError) {
  const BadOptionCase& c = GetParam();
  std::vector<std::string> command = {Program};
  command.insert(command.end(), c.arguments.begin(), c.arguments.end());
  RunResult run = RunProgram(command, "");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  std::string first = run.err.substr(0, run.err.find('\n'));
  EXPECT_EQ(first.rfind("guitar-listen: ", 0), 0u) << run.err;
  EXPECT_NE(first.find(c.message), std::string::npos) << first;
  EXPECT_NE(run.err.find("\nUsage: guitar-listen"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, BadOptions,
    testing::Values(BadOptionCase{"unknown", {"--loud"}, "--loud"},
                    BadOptionCase{"a4_out_of_range", {"--a4", "500"}, "400 to 480"},
                    BadOptionCase{"a4_not_a_number", {"--a4", "A"}, "\"A\""},
                    BadOptionCase{"tuning", {"--tuning", "banjo"}, "banjo"},
                    BadOptionCase{"tuning_bad_note", {"--tuning", "D2, A2,D3"}, "\" A2\""},
                    BadOptionCase{"tuning_out_of_range", {"--tuning", "G9"}, "outside B0 to E6"},
                    BadOptionCase{"help_with_value", {"--help=x"}, "--help takes no value"},
                    BadOptionCase{"missing_value", {"--input"}, "--input needs a value"},
                    BadOptionCase{"argument", {"take.wav"}, "take.wav"},
                    BadOptionCase{"strum_nine_strings",
                                  {"--strum", "--tuning", "B0,E1,A1,D2,G2,C3,F3,A3,D4"},
                                  "--strum reads tunings of 2 to 8 strings"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Program, HelpVersionAndTunings) {
  RunResult help = RunProgram({Program, "--help"}, "");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: guitar-listen", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("\n  -s, --strum "), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");
  RunResult version = RunProgram({Program, "--version"}, "");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("guitar-listen ", 0), 0u) << version.out;
  RunResult list = RunProgram({Program, "--list-tunings"}, "");
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 12) << list.out;
  EXPECT_NE(list.out.find("bass5         B0 E1 A1 D2 G2\n"), std::string::npos) << list.out;
}

// A one-note standard MIDI file: program, note on, note off after `seconds`.
std::string OneNoteMidi(int program, int note, double seconds) {
  return MidiFile({{0.0, std::string("\xc0", 1) + static_cast<char>(program)},
                   {0.0, std::string("\x90", 1) + static_cast<char>(note) + '\x64'},
                   {seconds, std::string("\x80", 1) + static_cast<char>(note) + '\x40'}},
                  seconds + 1.0);
}

bool HaveRenderTools() {
  return fs::exists(SOUND_FONT) && system("command -v fluidsynth >/dev/null") == 0 &&
         system("command -v sox >/dev/null") == 0;
}

struct RenderCase {
  const char* name;
  int program;  // General MIDI, from 0
  int midi;
  double shiftCents;
};

void PrintTo(const RenderCase& c, std::ostream* out) { *out << c.name; }

class Renders : public testing::TestWithParam<RenderCase> {};

// The shifted copy's readings differ from the render's by the shift; every reading names the
// note played (or, for the shifted copy, the note the shift leads to).
TEST_P(Renders, ShiftBySoxIsReadExactly) {
  if (!HaveRenderTools()) GTEST_SKIP() << "needs fluidsynth, fluid-soundfont-gm and sox";
  const RenderCase& c = GetParam();
  TempDir dir;
  constexpr double RELEASE_S = 2.5;
  std::ofstream(dir / "note.mid", std::ios::binary) << OneNoteMidi(c.program, c.midi, RELEASE_S);
  // No chorus: it would detune copies of the note. No reverb: its tail is not the string.
  RunResult render = RunProgram({"fluidsynth", "-ni", "-C", "0", "-R", "0", "-r", "48000", "-F",
                                 dir / "render.wav", SOUND_FONT, dir / "note.mid"},
                                "");
  ASSERT_EQ(render.status, 0) << render.err;
  char shift[32];
  std::snprintf(shift, sizeof shift, "%.1fc", c.shiftCents);
  RunResult sox = RunProgram(
      {"sox", dir / "render.wav", dir / "shifted.wav", "speed", shift, "rate", "-v", "48000"}, "");
  ASSERT_EQ(sox.status, 0) << sox.err;

  std::string bad;
  RunResult a = RunProgram({Program, "--input", dir / "render.wav"}, "");
  RunResult b = RunProgram({Program, "--input", dir / "shifted.wav"}, "");
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  std::vector<Reading> original = ParseReadings(a.out, &bad);
  std::vector<Reading> shifted = ParseReadings(b.out, &bad);
  EXPECT_EQ(bad, "");
  ASSERT_GT(original.size(), 10u) << a.out;
  ASSERT_GT(shifted.size(), 10u) << b.out;
  int shiftedMidi = NearestNoteOf(MidiHz(c.midi) * std::exp2(c.shiftCents / 1200), 440).midi;
  for (const Reading& r : original)
    EXPECT_EQ(r.note, NoteName(c.midi)) << "render at " << r.seconds;
  for (const Reading& r : shifted) {
    EXPECT_EQ(r.note, NoteName(shiftedMidi)) << "shifted copy at " << r.seconds;
  }
  // The copy is faster by the same ratio: a moment t of the render is t / ratio in the copy.
  // A sampled string's pitch moves by some cents in its first half second, and the two are
  // heard at slightly different moments then: a looser bound there, and in the release's tail,
  // where the note sinks to the level of sox's dither. Each reading is held to a generous bound
  // (the dither differs from run to run; the benchmark measures the worst), the median to the
  // target itself.
  double ratio = std::exp2(c.shiftCents / 1200);
  double start = original.front().seconds;
  std::vector<double> differences;
  // Whether the pitch holds still or moves steadily in the readings around `after` (the four
  // from two before it): a sampler's pitch jumps where the sample's loop starts and at the
  // release, the readings follow it within a tenth of a second, and the copy meets those moments
  // elsewhere between readings.
  auto steadyAround = [](const std::vector<Reading>& readings, auto after) {
    if (after - readings.begin() < 2 || readings.end() - after < 2) return false;
    double lastStep = 0.0;
    for (auto r = after - 2; r != after + 1; ++r) {
      double step = 1200 * std::log2((r + 1)->hz / r->hz);
      if ((r + 1)->seconds - r->seconds >= 0.051 || std::fabs(step) > 1.0 ||
          (r != after - 2 && std::fabs(step - lastStep) > 0.3))
        return false;
      lastStep = step;
    }
    return true;
  };
  for (auto copy = shifted.begin(); copy != shifted.end(); ++copy) {
    const Reading& r = *copy;
    // The render's reading at that moment, interpolated between the two around it.
    double t = r.seconds * ratio;
    auto after = std::lower_bound(original.begin(), original.end(), t,
                                  [](const Reading& x, double s) { return x.seconds < s; });
    if (after == original.begin() || after == original.end()) continue;
    auto before = after - 1;
    // Only where both tell the pitch at that moment: the render's two readings around t, and
    // the copy's own around its reading.
    if (!steadyAround(original, after) || !steadyAround(shifted, copy)) continue;
    double w = (t - before->seconds) / (after->seconds - before->seconds);
    double hz = before->hz * std::pow(after->hz / before->hz, w);
    differences.push_back(1200 * std::log2(r.hz / hz));
    EXPECT_NEAR(differences.back(), c.shiftCents, t < start + 0.6 || t > RELEASE_S ? 1.0 : 0.5)
        << "copy at " << r.seconds << " s (" << r.hz << " Hz) against the render at " << t << " s ("
        << hz << " Hz)";
  }
  ASSERT_GT(differences.size(), 10u);
  std::sort(differences.begin(), differences.end());
  EXPECT_NEAR(differences[differences.size() / 2], c.shiftCents, 0.2) << "median difference";
}

INSTANTIATE_TEST_SUITE_P(FluidSynth, Renders,
                         testing::Values(RenderCase{"nylon_guitar_E2", 24, 40, 7.3},
                                         RenderCase{"steel_guitar_E2", 25, 40, -12.6},
                                         RenderCase{"steel_guitar_G3", 25, 55, 3.1},
                                         RenderCase{"jazz_guitar_A2", 26, 45, 7.3},
                                         RenderCase{"clean_guitar_E4", 27, 64, -4.4},
                                         RenderCase{"acoustic_bass_E1", 32, 28, 7.3},
                                         RenderCase{"finger_bass_A1", 33, 33, -9.8},
                                         RenderCase{"pick_bass_B0", 34, 23, 5.5},
                                         RenderCase{"pick_bass_D2", 34, 38, 14.2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s [gtest flags] path/to/guitar-listen\n", argv[0]);
    return 2;
  }
  Program = fs::absolute(argv[1]).string();
  return RUN_ALL_TESTS();
}
