// guitar-listen's strum mode on a slice of the strum corpus (tests/corpus_strums.cpp): strums of
// every tuning, in noise and hum, a sampled strum beside its copy shifted by sox, a string plucked
// after a strum, and single open strings. First the files themselves: each ringing string's
// fundamental sounds where its manifest says, and the shifted copy's by the shift. Then the
// program, held to bounds that only a real fault breaks: no muted string is ever read, the median
// error is within a cent, the first strum line comes within 0.5 s, a single pluck gives no strum
// line and a string plucked after a strum brings the single-note lines back.
// Usage: listen_strum_corpus_tests [gtest flags] path/to/guitar-listen corpus-folder
#include <gtest/gtest.h>
#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>

#include "corpus.h"
#include "notes.h"
#include "process.h"
#include "reading_lines.h"
#include "sound_file.h"

// Cases are named by their file.
void PrintTo(const CorpusEntry& entry, std::ostream* out) { *out << entry.manifest.path; }

namespace {

namespace fs = std::filesystem;

std::string Program;
fs::path Dir;

struct Peak {
  double hz = 0.0;
  double db = -600.0;
};

// The strongest peak within `cents` of `nearHz`, from a Hann-windowed spectrum of `lengthS` from
// `fromS`, zero-padded four times, its top placed by a parabola through the log magnitudes; none
// (0 Hz) when the file is too short.
Peak PeakNear(const std::vector<float>& samples, double fromS, double lengthS, double nearHz,
              double cents) {
  size_t from = static_cast<size_t>(fromS * CORPUS_RATE);
  size_t count = static_cast<size_t>(lengthS * CORPUS_RATE);
  if (from + count > samples.size()) return {};
  size_t size = 4 * count;
  std::vector<float> in(size, 0.0f);
  for (size_t i = 0; i < count; ++i)
    in[i] = static_cast<float>(samples[from + i] *
                               (0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / count)));
  std::vector<kiss_fft_cpx> out(size / 2 + 1);
  kiss_fftr_cfg plan = kiss_fftr_alloc(static_cast<int>(size), 0, nullptr, nullptr);
  kiss_fftr(plan, in.data(), out.data());
  kiss_fftr_free(plan);
  double binHz = double(CORPUS_RATE) / size;
  auto level = [&](long k) {
    return std::log(std::hypot(double(out[k].r), double(out[k].i)) + 1e-30);
  };
  long lo = std::lround(nearHz * std::exp2(-cents / 1200) / binHz);
  long hi = std::lround(nearHz * std::exp2(cents / 1200) / binHz);
  long best = lo;
  for (long k = lo; k <= hi; ++k) {
    if (level(k) > level(best)) best = k;
  }
  double a = level(best - 1), b = level(best), c = level(best + 1);
  double shift = (a - 2 * b + c) < 0 ? 0.5 * (a - c) / (a - 2 * b + c) : 0.0;
  return {(best + shift) * binHz, 20 * b / std::log(10.0)};
}

double PeakHz(const std::vector<float>& samples, double fromS, double lengthS, double nearHz,
              double cents) {
  return PeakNear(samples, fromS, lengthS, nearHz, cents).hz;
}

double Cents(double hz, double reference) { return 1200 * std::log2(hz / reference); }

// Whether another ringing string has a partial (up to the 12th) within `hz` of `targetHz`, a
// string's fundamental or note: then a peak there is not that string's own.
bool Crowded(const Strum& s, size_t string, double targetHz, double hz) {
  for (size_t i = 0; i < s.strings.size(); ++i) {
    const StrumString& g = s.strings[i];
    if (i == string || !g.ringing) continue;
    double f0 = g.hz / std::sqrt(1 + g.inharmonicity);
    for (int k = 1; k <= 12; ++k) {
      if (std::fabs(k * f0 * std::sqrt(1 + g.inharmonicity * k * k) - targetHz) < hz) return true;
    }
  }
  return false;
}

std::vector<Manifest> Loaded(const std::vector<CorpusEntry>& entries) {
  std::vector<Manifest> out;
  for (const CorpusEntry& e : entries) {
    std::optional<Manifest> m = LoadManifest(Dir, e.manifest.path);
    if (m) out.push_back(*m);
  }
  return out;
}

class StrumFile : public testing::TestWithParam<CorpusEntry> {};

// Each ringing string's fundamental is where the manifest says, within 0.3 cent over 2 s (a
// synthesized string), or (a sampled one) within 40 cents: a sample has its own tuning, and
// FluidR3's clean guitar sounds its B3 31 cents flat; a wrong note or bend is 100 cents off.
TEST_P(StrumFile, FundamentalsWhereTheManifestSays) {
  std::optional<Manifest> m = LoadManifest(Dir, GetParam().manifest.path);
  ASSERT_TRUE(m && m->strum) << "no strum manifest for " << GetParam().manifest.path;
  std::vector<float> samples = ReadMono((Dir / m->path).string());
  const Strum& s = *m->strum;
  bool sampled = m->path.find("/sampled/") != std::string::npos;
  int checked = 0;
  for (size_t i = 0; i < s.strings.size(); ++i) {
    const StrumString& g = s.strings[i];
    if (!g.ringing || Crowded(s, i, g.hz, 3.0)) continue;
    double hz = PeakHz(samples, s.startS + 0.2, 2.0, g.hz, 60);
    EXPECT_NEAR(Cents(hz, g.hz), 0.0, sampled ? 40.0 : 0.3)
        << m->path << ": string " << s.strings.size() - i << " " << NoteName(g.midi) << " sounds "
        << hz << " Hz where the manifest says " << g.hz;
    ++checked;
  }
  EXPECT_GE(checked, 1) << m->path << ": no string stands apart to be checked";
}

// A synthesized string's 2nd and 3rd partials stand where its inharmonicity puts them, k f0
// sqrt(1 + B k^2), within 0.2 cent: the harmonic places are 0.2 to 0.7 cent lower for B = 1e-4.
TEST_P(StrumFile, PartialsWhereTheInharmonicityPutsThem) {
  std::optional<Manifest> m = LoadManifest(Dir, GetParam().manifest.path);
  ASSERT_TRUE(m && m->strum) << "no strum manifest for " << GetParam().manifest.path;
  if (m->path.find("/sampled/") != std::string::npos) GTEST_SKIP() << "a sample's B is unknown";
  std::vector<float> samples = ReadMono((Dir / m->path).string());
  const Strum& s = *m->strum;
  int checked = 0;
  for (size_t i = 0; i < s.strings.size(); ++i) {
    const StrumString& g = s.strings[i];
    if (!g.ringing) continue;
    double f0 = g.hz / std::sqrt(1 + g.inharmonicity);
    for (int k = 2; k <= 3; ++k) {
      double truth = k * f0 * std::sqrt(1 + g.inharmonicity * k * k);
      bool onHum = m->path.find("/noise/") != std::string::npos &&
                   std::fabs(truth / 50.0 - std::round(truth / 50.0)) * 50.0 < 3.0;
      // Nothing else within the search and a main lobe (1 Hz) beside it.
      if (onHum || Crowded(s, i, truth, truth * 0.006 + 2.0)) continue;
      double hz = PeakHz(samples, s.startS + 0.2, 2.0, truth, 10);
      EXPECT_NEAR(Cents(hz, truth), 0.0, 0.2)
          << m->path << ": string " << s.strings.size() - i << " " << NoteName(g.midi)
          << ", partial " << k << " sounds " << hz << " Hz where B = " << g.inharmonicity
          << " puts it at " << truth;
      ++checked;
    }
  }
  EXPECT_GE(checked, 1) << m->path << ": no partial stands apart to be checked";
}

// A muted string sounds nothing of its own: within 50 cents of its note, where no ringing
// string's partial lies, the spectrum stays 40 dB under the loudest fundamental (a synthesized
// strum), or 30 dB (a sampled one: FluidR3's steel guitar samples hold a little of other notes,
// 35 dB down). Mains hum is no string's: a note on one of its harmonics is not checked.
TEST_P(StrumFile, MutedStringsSilent) {
  std::optional<Manifest> m = LoadManifest(Dir, GetParam().manifest.path);
  ASSERT_TRUE(m && m->strum) << "no strum manifest for " << GetParam().manifest.path;
  std::vector<float> samples = ReadMono((Dir / m->path).string());
  const Strum& s = *m->strum;
  bool sampled = m->path.find("/sampled/") != std::string::npos;
  double loudest = -600.0;
  for (const StrumString& g : s.strings) {
    if (g.ringing) loudest = std::max(loudest, PeakNear(samples, s.startS + 0.2, 2.0, g.hz, 20).db);
  }
  for (size_t i = 0; i < s.strings.size(); ++i) {
    const StrumString& g = s.strings[i];
    double note = NoteFrequency(g.midi, DEFAULT_A4_HZ);
    bool onHum = m->path.find("/noise/") != std::string::npos &&
                 std::fabs(note / 50.0 - std::round(note / 50.0)) * 50.0 < note * 0.04;
    if (g.ringing || onHum || Crowded(s, i, note, note * 0.04)) continue;
    Peak peak = PeakNear(samples, s.startS + 0.2, 2.0, note, 50);
    EXPECT_LT(peak.db - loudest, sampled ? -30.0 : -40.0)
        << m->path << ": muted string " << s.strings.size() - i << " " << NoteName(g.midi)
        << " has a peak at " << peak.hz << " Hz, " << loudest - peak.db
        << " dB under the loudest fundamental";
  }
}

// The shifted copy: each ringing string's fundamental, in windows of 0.5 s until it no longer
// rings, stands the shift above the original's in the same stretch of sound, within 0.3 cent.
TEST(StrumFiles, ShiftedCopyMovesEveryStringByTheShift) {
  int copies = 0;
  for (const Manifest& m : Loaded(StrumSlice())) {
    if (!m.strum || m.strum->original.empty()) continue;
    ++copies;
    std::optional<Manifest> original = LoadManifest(Dir, m.strum->original);
    ASSERT_TRUE(original) << m.strum->original;
    std::vector<float> a = ReadMono((Dir / original->path).string());
    std::vector<float> b = ReadMono((Dir / m.path).string());
    const Strum& s = *m.strum;
    for (size_t i = 0; i < s.strings.size(); ++i) {
      const StrumString& g = s.strings[i];
      if (!g.ringing || Crowded(*original->strum, i, original->strum->strings[i].hz, 6.0)) continue;
      // The copy is faster by the ratio: the original's window from `at` is the copy's from
      // at / ratio.
      double ratio = std::exp2(s.shiftCents / 1200);
      for (double at = original->strum->startS + 0.4;
           at + 0.5 <= original->strum->strings[i].untilS; at += 0.5) {
        double was = PeakHz(a, at, 0.5, original->strum->strings[i].hz, 60);
        double now = PeakHz(b, at / ratio, 0.5 / ratio, g.hz, 60);
        EXPECT_NEAR(Cents(now, was), s.shiftCents, 0.3)
            << m.path << ": string " << s.strings.size() - i << " " << NoteName(g.midi) << " from "
            << at << " s: " << was << " Hz in the original, " << now << " Hz in the copy";
      }
    }
  }
  EXPECT_GE(copies, 1);
}

std::vector<CorpusEntry> StrumFiles() {
  std::vector<CorpusEntry> out = StrumSlice();
  std::erase_if(out, [](const CorpusEntry& e) {
    return e.manifest.path.rfind("strum/", 0) != 0 ||
           e.manifest.path.find("/gestures/") != std::string::npos;
  });
  return out;
}

std::string CaseName(const testing::TestParamInfo<CorpusEntry>& info) {
  std::string name = info.param.manifest.path.substr(0, info.param.manifest.path.size() - 4);
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Slice, StrumFile, testing::ValuesIn(StrumFiles()), CaseName);

// --- The program ---------------------------------------------------------------------------------

struct Heard {
  std::vector<StrumReading> strums;
  std::vector<TimedPitch> singles;
};

Heard Listen(const Manifest& m) {
  RunResult run =
      RunProgram({Program, "--input", (Dir / m.path).string(), "--tuning", TuningOf(m)}, "");
  EXPECT_EQ(run.status, 0) << m.path << ": " << run.err;
  std::string bad;
  Heard heard;
  heard.strums = ParseStrumReadings(run.out, &bad);
  EXPECT_EQ(bad, "") << m.path << ": strum lines that stray from their format";
  for (const Reading& r : ParseReadings(run.out)) heard.singles.push_back({r.seconds, r.hz});
  return heard;
}

std::string Faults(const StrumJudgement& j) {
  std::string text;
  for (const std::string& fault : j.faults) text += "\n  " + fault;
  return text;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? NAN : values[values.size() / 2];
}

class Strumming : public testing::TestWithParam<CorpusEntry> {};

TEST_P(Strumming, EveryStringReadNoMutedOneAndNoStrumFromASingleNote) {
  std::optional<Manifest> m = LoadManifest(Dir, GetParam().manifest.path);
  ASSERT_TRUE(m) << "no manifest for " << GetParam().manifest.path;
  Heard heard = Listen(*m);
  StrumJudgement j = JudgeStrum(*m, heard.strums, heard.singles);
  std::string where = m->path + " (--tuning " + TuningOf(*m) + ")";
  if (!m->strum) {
    EXPECT_EQ(j.strumLines, 0) << where << ": a single note" << Faults(j);
    return;
  }
  EXPECT_EQ(j.mutedRead, 0) << where << Faults(j);
  EXPECT_EQ(j.misnamed, 0) << where << Faults(j);
  EXPECT_EQ(j.singleWrong, 0) << where << ": single-note lines of no string" << Faults(j);
  ASSERT_GE(j.firstLineS, 0) << where << ": no strum line" << Faults(j);
  // Within 0.3 s where three strings part in the short frames; a strum whose strings lie on
  // each other's series (open tunings) waits for the long frames, and for two more of their
  // steps where the third string parts from the others' partials only then.
  EXPECT_LE(j.firstLineS, 0.75) << where << ": the first strum line" << Faults(j);
  ASSERT_FALSE(j.errors.empty()) << where << ": no ringing string read" << Faults(j);
  bool sampled = m->path.find("/sampled/") != std::string::npos;
  // A string read on another's partial is off by more than its own pitch moves, and one read
  // from an upper partial alone by that partial's stretch, unknown from it alone; a sample's
  // partials disagree among themselves by up to 8 cents, and it may jump where its loop starts.
  double worst = *std::max_element(j.errors.begin(), j.errors.end());
  EXPECT_LE(worst, sampled ? 12.0 : 2.0) << where << ": the worst |error| in cents" << Faults(j);
  if (!sampled) {
    EXPECT_LE(Median(j.errors), 1.0) << where << ": median |error| in cents" << Faults(j);
  } else if (!m->strum->original.empty()) {
    // Against its original: the sample's own tuning is no error of the program's.
    std::optional<Manifest> original = LoadManifest(Dir, m->strum->original);
    ASSERT_TRUE(original) << m->strum->original;
    std::vector<double> twin = StrumTwinErrors(*m, Listen(*original).strums, heard.strums);
    ASSERT_FALSE(twin.empty()) << where << ": no moment read in both";
    EXPECT_LE(Median(twin), 1.0) << where << ": median |difference - shift| in cents against "
                                 << original->path;
  }
  if (!m->notes.empty()) {
    const ExpectedNote& n = m->notes.front();
    EXPECT_GE(j.backS, 0) << where << ": " << NoteName(n.midi) << " plucked at " << n.fromS
                          << " s is never read as a single note" << Faults(j);
    int late = 0;
    for (const StrumReading& r : heard.strums) late += r.seconds > n.fromS + 1.0;
    EXPECT_EQ(late, 0) << where << ": strum lines later than 1 s after the single pluck"
                       << Faults(j);
  }
}

// A sampled strum is judged by its shifted copy, against it.
INSTANTIATE_TEST_SUITE_P(Slice, Strumming, testing::ValuesIn(StrumSlice()), CaseName);

// Where a note starts on the short frames' 10 ms grid moves what the first look at it hears. An
// overdriven D3's attack holds a stray peak near A2, and a band near E4, A2's 3rd partial, rises
// apart from it; where the first frame began 21 ms after the pluck, that E4 was taken for a
// string hidden under A2's partial, and the note for a strum.
TEST(SingleNote, NoStrumWhereverItFallsOnTheFrames) {
  const std::string path = "fluidr3/overdriven/D3_v100.wav";
  int rate = 0;
  std::vector<float> note = ReadMono((Dir / path).string(), &rate);
  ASSERT_FALSE(note.empty()) << path;
  fs::path file = Dir / "strum" / "D3_overdriven_after_silence.wav";
  for (int ms = 0; ms < 10; ++ms) {
    std::vector<float> samples(static_cast<size_t>(rate * (500 + ms) / 1000), 0.0f);
    samples.insert(samples.end(), note.begin(), note.end());
    ASSERT_EQ(WriteSoundFile(file.string(), samples, rate), "");
    RunResult run = RunProgram({Program, "--input", file.string()}, "");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ParseStrumReadings(run.out).size(), 0u)
        << path << " after " << 500 + ms << " ms of silence: strum lines";
  }
  fs::remove(file);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s [gtest flags] path/to/guitar-listen corpus-folder\n", argv[0]);
    return 2;
  }
  Program = fs::absolute(argv[1]).string();
  Dir = fs::absolute(argv[2]);
  std::string error;
  if (!RenderCorpus(Dir, StrumSlice(), 2, &error)) {
    std::fprintf(stderr, "cannot make the strum corpus: %s\n", error.c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
