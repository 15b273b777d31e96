// The live display: what the listener shows on a terminal, drawn as plain lines from its state so
// that it can be checked without a terminal. Terminal output is elsewhere (terminal.h).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "notes.h"

// Within this of a note, it is in tune.
inline constexpr double IN_TUNE_CENTS = 1.0;
// How fast the strobe drifts: cells per second for each cent off.
inline constexpr double STROBE_CELLS_PER_S_PER_CENT = 1.0;
// One bright and one dark band of the strobe, in cells.
inline constexpr double STROBE_PERIOD_CELLS = 10.0;

enum class Heard {
  kListening,  // sound comes in, no pitch in it
  kReading,    // a pitch is heard (or was, a moment ago)
  kNoSound,    // the input is gone; trying again
};

struct DisplayState {
  double a4Hz = DEFAULT_A4_HZ;
  Tuning tuning;
  std::string device;  // as the user named it; empty for "default"
  Heard heard = Heard::kListening;
  double frequencyHz = 0;  // of the reading, with kReading
  double strobeCells = 0;  // where the strobe has drifted to (AdvanceStrobe)
  // With kReading, a strum reading where strumStrings > 0: each string's frequency, lowest first,
  // or 0 where it is not read, and whether something sounds there all the same. It is shown
  // instead of the single note.
  int strumStrings = 0;
  std::array<double, MAX_STRUM_STRINGS> strumHz{};
  std::array<bool, MAX_STRUM_STRINGS> strumUnclear{};
  bool strumHeld = false;  // --strum: only strums are read
};

enum class Colour { kNone, kInTune, kNear, kOff, kStrobe, kAlert };

struct Span {
  std::string text;
  Colour colour = Colour::kNone;
};
using DisplayLine = std::vector<Span>;

// The engine's newest reading, to be shown from now on: a strum's strings, or a single note (also
// one string plucked alone after a strum).
void ShowReading(DisplayState& state, const PitchReading& reading);

// DISPLAY_LINES lines, or for a strum STRUM_HEAD_LINES and a row for each string of the tuning
// (low to high); none wider than `width` - 1 columns (so that no terminal wraps them). Without
// `colour` every span is Colour::kNone.
std::vector<DisplayLine> RenderDisplay(const DisplayState& state, int width, bool colour);
inline constexpr int DISPLAY_LINES = 7;
inline constexpr int STRUM_HEAD_LINES = 2;

// One line for a terminal that can only go back to the start of the line: the reading, a small
// needle and the string, or each string of a strum; no wider than `width` - 1.
std::string RenderStatusLine(const DisplayState& state, int width);

// The tuning's name and A4: the first line of the display.
std::string HeaderText(const DisplayState& state, int width);

std::string PlainText(const DisplayLine& line);

// The strobe's position after `seconds` at `cents` off: it moves right when sharp, left when flat,
// and stands still in tune.
double AdvanceStrobe(double strobeCells, double cents, double seconds);
