// Note names, cents, tunings, the reading line and guitar-listen's command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "notes.h"
#include "options.h"

namespace {

// Checks the parts of guitar-listen that turn numbers into text and text into settings: naming a
// frequency, parsing notes and tunings, formatting a reading line and reading the command line.
// Most checks are rows of a table, run one by one through a parameterized test that gives the row
// to the code and compares the result. The small helpers Notes and Parse turn a tuning into
// readable text and a list of arguments into parsed options. The last tests go one step further
// and feed the parsed options to StrumSetupFor, so they cover the way from the command line to the
// strum settings. The tests share no changing state and can run in any order.
struct NamingCase {
  const char* name;
  double frequencyHz;
  // The pitch given to A4. All other notes scale with it, so the same frequency can be in tune for
  // one value and sharp for another.
  double a4Hz;
  const char* note;
  // Signed distance from the named note, positive when sharp. It is relative to a4Hz: 440 Hz is 0
  // cents at A4 = 440 but 1200 * log2(440 / 432) = +31.77 at A4 = 432.
  double cents;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the type
// it prints. Without it a failing row would be shown as raw bytes instead of its name.
void PrintTo(const NamingCase& c, std::ostream* out) { *out << c.name; }

class Naming : public testing::TestWithParam<NamingCase> {};

TEST_P(Naming, NearestNoteAndCents) {
  const NamingCase& c = GetParam();
  NearestNote note = NearestNoteOf(c.frequencyHz, c.a4Hz);
  // NoteName's result is compared with a C string by content, so the spelling matters too: a black
  // key must come out as a sharp, such as C#5.
  EXPECT_EQ(NoteName(note.midi), c.note) << c.frequencyHz << " Hz at A4 = " << c.a4Hz;
  // The expected cents are written to two decimals, so 0.005 allows just for that rounding.
  EXPECT_NEAR(note.cents, c.cents, 0.005) << c.frequencyHz << " Hz at A4 = " << c.a4Hz;
}

// The last two rows sit on either side of the half-way point between A4 and A#4, 440 * 2^(50/1200)
// = about 452.893 Hz. A few thousandths of a hertz flip the answer from A4 +49.99 to A#4 -49.99.
// The lambda makes each row's name part of the test name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Notes, Naming,
    testing::Values(NamingCase{"bass5_low_B", 30.8677, 440, "B0", 0.0},
                    NamingCase{"bass_low_E", 41.2034, 440, "E1", 0.0},
                    NamingCase{"guitar_low_E", 82.4069, 440, "E2", 0.0},
                    NamingCase{"middle_C", 261.6256, 440, "C4", 0.0},
                    NamingCase{"A4", 440.0, 440, "A4", 0.0},
                    NamingCase{"C_sharp_5", 554.3653, 440, "C#5", 0.0},
                    NamingCase{"E6", 1318.51, 440, "E6", 0.0},
                    NamingCase{"flat_E2", 82.389, 440, "E2", -0.38},
                    NamingCase{"sharp_A4", 441.0, 440, "A4", 3.93},
                    NamingCase{"A4_at_442", 442.0, 442, "A4", 0.0},
                    NamingCase{"440_at_A4_432_is_sharp", 440.0, 432, "A4", 31.77},
                    NamingCase{"E2_at_A4_415_is_a_semitone_down", 77.7247, 415, "E2", 0.0},
                    NamingCase{"just_below_half_way_rounds_down", 452.89037, 440, "A4", 49.99},
                    NamingCase{"just_above_half_way_rounds_up", 452.89560, 440, "A#4", -49.99}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Notes, ParseNote) {
  // Notes are MIDI numbers, with A4 = 69 and 12 to the octave: E2 lies 29 semitones below A4, so
  // 69 - 29 = 40.
  EXPECT_EQ(ParseNote("E2"), 40);
  EXPECT_EQ(ParseNote("e2"), 40);
  EXPECT_EQ(ParseNote("C#4"), 61);
  EXPECT_EQ(ParseNote("Db4"), 61);
  EXPECT_EQ(ParseNote("B0"), 23);
  // The octave belongs to the letter, before the flat is applied: C4 is 60, so Cb4 is 59, the same
  // key as B3 and not B4.
  EXPECT_EQ(ParseNote("Cb4"), 59);
  // A note needs a letter from A to G and an octave, with nothing between or after them: "E#"
  // lacks the octave, "E 2" has a space inside and "E2x" has a letter left over.
  for (const char* bad : {"", "H2", "E", "E#", "2", "E2x", "E 2", "E123", "#2"}) {
    // The quotes keep the empty string visible in a failure message.
    EXPECT_EQ(ParseNote(bad), std::nullopt) << '"' << bad << '"';
  }
}

// Joins the names in the order the tuning stores them, so a comparison with the result checks the
// order of the strings as well as their pitches. Flats typed by the user show up as sharps, since
// only the MIDI number is kept in strings.
std::string Notes(const Tuning& tuning) {
  std::string text;
  for (int midi : tuning.strings) {
    if (!text.empty()) text += ' ';
    text += NoteName(midi);
  }
  return text;
}

TEST(Tunings, KnownAndCustom) {
  // Each row has the text given to ParseTuning and the strings expected from it, lowest first. A
  // list typed from high to low, such as E4 to E2, must come back turned round, because string
  // numbers are counted from that order.
  const std::pair<const char*, const char*> expected[] = {
      {"standard", "E2 A2 D3 G3 B3 E4"},
      {"drop-d", "D2 A2 D3 G3 B3 E4"},
      {"half-down", "D#2 G#2 C#3 F#3 A#3 D#4"},
      {"full-down", "D2 G2 C3 F3 A3 D4"},
      {"drop-c", "C2 G2 C3 F3 A3 D4"},
      {"dadgad", "D2 A2 D3 G3 A3 D4"},
      {"open-d", "D2 A2 D3 F#3 A3 D4"},
      {"open-g", "D2 G2 D3 G3 B3 D4"},
      {"open-e", "E2 B2 E3 G#3 B3 E4"},
      {"seven-string", "B1 E2 A2 D3 G3 B3 E4"},
      {"bass", "E1 A1 D2 G2"},
      {"bass5", "B0 E1 A1 D2 G2"},
      {"D2,A2,D3,G3,B3,E4", "D2 A2 D3 G3 B3 E4"},
      {"E4,B3,G3,D3,A2,E2", "E2 A2 D3 G3 B3 E4"},
      {"Eb2,Ab2", "D#2 G#2"},
      // Names and notes in any case; flats beside sharps; B0 to E6.
      {"Standard", "E2 A2 D3 G3 B3 E4"},
      {"DADGAD", "D2 A2 D3 G3 A3 D4"},
      {"d2,bb2,c#3", "D2 A#2 C#3"},
      {"B0,E6", "B0 E6"},
  };
  for (const auto& [name, notes] : expected) {
    std::optional<Tuning> tuning = ParseTuning(name);
    // An assertion that stops the test, because the next line dereferences the optional.
    ASSERT_TRUE(tuning) << name;
    EXPECT_EQ(Notes(*tuning), notes) << name;
  }
  // A new built-in tuning changes this count, and also the number of lines the program test
  // expects from --list-tunings.
  EXPECT_EQ(KnownTunings().size(), 12u);
  // The range is tested one semitone outside each end: A#0 is 22 where B0 is 23, and F6 is 89
  // where E6 is 88. One bad entry rejects the whole list, and spaces after commas are not skipped.
  for (const char* bad :
       {"", "drop d", "E2,,A2", "E2,", ",E2", "E2;A2", "E2,X9", "E2, A2", "A#0", "F6", "C-1,E2"}) {
    EXPECT_EQ(ParseTuning(bad), std::nullopt) << '"' << bad << '"';
  }
}

TEST(Tunings, NearestString) {
  Tuning standard = *ParseTuning("standard");
  StringMatch low = NearestString(standard, 82.0, 440);
  // Strings are numbered as players do, from the highest, so the lowest of six is 6 although it
  // comes first in the tuning.
  EXPECT_EQ(low.number, 6);
  EXPECT_EQ(NoteName(low.midi), "E2");
  // The cents are measured from the matched string: 82.0 Hz against E2 at 82.4069 Hz is about
  // -8.57.
  EXPECT_NEAR(low.cents, 1200 * std::log2(82.0 / 82.4069), 0.01);
  EXPECT_EQ(NearestString(standard, 330.0, 440).number, 1);
  // 200 Hz is about 35 cents above G3 at 196 Hz and far from D3 and B3, hence the third string.
  EXPECT_EQ(NearestString(standard, 200.0, 440).number, 3);
  // Far from every string: still the nearest, by cents.
  EXPECT_EQ(NearestString(standard, 1000.0, 440).number, 1);
  EXPECT_EQ(NearestString(*ParseTuning("bass5"), 31.0, 440).number, 5);
}

TEST(ReadingLine, FieldsForScripts) {
  Tuning standard = *ParseTuning("standard");
  // Seconds and hertz have three decimals, and cents have two and always a sign, so a script can
  // split the line at its spaces.
  EXPECT_EQ(ReadingLine({1.25, 82.389}, 440, standard), "1.250 E2 82.389 -0.38 string=6:E2");
  // The note and its cents come from the nearest note of the scale, while the string field names
  // the nearest string. Here A4 is exactly in tune although the closest string, E4, is 500 cents
  // lower.
  EXPECT_EQ(ReadingLine({0.05, 440.0}, 440, standard), "0.050 A4 440.000 +0.00 string=1:E4");
  // A hair below the note rounds to +0.00, never -0.00.
  EXPECT_EQ(ReadingLine({12.0, 439.9999}, 440, standard), "12.000 A4 440.000 +0.00 string=1:E4");
  EXPECT_EQ(ReadingLine({2.0, 442.0}, 442, standard), "2.000 A4 442.000 +0.00 string=1:E4");
  EXPECT_EQ(ReadingLine({3.1, 31.2}, 440, *ParseTuning("bass5")),
            "3.100 B0 31.200 +18.54 string=5:B0");
}

// Each string's offset in cents, or kSilent where it does not ring.
constexpr double kSilent = NAN;

// One strum reading to format. The cents run from the lowest string up while the printed numbers
// run down to 1, so entry i of n strings is printed as string n - i.
struct StrumLineCase {
  const char* name;
  const char* tuning;
  double a4Hz;
  double seconds;
  std::vector<double> cents;  // lowest string first
  const char* line;
};

void PrintTo(const StrumLineCase& c, std::ostream* out) { *out << c.name; }

class StrumLines : public testing::TestWithParam<StrumLineCase> {};

TEST_P(StrumLines, EveryStringLowToHigh) {
  const StrumLineCase& c = GetParam();
  Tuning tuning = *ParseTuning(c.tuning);
  // The loop below indexes the tuning's strings by the size of the row's cents, so the two must
  // match before it starts.
  ASSERT_EQ(c.cents.size(), tuning.strings.size());
  PitchReading reading{c.seconds, 0.0};
  // A reading with a string count is printed as a strum line. The two-value readings in the test
  // above leave it at its default and get the single-note line.
  reading.strumStrings = static_cast<int>(tuning.strings.size());
  for (size_t i = 0; i < c.cents.size(); ++i) {
    double noteHz = NoteFrequency(tuning.strings[i], c.a4Hz);
    // NaN compares unequal even to itself, so only isnan can find kSilent. A string that does not
    // ring is passed as 0 Hz and printed as "-"; the others are moved from their note by the row's
    // cents, 1200 to the octave.
    reading.strumHz[i] = std::isnan(c.cents[i]) ? 0.0 : noteHz * std::exp2(c.cents[i] / 1200);
  }
  EXPECT_EQ(ReadingLine(reading, c.a4Hz, tuning), c.line);
}

// Cents are counted from the string's own note, not the nearest one: -49.96 on the high E prints
// as E4:-50.0. Flats in a custom list are printed as sharps, so Bb1 appears as A#1.
INSTANTIATE_TEST_SUITE_P(
    ReadingLine, StrumLines,
    testing::Values(
        StrumLineCase{"standard",
                      "standard",
                      440,
                      1.25,
                      {-3.2, 0.4, kSilent, 12.7, -0.1, 1.0},
                      "1.250 strum 6:E2:-3.2 5:A2:+0.4 4:D3:- 3:G3:+12.7 2:B3:-0.1 1:E4:+1.0"},
        // A hair either side of the note is +0.0, never -0.0; tenths rounded half away from 0.
        StrumLineCase{"rounding",
                      "standard",
                      440,
                      12.0,
                      {-0.04, 0.04, 0.0, -0.06, 12.349, -49.96},
                      "12.000 strum 6:E2:+0.0 5:A2:+0.0 4:D3:+0.0 3:G3:-0.1 2:B3:+12.3 1:E4:-50.0"},
        StrumLineCase{"bass_at_442",
                      "bass",
                      442,
                      0.05,
                      {5.0, kSilent, -7.26, 0.5},
                      "0.050 strum 4:E1:+5.0 3:A1:- 2:D2:-7.3 1:G2:+0.5"},
        StrumLineCase{"seven_strings_nothing_rings",
                      "seven-string",
                      440,
                      3.1,
                      {kSilent, kSilent, kSilent, kSilent, kSilent, kSilent, kSilent},
                      "3.100 strum 7:B1:- 6:E2:- 5:A2:- 4:D3:- 3:G3:- 2:B3:- 1:E4:-"},
        StrumLineCase{"seven_strings_sharps_in_a_list",
                      "Bb1,Eb2,Ab2,Db3,Gb3,Bb3,Eb4",
                      440,
                      10.5,
                      {1.04, 0.96, kSilent, -20.0, 33.3, -0.96, 49.9},
                      "10.500 strum 7:A#1:+1.0 6:D#2:+1.0 5:G#2:- 4:C#3:-20.0 3:F#3:+33.3 "
                      "2:A#3:-1.0 1:D#4:+49.9"}),
    [](const auto& info) { return std::string(info.param.name); });

struct CommandLineCase {
  const char* name;
  std::vector<const char*> arguments;
  ListenAction action;
  const char* error;  // a part of the error line, for ListenAction::Error
};

void PrintTo(const CommandLineCase& c, std::ostream* out) { *out << c.name; }

class CommandLine : public testing::TestWithParam<CommandLineCase> {};

// Builds the argc and argv a real main would get, with the program name in slot 0. It is called
// many times in one process, so ParseListenOptions must not carry anything over from one call to
// the next.
ParsedListenOptions Parse(std::vector<const char*> arguments) {
  std::vector<std::string> storage = {"guitar-listen"};
  for (const char* a : arguments) storage.push_back(a);
  std::vector<char*> argv;
  // Pointers are taken only once storage has all its strings. A later push_back could move them
  // and leave earlier pointers dangling.
  for (std::string& s : storage) argv.push_back(s.data());
  // The closing null that argv has by convention; argc, taken from storage, does not count it.
  argv.push_back(nullptr);
  // The strings end with this function, so the parsed options must hold their own copies of
  // whatever the tests read afterwards.
  return ParseListenOptions(static_cast<int>(storage.size()), argv.data());
}

TEST_P(CommandLine, Action) {
  const CommandLineCase& c = GetParam();
  ParsedListenOptions parsed = Parse(c.arguments);
  EXPECT_EQ(parsed.action, c.action) << parsed.error;
  if (c.action == ListenAction::Error) {
    EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
    // The message must fit on one line, with no line break even at its end.
    EXPECT_EQ(parsed.error.find('\n'), std::string::npos) << parsed.error;
  }
}

// Some rows fix an order: a bad --a4 before --help is an error, not the help text. Others fix that
// order does not matter: nine strings with --strum fail whichever option comes first, yet the same
// nine strings alone are accepted. "nan" has its own row because every ordered comparison with NaN
// is false, which can slip past a plain range check.
INSTANTIATE_TEST_SUITE_P(
    Options, CommandLine,
    testing::Values(
        CommandLineCase{"none", {}, ListenAction::Listen, ""},
        CommandLineCase{"help", {"--help"}, ListenAction::Help, ""},
        CommandLineCase{
            "help_after_a_bad_value", {"--a4", "300", "--help"}, ListenAction::Error, "400 to 480"},
        CommandLineCase{"version", {"--version"}, ListenAction::Version, ""},
        CommandLineCase{"list", {"--list-tunings"}, ListenAction::ListTunings, ""},
        CommandLineCase{"all",
                        {"-i", "f.wav", "--a4=442.5", "-t", "bass5", "-d", "hw:1"},
                        ListenAction::Listen,
                        ""},
        CommandLineCase{"a4_low", {"--a4", "399.99"}, ListenAction::Error, "400 to 480"},
        CommandLineCase{"a4_high", {"--a4", "481"}, ListenAction::Error, "400 to 480"},
        CommandLineCase{"a4_words", {"--a4", "440Hz"}, ListenAction::Error, "440Hz"},
        CommandLineCase{"a4_empty", {"--a4="}, ListenAction::Error, "400 to 480"},
        CommandLineCase{"a4_nan", {"--a4", "nan"}, ListenAction::Error, "400 to 480"},
        CommandLineCase{"a4_missing", {"--a4"}, ListenAction::Error, "--a4 needs a value"},
        CommandLineCase{"tuning_unknown",
                        {"--tuning", "drop-q"},
                        ListenAction::Error,
                        "unknown tuning \"drop-q\""},
        CommandLineCase{"tuning_bad_list", {"--tuning", "E2,H3"}, ListenAction::Error, "\"H3\""},
        // A bad list names its bad note.
        CommandLineCase{
            "tuning_space", {"--tuning", "D2, A2,D3"}, ListenAction::Error, "\" A2\" is no note"},
        CommandLineCase{
            "tuning_two_commas", {"--tuning", "D2,A2,D3,,G3"}, ListenAction::Error, "empty note"},
        CommandLineCase{
            "tuning_last_comma", {"--tuning", "D2,A2,"}, ListenAction::Error, "empty note"},
        CommandLineCase{
            "tuning_letter_h", {"--tuning", "H2,A2"}, ListenAction::Error, "\"H2\" is no note"},
        CommandLineCase{"tuning_too_low",
                        {"--tuning", "C-1"},
                        ListenAction::Error,
                        "\"C-1\" is outside B0 to E6"},
        CommandLineCase{
            "tuning_too_high", {"--tuning", "E2,G9"}, ListenAction::Error, "\"G9\" is outside"},
        CommandLineCase{
            "tuning_name_in_capitals", {"--tuning", "Standard"}, ListenAction::Listen, ""},
        // An option that takes no value, given one.
        CommandLineCase{
            "help_with_value", {"--help=x"}, ListenAction::Error, "--help takes no value"},
        CommandLineCase{"list_tunings_with_value",
                        {"--list-tunings=x"},
                        ListenAction::Error,
                        "--list-tunings takes no value"},
        CommandLineCase{"unknown_long", {"--frobnicate"}, ListenAction::Error, "--frobnicate"},
        CommandLineCase{"unknown_short", {"-x"}, ListenAction::Error, "-x"},
        CommandLineCase{"stray_argument", {"file.wav"}, ListenAction::Error, "file.wav"},
        CommandLineCase{"empty_input", {"--input="}, ListenAction::Error, "--input"},
        CommandLineCase{"strum", {"--strum"}, ListenAction::Listen, ""},
        CommandLineCase{
            "strum_short_with_tuning", {"-s", "-t", "seven-string"}, ListenAction::Listen, ""},
        CommandLineCase{
            "strum_with_value", {"--strum=x"}, ListenAction::Error, "--strum takes no value"},
        // Too many strings for a strum, whichever comes first.
        CommandLineCase{
            "strum_nine_strings",
            {"--strum", "--tuning", "B0,E1,A1,D2,G2,C3,F3,A3,D4"},
            ListenAction::Error,
            "--strum reads tunings of 2 to 8 strings, and \"B0,E1,A1,D2,G2,C3,F3,A3,D4\" has 9"},
        CommandLineCase{"nine_strings_then_strum",
                        {"-t", "B0,E1,A1,D2,G2,C3,F3,A3,D4", "-s"},
                        ListenAction::Error,
                        "has 9"},
        CommandLineCase{"strum_one_string", {"-s", "-t", "E2"}, ListenAction::Error, "has 1"},
        CommandLineCase{"nine_strings_without_strum",
                        {"-t", "B0,E1,A1,D2,G2,C3,F3,A3,D4"},
                        ListenAction::Listen,
                        ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLine, Values) {
  ParsedListenOptions parsed = Parse({"--input", "take.flac", "--a4", "442.5", "--tuning",
                                      "D2,A2,D3,G3,B3,E4", "--device", "hw:1"});
  ASSERT_EQ(parsed.action, ListenAction::Listen) << parsed.error;
  EXPECT_EQ(parsed.options.input, "take.flac");
  // Exact equality is fine here, since 442.5 has an exact binary representation.
  EXPECT_EQ(parsed.options.a4Hz, 442.5);
  EXPECT_EQ(parsed.options.device, "hw:1");
  EXPECT_EQ(Notes(parsed.options.tuning), "D2 A2 D3 G3 B3 E4");
  // With no arguments the defaults must be complete enough to listen with: A4 = 440, the standard
  // tuning, no input file, no device and no forced strum.
  ParsedListenOptions defaults = Parse({});
  EXPECT_EQ(defaults.options.a4Hz, 440.0);
  EXPECT_EQ(defaults.options.tuning.name, "standard");
  EXPECT_TRUE(defaults.options.input.empty());
  EXPECT_TRUE(defaults.options.device.empty());
  EXPECT_FALSE(defaults.options.strum);
  EXPECT_TRUE(Parse({"-s"}).options.strum);
}

struct StrumSetupCase {
  const char* name;
  std::vector<const char*> arguments;
  // --strum gives kHeld; without it a tuning of 2 to 8 strings gives kAuto, and one with fewer or
  // more gives kOff.
  StrumMode mode;
  std::vector<double> stringsHz;  // the first and last, to a hundredth of a hertz
};

void PrintTo(const StrumSetupCase& c, std::ostream* out) { *out << c.name; }

class StrumSetups : public testing::TestWithParam<StrumSetupCase> {};

TEST_P(StrumSetups, TheTuningsStringsAtA4AndTheMode) {
  const StrumSetupCase& c = GetParam();
  ParsedListenOptions parsed = Parse(c.arguments);
  ASSERT_EQ(parsed.action, ListenAction::Listen) << parsed.error;
  StrumSetup setup = StrumSetupFor(parsed.options);
  EXPECT_EQ(setup.mode, c.mode);
  // Checked before front and back are used. It holds for kOff as well: a nine-string tuning still
  // gets all its nine frequencies.
  ASSERT_EQ(setup.stringsHz.size(), parsed.options.tuning.strings.size());
  EXPECT_NEAR(setup.stringsHz.front(), c.stringsHz.front(), 0.01) << "lowest string";
  EXPECT_NEAR(setup.stringsHz.back(), c.stringsHz.back(), 0.01) << "highest string";
  // The frequencies must rise from the lowest string to the highest, the order in which the tuning
  // keeps its strings.
  EXPECT_TRUE(std::is_sorted(setup.stringsHz.begin(), setup.stringsHz.end()));
}

// The frequencies follow --a4: low E at A4 = 442 is 82.4069 * 442 / 440 = 82.78 Hz. The row with
// "-st" also checks bundled short options, where s takes no value and t takes the next argument.
INSTANTIATE_TEST_SUITE_P(
    Options, StrumSetups,
    testing::Values(
        StrumSetupCase{"standard_by_itself", {}, StrumMode::kAuto, {82.41, 329.63}},
        StrumSetupCase{"held", {"--strum"}, StrumMode::kHeld, {82.41, 329.63}},
        StrumSetupCase{"at_a4_442", {"-s", "--a4", "442"}, StrumMode::kHeld, {82.78, 331.13}},
        StrumSetupCase{"bass", {"-t", "bass"}, StrumMode::kAuto, {41.20, 98.00}},
        StrumSetupCase{
            "seven_strings_held", {"-st", "seven-string"}, StrumMode::kHeld, {61.74, 329.63}},
        StrumSetupCase{
            "eight_strings", {"-t", "F#1,B1,E2,A2,D3,G3,B3,E4"}, StrumMode::kAuto, {46.25, 329.63}},
        StrumSetupCase{"nine_strings_note_by_note",
                       {"-t", "B0,E1,A1,D2,G2,C3,F3,A3,D4"},
                       StrumMode::kOff,
                       {30.87, 293.66}},
        StrumSetupCase{"one_string_note_by_note", {"-t", "A2"}, StrumMode::kOff, {110.0, 110.0}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
