// guitar-listen on a slice of the corpus (tests/corpus.*): sampled guitars and basses from every
// packaged soundfont, through a laptop microphone's roll-off too, synthesized timbres, turned
// strings, vibratos, gestures, the tuner's own tones and pitches above the range. No reading
// names a note that does not sound, every note that rings is read as itself, near its pitch
// where that is known exactly, and a copy that differs only in its dither is read alike. The
// files are made on first use into the given folder and kept.
// Usage: listen_corpus_tests [gtest flags] path/to/guitar-listen corpus-folder
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "corpus.h"
#include "process.h"
#include "reading_lines.h"

// Cases are named by their file.
void PrintTo(const CorpusEntry& entry, std::ostream* out) { *out << entry.manifest.path; }

namespace {

namespace fs = std::filesystem;

constexpr double MAX_ERROR_CENTS = 10.0;
constexpr double MAX_SETTLE_MS = 200.0;
// Vibratos the readings follow (a line over their swings read them as their mean: 90% of the
// readings of a +-10 cents vibrato were then up to 9.8 cents off).
const std::set<std::string> FOLLOWED_VIBRATOS = {"vibrato/G3_10c_5.5Hz.wav",
                                                 "vibrato/D3_25c_2.5Hz.wav"};
constexpr double FOLLOWED_SHARE = 0.6;
// A string plucked again and again without a rise in level: 90% of the readings hold its pitch
// within this many cents (lines across the new plucks read one in ten 2.5 cents off or more).
constexpr double PLUCKED_AGAIN_CENTS = 1.0;

std::string Program;
fs::path Dir;

std::vector<TimedPitch> Listen(const std::string& path) {
  RunResult run = RunProgram({Program, "--input", (Dir / path).string()}, "");
  EXPECT_EQ(run.status, 0) << path << ": " << run.err;
  std::vector<TimedPitch> out;
  for (const Reading& r : ParseReadings(run.out)) out.push_back({r.seconds, r.hz});
  return out;
}

std::string Faults(const Judgement& j) {
  std::string text;
  for (const std::string& fault : j.faults) text += "\n  " + fault;
  return text;
}

// The value that 90% of them do not pass.
double Ninetieth(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(0.9 * (values.size() - 1) + 0.5)];
}

class Corpus : public testing::TestWithParam<CorpusEntry> {};

TEST_P(Corpus, EveryNoteReadAsItselfAndNoOther) {
  std::optional<Manifest> m = LoadManifest(Dir, GetParam().manifest.path);
  ASSERT_TRUE(m) << "no manifest for " << GetParam().manifest.path;
  std::vector<TimedPitch> readings = Listen(m->path);
  Judgement j = Judge(*m, readings);
  std::string where = m->path + " (" + NoteNameOf(m->midi) + "): " + ReadCounts(j);
  EXPECT_EQ(j.wrong, 0) << where << Faults(j);
  EXPECT_EQ(j.unread, 0) << where << Faults(j);
  // A note whose pitch is known exactly is read near it: not pulled aside by another sound in a
  // partial's band (a second string's soft B3 read 21 cents flat over a ringing G3).
  if (!j.errors.empty()) {
    EXPECT_LE(*std::max_element(j.errors.begin(), j.errors.end()), MAX_ERROR_CENTS) << where;
  }
  // A string turned while it rings: the needle settles on the new pitch soon after the peg
  // stops, and stays there as the string fades (a line over the move's end read 0.24 cent off).
  if (m->glide) {
    EXPECT_LE(j.settleMs, MAX_SETTLE_MS) << where << ": readings more than 0.2 cent off that long "
                                         << "after the peg stopped";
  }
  // A vibrato: most readings follow the swings where the frames are short against them, and are
  // never further from the pitch than its swings reach (as their mean would be).
  if (m->vibrato && !j.swinging.empty()) {
    bool followed = FOLLOWED_VIBRATOS.count(m->path) > 0;
    EXPECT_LE(Ninetieth(j.swinging), (followed ? FOLLOWED_SHARE : 1.0) * m->vibrato->cents)
        << where << ": 90% of the readings within that many cents of a pitch swinging by +-"
        << m->vibrato->cents;
  }
  if (m->path.rfind("gestures/plucked-again_", 0) == 0 && !j.errors.empty()) {
    EXPECT_LE(Ninetieth(j.errors), PLUCKED_AGAIN_CENTS)
        << where << ": 90% of the readings within that many cents of the pitch";
  }
  if (!m->twin.empty()) {
    std::vector<TimedPitch> twin = Listen(m->twin);
    EXPECT_EQ(DecisionFlips(readings, twin, 0.005), 0)
        << where << "; the copy with other dither, " << m->twin << ": "
        << ReadCounts(Judge(*m, twin));
  }
}

std::string CaseName(const testing::TestParamInfo<CorpusEntry>& info) {
  std::string name = info.param.manifest.path.substr(0, info.param.manifest.path.size() - 4);
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// The twins are read beside the files they copy.
std::vector<CorpusEntry> SliceWithoutTwins() {
  std::vector<CorpusEntry> slice = CorpusSlice();
  std::erase_if(slice, [](const CorpusEntry& e) { return e.ditherSeed != 1; });
  return slice;
}

INSTANTIATE_TEST_SUITE_P(Slice, Corpus, testing::ValuesIn(SliceWithoutTwins()), CaseName);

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
  if (!RenderCorpus(Dir, CorpusSlice(), 2, &error)) {
    std::fprintf(stderr, "cannot make the corpus: %s\n", error.c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
