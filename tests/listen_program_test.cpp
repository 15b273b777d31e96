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
  const char* content;  // nullptr: no file at all
  int status;
};

void PrintTo(const BadFileCase& c, std::ostream* out) { *out << c.name; }

class BadFiles : public testing::TestWithParam<BadFileCase> {};

TEST_P(BadFiles, OneLineNamingTheFile) {
  const BadFileCase& c = GetParam();
  TempDir dir;
  std::string path = dir / "take.wav";
  if (c.content) std::ofstream(path) << c.content;
  RunResult run = RunProgram({Program, "--input", path}, "");
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find("guitar-listen: cannot read " + path + ": "), std::string::npos)
      << run.err;
}

INSTANTIATE_TEST_SUITE_P(Input, BadFiles,
                         testing::Values(BadFileCase{"missing", nullptr, 1},
                                         BadFileCase{"empty", "", 1},
                                         BadFileCase{"not_sound", "E2 A2 D3 G3 B3 E4\n", 1},
                                         BadFileCase{"truncated_header", "RIFF\x24\x08", 1}),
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
                    BadOptionCase{"missing_value", {"--input"}, "--input needs a value"},
                    BadOptionCase{"argument", {"take.wav"}, "take.wav"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Program, HelpVersionAndTunings) {
  RunResult help = RunProgram({Program, "--help"}, "");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: guitar-listen", 0), 0u) << help.out;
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
  const int ticksPerQuarter = 480;  // at the default 120 bpm: 960 ticks a second
  auto varlen = [](uint32_t value) {
    std::string bytes(1, static_cast<char>(value & 0x7f));
    while (value >>= 7) bytes.insert(bytes.begin(), static_cast<char>(0x80 | (value & 0x7f)));
    return bytes;
  };
  std::string track;
  track += std::string("\x00\xc0", 2) + static_cast<char>(program);
  track += std::string("\x00\x90", 2) + static_cast<char>(note) + '\x64';
  track += varlen(static_cast<uint32_t>(seconds * 960)) + '\x80' + static_cast<char>(note) + '\x40';
  track += varlen(960) + std::string("\xff\x2f\x00", 3);
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  return std::string("MThd") + be32(6) + std::string("\x00\x00\x00\x01", 4) +
         static_cast<char>(ticksPerQuarter >> 8) + static_cast<char>(ticksPerQuarter & 0xff) +
         "MTrk" + be32(static_cast<uint32_t>(track.size())) + track;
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
  std::ofstream(dir / "note.mid", std::ios::binary) << OneNoteMidi(c.program, c.midi, 2.5);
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
  // heard at slightly different moments then: a looser bound there. Each reading is held to a
  // generous bound (sox's dither differs from run to run; the benchmark measures the worst), the
  // median to the target itself.
  double ratio = std::exp2(c.shiftCents / 1200);
  double start = original.front().seconds;
  std::vector<double> differences;
  for (const Reading& r : shifted) {
    // The render's reading at that moment, interpolated between the two around it.
    double t = r.seconds * ratio;
    auto after = std::lower_bound(original.begin(), original.end(), t,
                                  [](const Reading& x, double s) { return x.seconds < s; });
    if (after == original.begin() || after == original.end()) continue;
    auto before = after - 1;
    // Only where the render's pitch holds still: a sampler's pitch jumps where the sample's loop
    // starts and at the release, and the copy meets those moments elsewhere between readings.
    if (after->seconds - before->seconds > 0.051 ||
        std::fabs(1200 * std::log2(after->hz / before->hz)) > 0.3) {
      continue;
    }
    double w = (t - before->seconds) / (after->seconds - before->seconds);
    double hz = before->hz * std::pow(after->hz / before->hz, w);
    differences.push_back(1200 * std::log2(r.hz / hz));
    EXPECT_NEAR(differences.back(), c.shiftCents, t < start + 0.6 ? 1.0 : 0.5)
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
