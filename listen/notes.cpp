// Note names and frequencies of twelve-tone equal temperament, the tunings guitar-listen knows, and
// the reading line it writes for scripts.
#include "notes.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace {

// Converts between frequencies, MIDI numbers, note names and tunings, and formats the text line
// for a reading. Everything meets in the MIDI number: ParseNote and NearestNoteOf produce one,
// while NoteFrequency and NoteName turn one back into hertz or text. ParseTuning builds a sorted
// list of such numbers, which NearestString and StrumFields rely on, since they number strings by
// position. ReadingLine ties these together, choosing between a strum line and a single-note line.
// The only shared state is constant tables, so calls need no order.
constexpr std::array<const char*, 12> kNoteNames = {"C",  "C#", "D",  "D#", "E",  "F",
                                                    "F#", "G",  "G#", "A",  "A#", "B"};
// Semitones above C of the letters C D E F G A B.
constexpr std::array<int, 7> kLetterSemitones = {9, 11, 0, 2, 4, 5, 7};  // A B C D E F G

// MIDI numbers of the strings, lowest first.
const std::vector<Tuning>& Tunings() {
  // Built on the first call and kept until the program ends, so the span from KnownTunings stays
  // valid. Names must be lower case, because ParseTuning lowers only the user's text before
  // comparing.
  static const std::vector<Tuning> tunings = {
      {"standard", {40, 45, 50, 55, 59, 64}},
      {"drop-d", {38, 45, 50, 55, 59, 64}},
      {"half-down", {39, 44, 49, 54, 58, 63}},
      {"full-down", {38, 43, 48, 53, 57, 62}},
      {"drop-c", {36, 43, 48, 53, 57, 62}},
      {"dadgad", {38, 45, 50, 55, 57, 62}},
      {"open-d", {38, 45, 50, 54, 57, 62}},
      {"open-g", {38, 43, 50, 55, 59, 62}},
      {"open-e", {40, 47, 52, 56, 59, 64}},
      {"seven-string", {35, 40, 45, 50, 55, 59, 64}},
      {"bass", {28, 33, 38, 43}},
      {"bass5", {23, 28, 33, 38, 43}},
  };
  return tunings;
}

}  // namespace

// Measures the distance from A4 in semitones, rounds it to a note and gives the remainder as
// cents. At A4 = 440, 82.389 Hz is -29.0038 semitones: note 69 - 29 = 40 (E2), -0.38 cents. Both
// frequencies must be positive and finite, or the logarithm has no value to cast to int.
NearestNote NearestNoteOf(double frequencyHz, double a4Hz) {
  double semitones = 12.0 * std::log2(frequencyHz / a4Hz);
  double nearest = std::round(semitones);
  return {A4_MIDI + static_cast<int>(nearest), 100.0 * (semitones - nearest)};
}

double NoteFrequency(int midi, double a4Hz) { return a4Hz * std::exp2((midi - A4_MIDI) / 12.0); }

std::string NoteName(int midi) {
  int octave = midi / 12 - 1;
  // Integer division truncates toward zero, so negative numbers are shifted to round down: -1
  // gives -23 / 12 - 1 = -2, hence "B-2", just under "C-1" at 0.
  if (midi < 0) octave = (midi - 11) / 12 - 1;
  // The second modulo lifts a negative remainder into 0 to 11, keeping the table index in bounds.
  int semitone = ((midi % 12) + 12) % 12;
  return kNoteNames[semitone] + std::to_string(octave);
}

// Reads letter, accidental, sign and octave from left to right and refuses anything left over. An
// accidental may cross an octave line: "Cb4" is 5 * 12 - 1 = 59, the same as B3.
std::optional<int> ParseNote(std::string_view text) {
  if (text.empty()) return std::nullopt;
  char letter = text[0];
  if (letter >= 'a' && letter <= 'g') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'G') return std::nullopt;
  int semitone = kLetterSemitones[letter - 'A'];
  size_t at = 1;
  if (at < text.size() && text[at] == '#') {
    ++semitone;
    ++at;
  } else if (at < text.size() && text[at] == 'b') {
    --semitone;
    ++at;
  }
  bool negative = at < text.size() && text[at] == '-';
  if (negative) ++at;
  // One or two digits must remain. This refuses "E" and "E-", and keeps the octave at 99 or less,
  // so the arithmetic below cannot overflow.
  if (at >= text.size() || text.size() - at > 2) return std::nullopt;
  int octave = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return std::nullopt;
    octave = octave * 10 + (text[at] - '0');
  }
  if (negative) octave = -octave;
  int midi = (octave + 1) * 12 + semitone;
  if (midi < 0 || midi > 127) return std::nullopt;
  return midi;
}

std::span<const Tuning> KnownTunings() { return Tunings(); }

// Tries the known names first, then reads the text as a list. The first bad note ends the parse,
// and the error text is written only on failure.
std::optional<Tuning> ParseTuning(std::string_view text, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<Tuning> {
    if (error != nullptr) *error = std::move(why);
    return std::nullopt;
  };
  auto quoted = [](std::string_view part) {
    std::string text = "\"";
    text.append(part);
    text.push_back('"');
    return text;
  };
  // Names in any case: "Standard", "DADGAD".
  for (const Tuning& tuning : Tunings()) {
    bool same = tuning.name.size() == text.size();
    for (size_t i = 0; same && i < text.size(); ++i) {
      same = std::tolower(static_cast<unsigned char>(text[i])) == tuning.name[i];
    }
    if (same) return tuning;
  }
  // Neither a name nor a list of notes: an unknown name.
  if (text.find(',') == std::string_view::npos && !ParseNote(text)) {
    return fail("unknown tuning " + quoted(text) +
                " (--list-tunings lists them; or give notes such as D2,A2,D3,G3,B3,E4)");
  }
  // The name keeps the text as typed, even though the strings are sorted afterwards.
  Tuning custom{std::string(text), {}};
  std::string_view rest = text;
  while (true) {
    size_t comma = rest.find(',');
    // Without a comma the position is npos, and substr then takes all that is left.
    std::string_view part = rest.substr(0, comma);
    if (part.empty()) {
      return fail("tuning " + quoted(text) +
                  " has an empty note (two commas in a row, or one at an end)");
    }
    std::optional<int> midi = ParseNote(part);
    if (!midi) {
      return fail("tuning " + quoted(text) + ": " + quoted(part) +
                  " is no note; a note is a letter A to G, then # or b if need be, then the "
                  "octave, without spaces: E2, F#3, Bb1");
    }
    if (*midi < LOWEST_STRING_MIDI || *midi > HIGHEST_STRING_MIDI) {
      return fail("tuning " + quoted(text) + ": " + quoted(part) + " is outside " +
                  NoteName(LOWEST_STRING_MIDI) + " to " + NoteName(HIGHEST_STRING_MIDI) +
                  ", the notes guitar-listen reads");
    }
    custom.strings.push_back(*midi);
    // Only a missing comma ends the loop. After "E2," the rest is empty and goes round once more,
    // so that the trailing comma is reported as an empty note.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Lowest first, so that the highest string is string 1 as players number them.
  std::stable_sort(custom.strings.begin(), custom.strings.end());
  return custom;
}

// Compares distances in cents, not hertz, so that low and high strings are weighed alike. On a tie
// the lower string stays, as only a strictly smaller distance replaces it. A tuning without
// strings gives number 0.
StringMatch NearestString(const Tuning& tuning, double frequencyHz, double a4Hz) {
  StringMatch best{0, 0, 0.0};
  double bestDistance = INFINITY;
  int count = static_cast<int>(tuning.strings.size());
  for (int i = 0; i < count; ++i) {
    int midi = tuning.strings[i];
    double cents = 1200.0 * std::log2(frequencyHz / NoteFrequency(midi, a4Hz));
    if (std::fabs(cents) < bestDistance) {
      bestDistance = std::fabs(cents);
      // The list runs low to high while players count from the top: with six strings, index 0 is
      // string 6.
      best = {count - i, midi, cents};
    }
  }
  return best;
}

namespace {

// "6:E2:-3.2 5:A2:+0.4 4:D3:- ...": each string low to high, its offset from its own note, or "-"
// where it does not ring.
std::string StrumFields(const PitchReading& reading, double a4Hz, const Tuning& tuning) {
  int count = static_cast<int>(tuning.strings.size());
  std::string text;
  for (int i = 0; i < count; ++i) {
    int midi = tuning.strings[static_cast<size_t>(i)];
    text += ' ' + std::to_string(count - i) + ':' + NoteName(midi) + ':';
    // Strings beyond those the reading holds count as silent, which also keeps the index inside
    // the array.
    double hz = i < std::min(reading.strumStrings, MAX_STRUM_STRINGS)
                    ? reading.strumHz[static_cast<size_t>(i)]
                    : 0.0;
    // Written as a negated test so that NaN is taken as not ringing too.
    if (!(hz > 0.0) || !std::isfinite(hz)) {
      text += '-';
      continue;
    }
    // Rounded first, so that a string a hair flat of its note is "+0.0", never "-0.0".
    double cents = std::round(1200.0 * std::log2(hz / NoteFrequency(midi, a4Hz)) * 10.0) / 10.0;
    // Negative zero equals zero, so this assignment drops its sign: -0.04 cents rounds to -0.0 and
    // prints as "+0.0".
    if (cents == 0.0) cents = 0.0;
    char field[32];
    std::snprintf(field, sizeof field, "%+.1f", cents);
    text += field;
  }
  return text;
}

}  // namespace

std::string ReadingLine(const PitchReading& reading, double a4Hz, const Tuning& tuning) {
  // A positive string count marks a strum reading; the single frequency is then not looked at.
  if (reading.strumStrings > 0) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", reading.seconds);
    return seconds + std::string(" strum") + StrumFields(reading, a4Hz, tuning);
  }
  NearestNote note = NearestNoteOf(reading.frequencyHz, a4Hz);
  // Rounded first, so that a reading a hair below zero is "+0.00", never "-0.00".
  double cents = std::round(note.cents * 100.0) / 100.0;
  if (cents == 0.0) cents = 0.0;
  char line[160];
  // The sign is printed apart from the magnitude, so that it is there for positive offsets as
  // well.
  std::snprintf(line, sizeof line, "%.3f %s %.3f %c%.2f", reading.seconds,
                NoteName(note.midi).c_str(), reading.frequencyHz, cents < 0 ? '-' : '+',
                std::fabs(cents));
  std::string text = line;
  if (!tuning.strings.empty()) {
    // The string is matched separately from the note and may differ from it: in standard tuning
    // 100 Hz reads as G2, +35 cents, yet its nearest string is 5:A2.
    StringMatch string = NearestString(tuning, reading.frequencyHz, a4Hz);
    text += " string=" + std::to_string(string.number) + ":" + NoteName(string.midi);
  }
  return text;
}
