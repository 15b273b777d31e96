// The live display drawn from its state, without a terminal: what each line says, where the
// needle stands, which way the strobe drifts, and that every line fits.
#include "display.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

// Builds a single-note state as if one string had just been read. Fields not set here, such as the
// strobe's position and the device, keep their defaults. The tuning is dereferenced unchecked, so
// its name must be one that ParseTuning knows.
DisplayState Reading(double frequencyHz, double a4Hz = DEFAULT_A4_HZ) {
  DisplayState state;
  state.a4Hz = a4Hz;
  state.tuning = *ParseTuning("standard");
  state.heard = Heard::kReading;
  state.frequencyHz = frequencyHz;
  return state;
}

// The frequency `cents` away from `hz`.
double ShiftedHz(double cents, double hz) { return hz * std::pow(2.0, cents / 1200); }

// Joins each line's spans and drops their colours. Order is kept, so an index into the result is
// the row on the display: 0 the header, 1 the reading, 3 the scale, 4 the needle, 5 the strobe, 6
// the string.
std::vector<std::string> Plain(const std::vector<DisplayLine>& lines) {
  std::vector<std::string> text;
  for (const DisplayLine& line : lines) text.push_back(PlainText(line));
  return text;
}

// One pitch and what the display must say of it. The two texts are searched for within their
// lines, so a case may give just the part it is about.
struct ReadingCase {
  const char* name;
  double frequencyHz;
  int width;
  const char* reading;   // in the reading line
  const char* string;    // in the string line
  int needleFromCentre;  // columns; 0 in tune
};

// GoogleTest finds this by argument lookup and prints the case's name on a failure, in place of
// the struct's raw bytes.
void PrintTo(const ReadingCase& c, std::ostream* os) { *os << c.name; }

class ReadingLines : public testing::TestWithParam<ReadingCase> {};

// The needle shows the offset from the nearest note, while the string line shows the offset from
// the nearest string's note. The two can disagree: C6 is exact, so the needle stands in the
// centre, yet string 1 is told to tune down.
TEST_P(ReadingLines, SayTheNoteTheOffsetAndTheWayToTurn) {
  const ReadingCase& c = GetParam();
  std::vector<std::string> lines = Plain(RenderDisplay(Reading(c.frequencyHz), c.width, false));
  // Fatal, because the fixed indexes below, up to 6, would read past the end of a shorter display.
  ASSERT_EQ(lines.size(), size_t{DISPLAY_LINES});
  EXPECT_NE(lines[1].find(c.reading), std::string::npos) << "reading line: " << lines[1];
  EXPECT_NE(lines[6].find(c.string), std::string::npos) << "string line: " << lines[6];
  // The centre is looked up in the scale line and the needle in the line under it. Only the
  // difference of their columns counts, so the case need not know how wide the left margin is.
  size_t centre = lines[3].find('|');
  ASSERT_NE(centre, std::string::npos) << "no centre on the scale: " << lines[3];
  size_t needle = lines[4].find('^');
  ASSERT_NE(needle, std::string::npos) << "no needle: " << lines[4];
  int offset = static_cast<int>(needle) - static_cast<int>(centre);
  if (c.needleFromCentre == 0) {
    EXPECT_EQ(offset, 0) << lines[4];
    EXPECT_NE(lines[4].find(">^<"), std::string::npos) << "no in-tune mark: " << lines[4];
  } else {
    // One column of slack allows for rounding. The expected columns come to about 0.8 a cent at
    // width 80 (-10 cents gives -8, +25 gives 20) and 0.4 a cent at width 40 (-20 cents gives -8).
    EXPECT_NEAR(offset, c.needleFromCentre, 1) << lines[3] << "\n" << lines[4];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Display, ReadingLines,
    testing::Values(ReadingCase{"A2_in_tune", 110, 80, "A2  110.00 Hz  0.0 cents  in tune",
                                "String 5 (A2): in tune", 0},
                    ReadingCase{"E2_flat_by_10_cents", ShiftedHz(-10, 82.4069), 80,
                                "E2  81.93 Hz  -10.0 cents", "String 6 (E2): tune up, -10.0 cents",
                                -8},
                    ReadingCase{"B3_sharp_by_25_cents", ShiftedHz(25, 246.9417), 80,
                                "B3  250.53 Hz  +25.0 cents", "String 2 (B3): tune down", 20},
                    ReadingCase{"E4_sharp_by_a_tenth_is_in_tune", ShiftedHz(0.1, 329.6276), 80,
                                "+0.1 cents  in tune", "String 1 (E4): in tune", 0},
                    ReadingCase{"just_past_the_in_tune_mark", ShiftedHz(-1.1, 195.9977), 80,
                                "G3  195.87 Hz  -1.1 cents", "String 3 (G3): tune up", -1},
                    ReadingCase{"shown_as_one_cent_is_in_tune", ShiftedHz(1.04, 195.9977), 80,
                                "+1.0 cents  in tune", "String 3 (G3): in tune", 0},
                    ReadingCase{"F2_between_strings", ShiftedHz(-48, 87.3071), 80,
                                "F2  84.92 Hz  -48.0 cents",
                                "String 6 (E2): tune down, +52.0 cents", -37},
                    ReadingCase{"high_C6_far_from_every_string", 1046.502, 80,
                                "C6  1046.50 Hz  0.0 cents", "String 1 (E4): tune down", 0},
                    ReadingCase{"at_40_columns", ShiftedHz(-20, 146.8324), 40,
                                "D3  145.15 Hz  -20.0 cents", "string 4 tune up", -8}));

TEST(Display, EveryLineFitsItsWidth) {
  for (int width : {10, 20, 40, 41, 80, 132, 300}) {
    // An offset reading, an exact one far above the strings, and a default state that has no
    // reading at all.
    for (DisplayState state : {Reading(ShiftedHz(-33.3, 110)), Reading(440), DisplayState{}}) {
      state.tuning = *ParseTuning("standard");
      for (const DisplayLine& line : RenderDisplay(state, width, true)) {
        // One column stays free: 80 columns allow 79 characters. The lower bound of 1 keeps the
        // limit positive for a width of 1 or less.
        EXPECT_LE(static_cast<int>(PlainText(line).size()), std::max(width - 1, 1))
            << "width " << width << ": \"" << PlainText(line) << "\"";
      }
      std::string status = RenderStatusLine(state, width);
      EXPECT_LE(static_cast<int>(status.size()), std::max(width - 1, 1))
          << "width " << width << ": \"" << status << "\"";
    }
  }
}

// The three pitches are 0, -5 and +30 cents from A2, one for each colour the display gives to
// closeness.
TEST(Display, PlainTextOnlyAndColourOnlyWhenAsked) {
  for (double hz : {110.0, ShiftedHz(-5, 110), ShiftedHz(30, 110)}) {
    for (bool colour : {false, true}) {
      for (const DisplayLine& line : RenderDisplay(Reading(hz), 80, colour)) {
        for (const Span& span : line) {
          if (!colour) {
            EXPECT_EQ(span.colour, Colour::kNone) << hz << " Hz: " << span.text;
          }
          // Holds whether char is signed or not: a byte from 0x80 up is either negative, failing
          // the first comparison, or too large for the second. With ASCII alone, a line's size in
          // bytes is also its width in columns, which the width tests rely on.
          for (char c : span.text) {
            EXPECT_TRUE(c >= 0x20 && c < 0x7F)
                << hz << " Hz: byte " << int(c) << " in " << span.text;
          }
        }
      }
    }
  }
  EXPECT_EQ(RenderDisplay(Reading(110), 80, true)[1][0].colour, Colour::kInTune);
  EXPECT_EQ(RenderDisplay(Reading(ShiftedHz(-5, 110)), 80, true)[1][0].colour, Colour::kNear);
  EXPECT_EQ(RenderDisplay(Reading(ShiftedHz(30, 110)), 80, true)[1][0].colour, Colour::kOff);
}

TEST(Display, HeaderNamesTheTuningAndA4) {
  DisplayState state = Reading(110, 442.5);
  std::vector<std::string> lines = Plain(RenderDisplay(state, 80, false));
  EXPECT_EQ(lines[0], "Tuning: standard (E2 A2 D3 G3 B3 E4)   A4 = 442.5 Hz");
  EXPECT_EQ(Plain(RenderDisplay(state, 40, false))[0], "standard  A4 = 442.5 Hz");
  // A tuning made by hand, without ParseTuning: the header must work out the note names from the
  // numbers, 38 as D2 and 64 as E4.
  state.tuning = Tuning{"drop-d", {38, 45, 50, 55, 59, 64}};
  EXPECT_NE(Plain(RenderDisplay(state, 80, false))[0].find("drop-d (D2 A2 D3 G3 B3 E4)"),
            std::string::npos);
}

TEST(Display, ListeningAndNoSound) {
  // The state keeps its 110 Hz throughout, so the heard field alone must decide that no note or
  // needle is drawn.
  DisplayState state = Reading(110);
  state.heard = Heard::kListening;
  std::vector<std::string> lines = Plain(RenderDisplay(state, 80, false));
  EXPECT_EQ(lines[1], "Listening...");
  EXPECT_EQ(lines[4].find('^'), std::string::npos) << "needle without a reading: " << lines[4];
  state.heard = Heard::kNoSound;
  state.device = "hw:1";
  lines = Plain(RenderDisplay(state, 80, false));
  EXPECT_EQ(lines[1], "No sound comes in from \"hw:1\": trying again");
  EXPECT_EQ(RenderStatusLine(state, 80), lines[1]);
}

// The gauge has ten columns on each side for 50 cents, so -10 cents puts the needle two columns
// left of the centre.
TEST(Display, StatusLineForPlainTerminals) {
  EXPECT_EQ(RenderStatusLine(Reading(ShiftedHz(-10, 82.4069)), 80),
            "E2  81.93 Hz  -10.0 cents  [:....:..^.|....:....:]  string 6 tune up");
  // The full form takes 68 characters and only 49 are allowed here. The gauge is what goes,
  // leaving 43 with the note, the offset and the way to turn.
  EXPECT_EQ(RenderStatusLine(Reading(ShiftedHz(-10, 82.4069)), 50),
            "E2  81.93 Hz  -10.0 cents  string 6 tune up");
}

// The strobe's pattern after moving `cells`, compared with the pattern before moved by hand.
int StrobeShift(double cents, double seconds) {
  DisplayState state = Reading(ShiftedHz(cents, 110));
  std::string before = PlainText(RenderDisplay(state, 80, false)[5]);
  state.strobeCells = AdvanceStrobe(state.strobeCells, cents, seconds);
  std::string after = PlainText(RenderDisplay(state, 80, false)[5]);
  // Shifts are tried from -5 up and the first match is returned. An answer of 3 therefore also
  // shows that the pattern does not repeat within 8 cells, or a smaller shift would have matched
  // first.
  for (int shift = -5; shift <= 5; ++shift) {
    bool same = true;
    // Only the middle columns are compared. With shifts of up to 5 the index into the old pattern
    // runs from 5 to 64, which stays inside the line and away from its ends.
    for (int i = 10; i < 60; ++i)
      same = same && after[static_cast<size_t>(i)] == before[static_cast<size_t>(i - shift)];
    if (same) return shift;
  }
  // Outside the range tried, so a pattern that moved by no whole number of cells fails every
  // expectation.
  return 99;
}

// The drift is cents times seconds times the rate, and these results need a rate of one cell: 2
// cents for 1 s and 0.3 cents for 10 s move it 2 and 3 cells. A positive shift is to the right.
TEST(Display, StrobeDriftsWithTheOffset) {
  EXPECT_EQ(StrobeShift(2, 1), 2) << "sharp: to the right";
  EXPECT_EQ(StrobeShift(-3, 1), -3) << "flat: to the left";
  EXPECT_EQ(StrobeShift(0, 5), 0) << "in tune: still";
  EXPECT_EQ(StrobeShift(0.3, 10), 3) << "a few tenths of a cent: slowly";
  // Within a cell, three tenths of a cent over a second still change what is drawn.
  DisplayState state = Reading(ShiftedHz(0.3, 110));
  std::string before = PlainText(RenderDisplay(state, 80, false)[5]);
  state.strobeCells = AdvanceStrobe(state.strobeCells, 0.3, 1);
  EXPECT_NE(PlainText(RenderDisplay(state, 80, false)[5]), before);
  // The position is kept as a fraction and not rounded to cells. Rounding at each step would leave
  // a small offset standing still for good when the display is redrawn often.
  EXPECT_NEAR(AdvanceStrobe(0, 0.1, 1), 0.1 * STROBE_CELLS_PER_S_PER_CENT, 1e-12);
}

}  // namespace

namespace {

// Each string's offset in cents, or kSilent where it does not ring, or kUnclear where it is not
// read but something sounds at its place (another string's partials).
constexpr double kSilent = NAN;
// Neither marker is finite, so std::isfinite turns both away as readings, and std::isinf then
// tells this one from kSilent. Comparing with == would not find kSilent, since NaN is not equal
// even to itself.
constexpr double kUnclear = INFINITY;

// The engine's strum reading for a tuning: each string `cents` from its note, lowest first.
PitchReading StrumReading(const Tuning& tuning, const std::vector<double>& cents,
                          double a4Hz = DEFAULT_A4_HZ) {
  // The second value is where a plucked string's frequency goes, as in the 110.0 used further
  // down. It stays 0 here, so the notes are in the strum fields alone.
  PitchReading reading{1.0, 0.0};
  // The count comes from the tuning, not from the offsets given, so a short or empty list still
  // makes a strum of all the strings.
  reading.strumStrings = static_cast<int>(tuning.strings.size());
  for (size_t i = 0; i < cents.size() && i < tuning.strings.size(); ++i) {
    bool read = std::isfinite(cents[i]);
    // A string that is not read gets 0 Hz, silent or unclear alike. Only the flag on the next line
    // separates the two.
    reading.strumHz[i] = read ? ShiftedHz(cents[i], NoteFrequency(tuning.strings[i], a4Hz)) : 0.0;
    reading.strumUnclear[i] = std::isinf(cents[i]);
  }
  return reading;
}

// Goes through ShowReading, as the display does for a real reading, instead of filling in the
// strum fields directly. The reading and the state both use the default A4; if they differed,
// every offset would be shifted.
DisplayState Strum(const char* tuning, const std::vector<double>& cents) {
  DisplayState state;
  state.tuning = *ParseTuning(tuning);
  ShowReading(state, StrumReading(state.tuning, cents));
  return state;
}

// Five are read and three are in tune: 0.4, -0.1 and 1.0, the last just on the edge. The others
// give a near string, one far off and one not ringing.
const std::vector<double> kSixStrings = {-3.2, 0.4, kSilent, 12.7, -0.1, 1.0};

// Unlike ReadingCase, this holds the whole display: the header, the summary, then one row for each
// string. Lines are compared in full, so spacing counts.
struct StrumCase {
  const char* name;
  const char* tuning;
  std::vector<double> cents;
  int width;
  std::vector<std::string> lines;
};

void PrintTo(const StrumCase& c, std::ostream* os) { *os << c.name; }

class StrumRows : public testing::TestWithParam<StrumCase> {};

TEST_P(StrumRows, OneRowForEachStringLowToHigh) {
  const StrumCase& c = GetParam();
  std::vector<std::string> lines = Plain(RenderDisplay(Strum(c.tuning, c.cents), c.width, false));
  // Fatal, because the loop indexes both lists by the same i.
  ASSERT_EQ(lines.size(), c.lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], c.lines[i]) << "line " << i << " at " << c.width << " columns";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Display, StrumRows,
    testing::Values(
        StrumCase{
            "standard_at_80",
            "standard",
            kSixStrings,
            80,
            {"Tuning: standard (E2 A2 D3 G3 B3 E4)   A4 = 440 Hz", "Strum: 5 of 6 read, 3 in tune",
             "6  E2    -3.2 cents  [:...:...:...:...:..^|...:...:...:...:...:]  tune up",
             "5  A2    +0.4 cents  [:...:...:...:...:...=...:...:...:...:...:]  in tune",
             "4  D3    not ringing",
             "3  G3   +12.7 cents  [:...:...:...:...:...|...:^..:...:...:...:]  tune down",
             "2  B3    -0.1 cents  [:...:...:...:...:...=...:...:...:...:...:]  in tune",
             "1  E4    +1.0 cents  [:...:...:...:...:...=...:...:...:...:...:]  in tune"}},
        // Narrow: the needle goes, the number, note, offset and way to turn stay.
        StrumCase{"standard_at_40",
                  "standard",
                  kSixStrings,
                  40,
                  {"standard  A4 = 440 Hz", "Strum: 5 of 6 read, 3 in tune",
                   "6  E2    -3.2 cents  tune up", "5  A2    +0.4 cents  in tune",
                   "4  D3    not ringing", "3  G3   +12.7 cents  tune down",
                   "2  B3    -0.1 cents  in tune", "1  E4    +1.0 cents  in tune"}},
        StrumCase{
            "bass_at_60_a_short_needle",
            "bass",
            {-50, 0.0, 33.3, kSilent},
            60,
            {"Tuning: bass (E1 A1 D2 G2)   A4 = 440 Hz", "Strum: 3 of 4 read, 1 in tune",
             "4  E1   -50.0 cents  [^....:....|....:....:]  tune up",
             "3  A1     0.0 cents  [:....:....=....:....:]  in tune",
             "2  D2   +33.3 cents  [:....:....|....:.^..:]  tune down", "1  G2    not ringing"}},
        StrumCase{"seven_strings_at_40",
                  "seven-string",
                  {1.1, kSilent, kSilent, kSilent, kSilent, kSilent, -1.0},
                  40,
                  {"seven-string  A4 = 440 Hz", "Strum: 2 of 7 read, 1 in tune",
                   "7  B1    +1.1 cents  tune down", "6  E2    not ringing", "5  A2    not ringing",
                   "4  D3    not ringing", "3  G3    not ringing", "2  B3    not ringing",
                   "1  E4    -1.0 cents  in tune"}},
        // Nearly in tune, the B and E strings lie under the low strings' partials: not read, but
        // not said to be silent either.
        StrumCase{"standard_hidden_strings_at_40",
                  "standard",
                  {-1.2, 0.4, kSilent, 0.8, kUnclear, kUnclear},
                  40,
                  {"standard  A4 = 440 Hz", "Strum: 3 of 6 read, 2 in tune",
                   "6  E2    -1.2 cents  tune up", "5  A2    +0.4 cents  in tune",
                   "4  D3    not ringing", "3  G3    +0.8 cents  in tune",
                   "2  B3    unclear: pluck it alone", "1  E4    unclear: pluck it alone"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StrumDisplay, StatusLineForPlainTerminals) {
  // The fullest form that fits: with the way to turn, then without it, then the offsets alone.
  EXPECT_EQ(RenderStatusLine(Strum("standard", kSixStrings), 80),
            "Strum   E2 -3.2 up  A2 +0.4 ok  D3 -  G3 +12.7 down  B3 -0.1 ok  E4 +1.0 ok");
  // With the way to turn the line takes 75 characters, over the 69 allowed here; without it, 58.
  EXPECT_EQ(RenderStatusLine(Strum("standard", kSixStrings), 70),
            "Strum   E2 -3.2  A2 +0.4  D3 -  G3 +12.7  B3 -0.1  E4 +1.0");
  // 58 characters no longer fit in 39. Without the note names 33 are left, and the order, lowest
  // string first, is what tells the strings apart.
  EXPECT_EQ(RenderStatusLine(Strum("standard", kSixStrings), 40),
            "Strum -3.2 +0.4 - +12.7 -0.1 +1.0");
  // Wide as the terminal is, seven strings with the way to turn would take 81 characters against
  // 79, so the second form is used.
  EXPECT_EQ(RenderStatusLine(Strum("seven-string", {-20, 0.3, 0, 0, 0, 0, kSilent}), 80),
            "Strum   B1 -20.0  E2 +0.3  A2 0.0  D3 0.0  G3 0.0  B3 0.0  E4 -");
  // "-" stands for a string not ringing and "?" for an unclear one, so the two stay apart even in
  // the shortest form.
  EXPECT_EQ(RenderStatusLine(Strum("standard", {-1.2, 0.4, kSilent, 0.8, kUnclear, kUnclear}), 40),
            "Strum -1.2 +0.4 - +0.8 ? ?");
}

TEST(StrumDisplay, EveryLineFitsItsWidth) {
  // Chosen for long text and edges: offsets past the gauge's 50 cents, -49.96, which rounds to the
  // longer -50.0, eight strings given as a list of notes, and a strum with no string read.
  std::vector<std::pair<const char*, std::vector<double>>> strums = {
      {"bass", {-50, 50, kSilent, 0}},
      {"standard", {-1.2, 0.4, kSilent, 0.8, kUnclear, kUnclear}},
      {"standard", kSixStrings},
      {"standard", {-150, 150, -49.96, 49.96, -99.9, 0.05}},
      {"seven-string", {-50, -50, -50, -50, -50, -50, -50}},
      {"F#1,B1,E2,A2,D3,G3,B3,E4", {-50, 50, -50, 50, -50, 50, -50, 50}},
      {"F#1,B1,E2,A2,D3,G3,B3,E4", {}},
  };
  // The runs 54 to 56 and 74 to 76 step through neighbouring widths, where a layout that is one
  // column too long would show.
  for (int width : {10, 20, 40, 41, 54, 55, 56, 74, 75, 76, 80, 132}) {
    for (const auto& [tuning, cents] : strums) {
      DisplayState state = Strum(tuning, cents);
      std::vector<DisplayLine> lines = RenderDisplay(state, width, true);
      // The number of lines depends on the tuning alone: a narrow display shortens its rows but
      // never drops one, and strings not read keep theirs.
      EXPECT_EQ(lines.size(), STRUM_HEAD_LINES + state.tuning.strings.size()) << tuning;
      for (const DisplayLine& line : lines) {
        EXPECT_LE(static_cast<int>(PlainText(line).size()), std::max(width - 1, 1))
            << tuning << " at width " << width << ": \"" << PlainText(line) << "\"";
      }
      std::string status = RenderStatusLine(state, width);
      EXPECT_LE(static_cast<int>(status.size()), std::max(width - 1, 1))
          << tuning << " at width " << width << ": \"" << status << "\"";
    }
  }
}

TEST(StrumDisplay, ColourOnlyWhenAsked) {
  DisplayState state = Strum("standard", kSixStrings);
  for (const DisplayLine& line : RenderDisplay(state, 80, false)) {
    for (const Span& span : line) {
      EXPECT_EQ(span.colour, Colour::kNone) << "without colour (NO_COLOR): " << span.text;
    }
  }
  // In a strum row the offset is span 1, after the string's number and note.
  std::vector<DisplayLine> lines = RenderDisplay(state, 80, true);
  // Each row's offset in the colour of how close it is; a string not ringing in none.
  auto offsetColour = [&](size_t row) { return lines[STRUM_HEAD_LINES + row][1].colour; };
  EXPECT_EQ(offsetColour(0), Colour::kNear) << "6th string, -3.2 cents";
  EXPECT_EQ(offsetColour(1), Colour::kInTune) << "5th string, +0.4 cents";
  EXPECT_EQ(offsetColour(3), Colour::kOff) << "3rd string, +12.7 cents";
  // Every span is checked, since a row without an offset may be split differently from the others.
  for (const Span& span : lines[STRUM_HEAD_LINES + 2]) {
    EXPECT_EQ(span.colour, Colour::kNone) << "4th string, not ringing: " << span.text;
  }
}

// One state is used all the way through, so what an earlier strum left in it must not show once a
// single note or listening takes over.
TEST(StrumDisplay, BackToTheSingleNoteWhenOneStringIsPlucked) {
  DisplayState state;
  state.tuning = *ParseTuning("standard");
  state.strumHeld = false;
  ShowReading(state, StrumReading(state.tuning, kSixStrings));
  std::vector<std::string> lines = Plain(RenderDisplay(state, 80, false));
  ASSERT_EQ(lines.size(), size_t{STRUM_HEAD_LINES + 6});
  EXPECT_EQ(lines[1], "Strum: 5 of 6 read, 3 in tune");
  // rfind with position 0 can match only at the start, so this asks whether the line begins with
  // "Strum ".
  EXPECT_EQ(RenderStatusLine(state, 50).rfind("Strum ", 0), 0u) << RenderStatusLine(state, 50);
  // The 5th string plucked alone after the strum.
  ShowReading(state, PitchReading{1.5, 110.0});
  lines = Plain(RenderDisplay(state, 80, false));
  ASSERT_EQ(lines.size(), size_t{DISPLAY_LINES});
  EXPECT_EQ(lines[1], "A2  110.00 Hz  0.0 cents  in tune");
  EXPECT_EQ(lines[6], "String 5 (A2): in tune, 0.0 cents");
  EXPECT_EQ(RenderStatusLine(state, 50), "A2  110.00 Hz  0.0 cents  string 5 in tune");
  // A strum again, then nothing: listening.
  ShowReading(state, StrumReading(state.tuning, kSixStrings));
  // Only the heard field changes and the strum's values stay in the state. Listening must take
  // precedence over them, which the return to DISPLAY_LINES lines shows.
  state.heard = Heard::kListening;
  lines = Plain(RenderDisplay(state, 80, false));
  ASSERT_EQ(lines.size(), size_t{DISPLAY_LINES});
  EXPECT_EQ(lines[1], "Listening...");
  // While listening, this flag changes the wording only: the state is otherwise the one that has
  // just said "Listening...".
  state.strumHeld = true;
  EXPECT_EQ(Plain(RenderDisplay(state, 80, false))[1], "Listening for a strum...");
  EXPECT_EQ(RenderStatusLine(state, 80), "Listening for a strum...");
}

}  // namespace
