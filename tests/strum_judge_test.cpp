// The strum readings' parser and judge on hand-written reading lines against a hand-made manifest:
// what each kind of fault counts as, so that the strum corpus's figures mean what they say.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "corpus.h"
#include "reading_lines.h"

namespace {

TEST(StrumLines, ParsedByTheirFormat) {
  std::string bad;
  std::vector<StrumReading> strums = ParseStrumReadings(
      "1.250 E2 82.389 -0.38 string=6:E2\n"
      "1.300 strum 6:E2:-3.2 5:A2:+0.4 4:D3:- 3:G3:+12.7 2:B3:-0.1 1:E4:+1.0\n"
      "1.350 strum 4:E1:+0.0 3:A1:- 2:D2:-40.0 1:G2:+1.25\n"
      "1.400 strum 6:E2:-3.2 5:A2\n"
      "1.450 strum 1:E4:+1.0 2:B3:-0.1\n",
      &bad);
  ASSERT_EQ(strums.size(), 2u) << bad;
  EXPECT_EQ(bad,
            "1.400 strum 6:E2:-3.2 5:A2\n"
            "1.450 strum 1:E4:+1.0 2:B3:-0.1\n");
  EXPECT_DOUBLE_EQ(strums[0].seconds, 1.3);
  ASSERT_EQ(strums[0].strings.size(), 6u);
  EXPECT_EQ(strums[0].strings[0].number, 6);
  EXPECT_EQ(strums[0].strings[0].note, "E2");
  EXPECT_DOUBLE_EQ(strums[0].strings[0].cents, -3.2);
  EXPECT_FALSE(strums[0].strings[2].ringing);
  EXPECT_TRUE(strums[0].strings[3].ringing);
  EXPECT_DOUBLE_EQ(strums[1].strings[3].cents, 1.25);
}

// Standard tuning struck at 0.5 s: the 4th string muted, the others ringing until 2.5 s.
Manifest Standard() {
  Manifest m;
  m.path = "hand-made";
  Strum s;
  s.tuning = "standard";
  s.startS = 0.5;
  const int midi[] = {40, 45, 50, 55, 59, 64};
  const double cents[] = {-3.0, 0.5, 0.0, 12.5, -0.1, 1.0};
  for (int i = 0; i < 6; ++i) {
    StrumString g;
    g.midi = midi[i];
    g.ringing = i != 2;
    g.cents = g.ringing ? cents[i] : 0.0;
    g.startS = 0.5 + 0.01 * i;
    g.untilS = 2.5;
    s.strings.push_back(g);
  }
  m.strum = s;
  return m;
}

// Lines every 50 ms from `fromS` to `toS`, each with the given fields.
std::string Lines(double fromS, double toS, const std::string& fields) {
  std::string out;
  for (long step = std::lround(fromS / 0.05); step * 0.05 <= toS + 1e-9; ++step) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f strum ", step * 0.05);
    out += text + fields + "\n";
  }
  return out;
}

const char* const RIGHT = "6:E2:-3.0 5:A2:+0.5 4:D3:- 3:G3:+12.5 2:B3:-0.1 1:E4:+1.0";

struct JudgeCase {
  const char* name;
  std::string lines;
  bool strum = true;  // else a single note, whose manifest has no strum
  int unread = 0, mutedRead = 0, offTruth = 0, missingLines = 0, misnamed = 0;
  double firstLineS = 0.2;
  double worstError = 0.0;
};

void PrintTo(const JudgeCase& c, std::ostream* out) { *out << c.name; }

class Judging : public testing::TestWithParam<JudgeCase> {};

TEST_P(Judging, CountsWhatItSays) {
  const JudgeCase& c = GetParam();
  Manifest m = c.strum ? Standard() : Manifest{};
  StrumJudgement j = JudgeStrum(m, ParseStrumReadings(c.lines), {});
  std::string faults;
  for (const std::string& f : j.faults) faults += "\n  " + f;
  EXPECT_EQ(j.strumLines, static_cast<int>(ParseStrumReadings(c.lines).size()));
  if (!c.strum) {
    EXPECT_EQ(j.faults.empty(), j.strumLines == 0) << faults;
    return;
  }
  EXPECT_EQ(j.stringsRinging, 5);
  EXPECT_EQ(j.unread, c.unread) << faults;
  EXPECT_EQ(j.mutedRead, c.mutedRead) << faults;
  EXPECT_EQ(j.offTruth, c.offTruth) << faults;
  EXPECT_EQ(j.missingLines, c.missingLines) << faults;
  EXPECT_EQ(j.misnamed, c.misnamed) << faults;
  EXPECT_NEAR(j.firstLineS, c.firstLineS, 1e-9) << faults;
  double worst = 0;
  for (double e : j.errors) worst = std::max(worst, e);
  EXPECT_NEAR(worst, c.worstError, 1e-9) << faults;
  EXPECT_EQ(j.faults.empty(),
            c.unread + c.mutedRead + c.offTruth + c.missingLines + c.misnamed == 0)
      << faults;
}

INSTANTIATE_TEST_SUITE_P(
    HandWritten, Judging,
    testing::Values(
        JudgeCase{"right", Lines(0.7, 3.0, RIGHT)},
        // The 6th string reads 0.4 cent sharp of its truth.
        JudgeCase{"close",
                  Lines(0.7, 3.0, "6:E2:-2.6 5:A2:+0.5 4:D3:- 3:G3:+12.5 2:B3:-0.1 1:E4:+1.0"),
                  true, 0, 0, 0, 0, 0, 0.2, 0.4},
        // Before 0.9 s (within 400 ms of the strum) the 5th string may read "-": not counted.
        JudgeCase{"quiet at first",
                  Lines(0.7, 0.85, "6:E2:-3.0 5:A2:- 4:D3:- 3:G3:+12.5 2:B3:-0.1 1:E4:+1.0") +
                      Lines(0.9, 3.0, RIGHT)},
        JudgeCase{"ringing read -",
                  Lines(0.7, 1.9, RIGHT) +
                      Lines(1.95, 2.1, "6:E2:-3.0 5:A2:+0.5 4:D3:- 3:G3:- 2:B3:-0.1 1:E4:+1.0") +
                      Lines(2.15, 3.0, RIGHT),
                  true, 4},
        // After 2.5 s the strings no longer ring: "-" is no fault then.
        JudgeCase{"dying", Lines(0.7, 2.5, RIGHT) +
                               Lines(2.55, 3.0, "6:E2:- 5:A2:- 4:D3:- 3:G3:- 2:B3:- 1:E4:-")},
        JudgeCase{
            "muted string read",
            Lines(0.7, 1.0, RIGHT) +
                Lines(1.05, 1.1, "6:E2:-3.0 5:A2:+0.5 4:D3:+0.3 3:G3:+12.5 2:B3:-0.1 1:E4:+1.0") +
                Lines(1.15, 3.0, RIGHT),
            true, 0, 2},
        // The 3rd string read 9 cents off its truth, as on another string's partial.
        JudgeCase{"another string's partial",
                  Lines(0.7, 1.0, RIGHT) +
                      Lines(1.05, 1.2, "6:E2:-3.0 5:A2:+0.5 4:D3:- 3:G3:+3.5 2:B3:-0.1 1:E4:+1.0") +
                      Lines(1.25, 3.0, RIGHT),
                  true, 0, 0, 4, 0, 0, 0.2, 9.0},
        // Strum lines from 0.9 s: 400 ms after the strum; none between 1.5 and 1.6 s.
        JudgeCase{"late and gapped", Lines(0.9, 1.45, RIGHT) + Lines(1.65, 3.0, RIGHT), true, 0, 0,
                  0, 3, 0, 0.4},
        JudgeCase{"a string named wrong",
                  Lines(0.7, 0.7, "6:D2:-3.0 5:A2:+0.5 4:D3:- 3:G3:+12.5 2:B3:-0.1 1:E4:+1.0") +
                      Lines(0.75, 3.0, RIGHT),
                  true, 0, 0, 0, 0, 1},
        JudgeCase{"single note, no strum line", "", false},
        JudgeCase{"single note with strum lines", Lines(1.0, 1.2, RIGHT), false}));

// A string plucked alone at 3 s: strum lines end within 0.5 s and single-note lines name it.
TEST(JudgingAPluckAfter, BackToSingleNotes) {
  Manifest m = Standard();
  m.notes = {{45, 3.0, 5.0, 110.0}};
  std::vector<StrumReading> strums = ParseStrumReadings(Lines(0.7, 3.6, RIGHT));
  std::vector<TimedPitch> singles = {{3.1, 110.05}, {3.2, 110.05}, {3.3, 82.4}, {3.8, 110.0}};
  StrumJudgement j = JudgeStrum(m, strums, singles);
  EXPECT_EQ(j.strumLinesAfterPluck, 3);  // 3.5, 3.55 and 3.6 s
  EXPECT_NEAR(j.backS, 0.1, 1e-9);
  EXPECT_EQ(j.pluckWrong, 1);  // E2 at 3.3 s
  // The strings' readings are judged only until the pluck.
  EXPECT_EQ(j.missingLines, 0);
  EXPECT_EQ(j.unread, 0);
}

// Single-note lines during a strum may name its strings, never a note that none of them is (their
// common root an octave under the lowest, say).
TEST(JudgingAStrum, SingleNotesOfNoString) {
  std::vector<TimedPitch> singles = {{0.6, 41.2}, {0.65, 82.4}, {0.7, 41.2}};
  StrumJudgement j = JudgeStrum(Standard(), ParseStrumReadings(Lines(0.75, 3.0, RIGHT)), singles);
  EXPECT_EQ(j.singleWrong, 2);  // E1
}

// A sampled string's truth is its own pitch read alone, moment by moment: here the 6th string's
// sample falls 6 cents at 2 s, where its loop starts.
TEST(JudgingASample, AgainstTheStringAlone) {
  Manifest m = Standard();
  StrumString& low = m.strum->strings[0];
  for (long step = 18; step <= 50; ++step)
    low.track.emplace_back(step * 0.05, step < 40 ? -3.0 : -9.0);
  const char* fallen = "6:E2:-9.0 5:A2:+0.5 4:D3:- 3:G3:+12.5 2:B3:-0.1 1:E4:+1.0";
  StrumJudgement followed =
      JudgeStrum(m, ParseStrumReadings(Lines(0.7, 1.95, RIGHT) + Lines(2.0, 3.0, fallen)), {});
  EXPECT_EQ(followed.offTruth, 0);
  EXPECT_NEAR(*std::max_element(followed.errors.begin(), followed.errors.end()), 0.0, 1e-9);
  // Read as it sounded before the fall, 6 cents off the string alone from 2 s to 2.5 s.
  StrumJudgement stayed = JudgeStrum(m, ParseStrumReadings(Lines(0.7, 3.0, RIGHT)), {});
  EXPECT_EQ(stayed.offTruth, 11);
  EXPECT_NEAR(*std::max_element(stayed.errors.begin(), stayed.errors.end()), 6.0, 1e-9);
}

// A shifted copy, faster by the ratio: its readings less the shift against the original's at the
// same moments of the sound.
TEST(JudgingATwin, DifferenceLessTheShift) {
  Manifest m = Standard();
  m.strum->shiftCents = 5.0;
  m.strum->startS = 0.5 / std::exp2(5.0 / 1200);
  std::vector<StrumReading> original = ParseStrumReadings(Lines(0.7, 1.0, RIGHT));
  std::vector<StrumReading> copy = ParseStrumReadings(
      Lines(0.7, 1.0, "6:E2:+2.0 5:A2:+5.5 4:D3:- 3:G3:+17.5 2:B3:+4.9 1:E4:+6.3"));
  std::vector<double> errors = StrumTwinErrors(m, original, copy);
  // 0.9 and 0.95 s (from 400 ms after the strum; 1.0 s is the original's 1.003 s, after its last
  // reading), five strings each.
  ASSERT_EQ(errors.size(), 10u);
  EXPECT_NEAR(*std::max_element(errors.begin(), errors.end()), 0.3, 1e-9);
}

}  // namespace
