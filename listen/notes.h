// Notes of twelve-tone equal temperament, the tunings a player tunes to, and the reading line that
// scripts read.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pitch.h"

inline constexpr double DEFAULT_A4_HZ = 440.0;
inline constexpr double MIN_A4_HZ = 400.0;
inline constexpr double MAX_A4_HZ = 480.0;
inline constexpr int A4_MIDI = 69;
// The notes a tuning's strings may have: from a five-string bass's low B to the 24th fret of a
// guitar's first string, what the listener is made and measured for.
inline constexpr int LOWEST_STRING_MIDI = 23;   // B0
inline constexpr int HIGHEST_STRING_MIDI = 88;  // E6

// The note nearest to a frequency, as a MIDI number (69 is A4, 40 is E2), and the frequency's
// offset from it in cents, from -50 to +50.
struct NearestNote {
  int midi;
  double cents;
};
NearestNote NearestNoteOf(double frequencyHz, double a4Hz);
double NoteFrequency(int midi, double a4Hz);
// Sharps only, scientific octave numbers: "E2", "C#4", "B0".
std::string NoteName(int midi);
// "E2", "c#4", "Db3": a letter, an optional # or b, and an octave number.
std::optional<int> ParseNote(std::string_view text);

struct Tuning {
  std::string name;          // "standard", "drop-d", ... or the list as the user gave it
  std::vector<int> strings;  // MIDI numbers, lowest string first
};
std::span<const Tuning> KnownTunings();
// A known tuning's name (in any case), or a comma-separated list of notes such as
// "D2,A2,D3,G3,B3,E4" (any case, sharps or flats, B0 to E6). When it is neither, `error` (if given)
// gets one line that names what is wrong: the unknown name, or the bad note of a list.
std::optional<Tuning> ParseTuning(std::string_view text, std::string* error = nullptr);

// The string of a tuning nearest to a frequency. Strings are numbered as players do: 1 is the
// highest.
struct StringMatch {
  int number;
  int midi;
  double cents;  // the frequency against the string's note
};
StringMatch NearestString(const Tuning& tuning, double frequencyHz, double a4Hz);

// "1.250 E2 82.389 -0.38" and the tuning's string after it, without a line end. A strum reading:
// "1.250 strum 6:E2:-3.2 5:A2:+0.4 4:D3:- ...", each string of the tuning low to high with its
// number, its note and its offset from it in cents, or "-" where it does not ring.
std::string ReadingLine(const PitchReading& reading, double a4Hz, const Tuning& tuning);
