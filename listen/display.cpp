// Draws the live display from its state: header, reading, needle, strobe and string.
#include "display.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr int kWidestScaleColumns = 101;
constexpr int kNarrowestScaleColumns = 11;
constexpr double kNearCents = 10.0;
constexpr double kScaleCents = 50.0;
// From faint to bright: the strobe's bands in plain characters.
constexpr std::string_view kStrobeRamp = " .:-=+*#%@";

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// "+5.0", "-0.3", "0.0": no sign on a zero, which is neither flat nor sharp.
std::string Cents(double cents) {
  double rounded = std::round(cents * 10) / 10;
  if (rounded == 0) return "0.0";
  return Format("%+.1f", rounded);
}

std::string Hz(double hz) {
  // 440 Hz as "440", 442.5 Hz as "442.5".
  std::string text = Format("%.2f", hz);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

// As the offset is shown, to a tenth: "+1.0 cents" is in tune, "+1.1" is not.
bool InTune(double cents) { return std::abs(std::round(cents * 10) / 10) <= IN_TUNE_CENTS; }

Colour OffsetColour(double cents, bool colour) {
  if (!colour) return Colour::kNone;
  double off = std::abs(cents);
  if (InTune(cents)) return Colour::kInTune;
  if (off <= kNearCents) return Colour::kNear;
  return Colour::kOff;
}

Colour Maybe(Colour c, bool colour) { return colour ? c : Colour::kNone; }

int Columns(int width) { return std::max(width - 1, 1); }

// The scale's width: odd, so that 0 has a column of its own.
int ScaleColumns(int width) {
  int columns = std::clamp(Columns(width), kNarrowestScaleColumns, kWidestScaleColumns);
  return columns % 2 == 1 ? columns : columns - 1;
}

int ScaleColumn(double cents, int columns) {
  double half = (columns - 1) / 2.0;
  double c = std::clamp(cents, -kScaleCents, kScaleCents);
  return static_cast<int>(std::lround(half + c / kScaleCents * half));
}

void Clip(DisplayLine& line, int width) {
  size_t room = static_cast<size_t>(Columns(width));
  for (Span& span : line) {
    if (span.text.size() > room) span.text.resize(room);
    room -= span.text.size();
  }
}

std::string ScaleLabels(int columns) {
  std::string labels(static_cast<size_t>(columns), ' ');
  auto put = [&](std::string_view text, int centre) {
    int at = std::clamp(centre - static_cast<int>(text.size()) / 2, 0,
                        columns - static_cast<int>(text.size()));
    std::copy(text.begin(), text.end(), labels.begin() + at);
  };
  put("-50", 1);
  put("+50", columns - 2);
  put("0", ScaleColumn(0, columns));
  if (columns >= 31) {
    put("-25", ScaleColumn(-25, columns));
    put("+25", ScaleColumn(25, columns));
  }
  return labels;
}

std::string ScaleTrack(int columns) {
  std::string track(static_cast<size_t>(columns), '.');
  // A tick every 10 cents where there is room, else every 25.
  int step = columns >= 41 ? 10 : 25;
  for (int cents = -50; cents <= 50; cents += step) {
    track[static_cast<size_t>(ScaleColumn(cents, columns))] = ':';
  }
  track[static_cast<size_t>(ScaleColumn(0, columns))] = '|';
  return track;
}

DisplayLine NeedleLine(double cents, int columns, bool colour) {
  // In tune, the needle stands on the centre with a mark on either side.
  bool inTune = InTune(cents);
  std::string mark = inTune ? ">^<" : "^";
  int start = inTune ? ScaleColumn(0, columns) - 1 : ScaleColumn(cents, columns);
  return {{std::string(static_cast<size_t>(start), ' ')}, {mark, OffsetColour(cents, colour)}};
}

std::string Strobe(double strobeCells, int columns) {
  std::string line(static_cast<size_t>(columns), ' ');
  const double kTwoPi = 2 * std::acos(-1.0);
  for (int i = 0; i < columns; ++i) {
    double brightness = 0.5 + 0.5 * std::cos(kTwoPi * (i - strobeCells) / STROBE_PERIOD_CELLS);
    size_t level = static_cast<size_t>(std::lround(brightness * (kStrobeRamp.size() - 1)));
    line[static_cast<size_t>(i)] = kStrobeRamp[level];
  }
  return line;
}

std::string DeviceName(const DisplayState& state) {
  return state.device.empty() ? "default" : state.device;
}

// Which way to turn the peg; "in tune" within a cent.
std::string Way(double cents) {
  return InTune(cents) ? "in tune" : cents < 0 ? "tune up" : "tune down";
}

// "string 5 (A2): tune up, -12.3 cents"; the way to turn as "in tune" within a cent.
std::string StringText(const DisplayState& state, bool brief) {
  StringMatch string = NearestString(state.tuning, state.frequencyHz, state.a4Hz);
  std::string way = Way(string.cents);
  if (brief) return "string " + std::to_string(string.number) + " " + way;
  return "String " + std::to_string(string.number) + " (" + NoteName(string.midi) + "): " + way +
         ", " + Cents(string.cents) + " cents";
}

std::string ReadingText(const DisplayState& state) {
  NearestNote note = NearestNoteOf(state.frequencyHz, state.a4Hz);
  return NoteName(note.midi) + "  " + Format("%.2f", state.frequencyHz) + " Hz  " +
         Cents(note.cents) + " cents";
}

std::string NotHearingText(const DisplayState& state) {
  if (state.heard == Heard::kNoSound) {
    return "No sound comes in from \"" + DeviceName(state) + "\": trying again";
  }
  return state.strumHeld ? "Listening for a strum..." : "Listening...";
}

bool ShowsStrum(const DisplayState& state) {
  return state.heard == Heard::kReading && state.strumStrings > 0;
}

// One string of a strum: its number as players count them, its note, and its frequency (0 where
// it is not read; `unclear` where it may ring all the same).
struct StrumString {
  int number;
  int midi;
  double hz;
  bool unclear;
  bool Rings() const { return hz > 0 && std::isfinite(hz); }
};

std::vector<StrumString> StrumStrings(const DisplayState& state) {
  int count = std::min(static_cast<int>(state.tuning.strings.size()), MAX_STRUM_STRINGS);
  std::vector<StrumString> strings;
  for (int i = 0; i < count; ++i) {
    bool reported = i < state.strumStrings;
    double hz = reported ? state.strumHz[static_cast<size_t>(i)] : 0.0;
    bool unclear = reported && state.strumUnclear[static_cast<size_t>(i)];
    strings.push_back({count - i, state.tuning.strings[static_cast<size_t>(i)], hz, unclear});
  }
  return strings;
}

double StringCents(const StrumString& string, double a4Hz) {
  return 1200.0 * std::log2(string.hz / NoteFrequency(string.midi, a4Hz));
}

std::string PadRight(std::string text, size_t columns) {
  if (text.size() < columns) text.resize(columns, ' ');
  return text;
}

std::string PadLeft(const std::string& text, size_t columns) {
  return text.size() < columns ? std::string(columns - text.size(), ' ') + text : text;
}

// "6  E2    -3.2 cents  [...]  tune up": the row's width without its needle, and what the needle
// and its brackets add.
constexpr int kStrumRowColumns = 30;
constexpr int kStrumNeedleExtra = 4;
// The needle of a strum's row: wide where there is room, else short, else none.
int StrumNeedleColumns(int width) {
  for (int needle : {41, 21}) {
    if (kStrumRowColumns + kStrumNeedleExtra + needle <= Columns(width)) return needle;
  }
  return 0;
}

DisplayLine StrumRow(const StrumString& string, double a4Hz, int needleColumns, bool colour) {
  std::string head = std::to_string(string.number) + "  " + PadRight(NoteName(string.midi), 3);
  // A string hidden under another's partials may ring in tune or out: the player plucks it alone.
  if (!string.Rings()) {
    return {{head + (string.unclear ? "   unclear: pluck it alone" : "   not ringing")}};
  }
  double cents = StringCents(string, a4Hz);
  Colour offset = OffsetColour(cents, colour);
  DisplayLine row = {{head + "  "}, {PadLeft(Cents(cents), 5) + " cents", offset}};
  if (needleColumns > 0) {
    std::string track = ScaleTrack(needleColumns);
    size_t at = static_cast<size_t>(ScaleColumn(cents, needleColumns));
    row.push_back({"  [" + track.substr(0, at)});
    row.push_back({InTune(cents) ? "=" : "^", offset});
    row.push_back({track.substr(at + 1) + "]"});
  }
  row.push_back({"  " + Way(cents), offset});
  return row;
}

// "Strum: 5 of 6 read, 3 in tune".
std::string StrumTitle(const std::vector<StrumString>& strings, double a4Hz) {
  int read = 0;
  int inTune = 0;
  for (const StrumString& string : strings) {
    if (!string.Rings()) continue;
    ++read;
    if (InTune(StringCents(string, a4Hz))) ++inTune;
  }
  return "Strum: " + std::to_string(read) + " of " + std::to_string(strings.size()) + " read, " +
         std::to_string(inTune) + " in tune";
}

std::vector<DisplayLine> StrumLines(const DisplayState& state, int width, bool colour) {
  std::vector<StrumString> strings = StrumStrings(state);
  std::vector<DisplayLine> lines = {{{HeaderText(state, width)}},
                                    {{StrumTitle(strings, state.a4Hz)}}};
  int needle = StrumNeedleColumns(width);
  for (const StrumString& string : strings) {
    lines.push_back(StrumRow(string, state.a4Hz, needle, colour));
  }
  for (DisplayLine& line : lines) Clip(line, width);
  return lines;
}

// A strum on one line, the fullest form that fits: "Strum  E2 -3.2 up  A2 +0.4 ok  D3 -  B3 ?  ..."
// (- not ringing, ? unclear), then without the way to turn, then the offsets alone.
std::string StrumStatusText(const DisplayState& state, int width) {
  std::vector<StrumString> strings = StrumStrings(state);
  std::string text;
  for (int form = 0; form < 3; ++form) {
    text = form < 2 ? "Strum " : "Strum";
    for (const StrumString& string : strings) {
      text += form < 2 ? "  " + NoteName(string.midi) + " " : " ";
      if (!string.Rings()) {
        text += string.unclear ? "?" : "-";
        continue;
      }
      double cents = StringCents(string, state.a4Hz);
      text += Cents(cents);
      if (form == 0) text += InTune(cents) ? " ok" : cents < 0 ? " up" : " down";
    }
    if (static_cast<int>(text.size()) <= Columns(width)) break;
  }
  return text;
}

}  // namespace

std::string HeaderText(const DisplayState& state, int width) {
  std::string notes;
  for (int midi : state.tuning.strings) {
    if (!notes.empty()) notes += ' ';
    notes += NoteName(midi);
  }
  std::string a4 = "A4 = " + Hz(state.a4Hz) + " Hz";
  const std::string& name = state.tuning.name;
  // The fullest header that fits.
  std::vector<std::string> choices = {
      "Tuning: " + name + " (" + notes + ")   " + a4,
      name + " (" + notes + ")  " + a4,
      name + "  " + a4,
  };
  for (const std::string& choice : choices) {
    if (static_cast<int>(choice.size()) <= Columns(width)) return choice;
  }
  std::string last = choices.back();
  last.resize(static_cast<size_t>(Columns(width)));
  return last;
}

void ShowReading(DisplayState& state, const PitchReading& reading) {
  state.heard = Heard::kReading;
  state.frequencyHz = reading.frequencyHz;
  state.strumStrings = reading.strumStrings;
  state.strumHz = reading.strumHz;
  state.strumUnclear = reading.strumUnclear;
}

std::vector<DisplayLine> RenderDisplay(const DisplayState& state, int width, bool colour) {
  if (ShowsStrum(state)) return StrumLines(state, width, colour);
  int columns = ScaleColumns(width);
  std::vector<DisplayLine> lines(DISPLAY_LINES);
  lines[0] = {{HeaderText(state, width)}};
  lines[2] = {{ScaleLabels(columns)}};
  lines[3] = {{ScaleTrack(columns)}};
  if (state.heard == Heard::kReading) {
    NearestNote note = NearestNoteOf(state.frequencyHz, state.a4Hz);
    Colour offset = OffsetColour(note.cents, colour);
    lines[1] = {{NoteName(note.midi), offset},
                {"  " + Format("%.2f", state.frequencyHz) + " Hz  "},
                {Cents(note.cents) + " cents", offset}};
    if (InTune(note.cents)) lines[1].push_back({"  in tune", offset});
    lines[4] = NeedleLine(note.cents, columns, colour);
    lines[5] = {{Strobe(state.strobeCells, columns), Maybe(Colour::kStrobe, colour)}};
    StringMatch string = NearestString(state.tuning, state.frequencyHz, state.a4Hz);
    lines[6] = {{StringText(state, columns < 40), OffsetColour(string.cents, colour)}};
  } else {
    Colour c = state.heard == Heard::kNoSound ? Maybe(Colour::kAlert, colour) : Colour::kNone;
    lines[1] = {{NotHearingText(state), c}};
  }
  for (DisplayLine& line : lines) Clip(line, width);
  return lines;
}

std::string RenderStatusLine(const DisplayState& state, int width) {
  std::string text;
  if (state.heard != Heard::kReading) {
    text = NotHearingText(state);
  } else if (ShowsStrum(state)) {
    text = StrumStatusText(state, width);
  } else {
    NearestNote note = NearestNoteOf(state.frequencyHz, state.a4Hz);
    constexpr int kNeedleColumns = 21;
    std::string needle = ScaleTrack(kNeedleColumns);
    needle[static_cast<size_t>(ScaleColumn(note.cents, kNeedleColumns))] =
        InTune(note.cents) ? '=' : '^';
    text = ReadingText(state) + "  [" + needle + "]  " + StringText(state, true);
    // Narrow: the reading and the string without the needle.
    if (static_cast<int>(text.size()) > Columns(width)) {
      text = ReadingText(state) + "  " + StringText(state, true);
    }
  }
  if (static_cast<int>(text.size()) > Columns(width)) {
    text.resize(static_cast<size_t>(Columns(width)));
  }
  return text;
}

std::string PlainText(const DisplayLine& line) {
  std::string text;
  for (const Span& span : line) text += span.text;
  return text;
}

double AdvanceStrobe(double strobeCells, double cents, double seconds) {
  double moved = strobeCells + cents * STROBE_CELLS_PER_S_PER_CENT * seconds;
  // Kept within one period: the pattern repeats, and a long run keeps its precision.
  return std::fmod(moved, STROBE_PERIOD_CELLS);
}
