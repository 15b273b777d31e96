// The listener's pitch engine: samples in, readings out. No clock, no device, no terminal: the file
// mode and the live mode feed it the same blocks in the same order.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

// One reading is made for every this much input time while a pitch is heard.
inline constexpr double READING_INTERVAL_S = 0.050;

// A strum is read for tunings of up to this many strings.
inline constexpr int MAX_STRUM_STRINGS = 8;

struct PitchReading {
  double seconds;      // input time of the reading, counted from the first sample fed
  double frequencyHz;  // the measured fundamental; 0 in a strum reading
  // A strum reading, where strumStrings > 0: the frequency of each string of the tuning, lowest
  // first, or 0 where that string is not read...
  int strumStrings = 0;
  std::array<double, MAX_STRUM_STRINGS> strumHz{};
  // ...and of those, the ones where something sounds all the same: the string may ring, hidden by
  // another's partials or read less surely than a cent. The others do not ring.
  std::array<bool, MAX_STRUM_STRINGS> strumUnclear{};
};

enum class StrumMode {
  kOff,   // single notes only
  kAuto,  // strum readings while three or more strings ring at once
  kHeld,  // strum readings only, whatever rings
};

struct StrumSetup {
  std::vector<double> stringsHz;  // the tuning's notes, lowest first
  StrumMode mode = StrumMode::kOff;
};

struct PitchEngine;

struct PitchEngineDeleter {
  void operator()(PitchEngine* engine) const;
};
using PitchEnginePtr = std::unique_ptr<PitchEngine, PitchEngineDeleter>;

// An engine for mono input at `sampleRate` (8 kHz to 192 kHz). With a strum mode and the strings
// of a tuning (2 to MAX_STRUM_STRINGS of them), it also reads all the strings of a strum.
PitchEnginePtr MakePitchEngine(double sampleRate, const StrumSetup& strum = {});

// Feeds the next samples (full scale is -1 to 1) in time order, a block of any size at a time, and
// appends the readings that they complete. It never looks ahead: a reading at time t depends only
// on samples before t.
void FeedPitchEngine(PitchEngine& engine, std::span<const float> samples,
                     std::vector<PitchReading>& readings);

// `count` samples were lost (an overrun): forget what was heard, so that no reading spans the
// hole, and move the input clock on by them.
void SkipPitchEngine(PitchEngine& engine, uint64_t count);
