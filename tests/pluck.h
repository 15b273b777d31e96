// Synthetic plucked strings at exactly known pitch, with noise and mains hum, for the listener's
// tests and benchmark.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

enum class Timbre {
  Bright,           // plucked near the bridge: strong fundamental, many partials
  WeakFundamental,  // like a low string heard through a small body: partial 2 and 3 louder than 1
  // Set levels that hold while the note dies (every partial decays alike): partial k at 1/k from
  // the 2nd on, the strongest, and the fundamental at fundamentalDb against the 2nd
  // (-INFINITY: missing).
  Controlled,
  OddOnly,  // partials 1, 3, 5, ... at 1/k, decaying alike
  Listed    // partialDb's levels, then falling as 1/k from the last of them, decaying alike
};

struct PluckRecipe {
  double f0Hz = 82.40689;
  Timbre timbre = Timbre::Bright;
  double inharmonicity = 0.0;  // B: partial k sounds at k f0 sqrt(1 + B k^2)
  // ...and partials 2 and up this many cents further off, as a recorded string's upper partials
  // lie a few cents off its fundamental's series (body, pickup).
  double upperPartialsCents = 0.0;
  double noiseDb = -INFINITY;  // white noise, RMS against the note's peak RMS
  double humDb = -INFINITY;    // 50 Hz hum with harmonics, RMS against the note's peak RMS
  double humHz = 50.0;
  double sampleRate = 48000.0;
  double leadS = 0.5;             // background before the pluck
  double noteS = 3.0;             // the pluck's length, to the end of the signal
  double peakAmplitude = 0.5;     // of the note's waveform, about
  double fundamentalDb = 0.0;     // Timbre::Controlled only
  std::vector<double> partialDb;  // Timbre::Listed only: partials 1, 2, ... in dB
  uint32_t seed = 1;
  // Timbre::Bright and WeakFundamental: where the string is plucked, as a share of its length
  // from the bridge.
  double pluckPosition = 0.18;
  // Each partial's level moved by its own random amount within +-partialSpreadDb (any timbre).
  double partialSpreadDb = 0.0;
  // The pitch moves by glideCents, evenly over glideS from glideStartS after the pluck.
  double glideCents = 0.0;
  double glideStartS = 1.0;
  double glideS = 0.5;
  // Then a vibrato: the pitch swings by +-vibratoCents about where it is, vibratoHz times a
  // second, from vibratoStartS after the pluck (a sine, from the pitch as it was).
  double vibratoCents = 0.0;
  double vibratoHz = 5.0;
  double vibratoStartS = 0.6;
  // A recorded string's timbre as it rings: its odd partials die this many times as fast as its
  // even ones (1: alike), so that late in the note its 2nd partial stands far over the rest.
  double oddDecayRatio = 1.0;
  // The string's two planes of motion, which the body loads differently, sound a little apart:
  // each partial k has a second component at k (f0 + beatHz), beatAmplitude as loud, and the two
  // beat (0: none).
  double beatHz = 0.0;
  double beatAmplitude = 0.3;
  double PitchRatioAt(double noteSeconds) const;
};

struct Pluck {
  std::vector<float> samples;
  double pluckS;  // when the pluck starts
  // The note's RMS over 10 ms windows, clean; window i covers [pluckS + i/100, pluckS + (i+1)/100).
  std::vector<double> envelope;
  // Until when the clean note stays within `db` of its peak RMS.
  double AudibleUntilS(double db) const;
};

Pluck MakePluck(const PluckRecipe& recipe);
// Only the background of a recipe (its noise and hum; no note), `seconds` long.
std::vector<float> MakeBackground(const PluckRecipe& recipe, double referenceRms, double seconds);
// The equal-tempered frequency of a MIDI note at A4 = 440 Hz.
double MidiHz(int midi);

// The notes the listener is measured on: the open strings of bass and guitar, and notes up to the
// 1st string's 24th fret.
struct PluckPitch {
  const char* name;
  int midi;
};
inline constexpr PluckPitch PLUCK_PITCHES[] = {
    {"B0", 23}, {"E1", 28}, {"A1", 33}, {"D2", 38}, {"E2", 40}, {"G2", 43}, {"A2", 45},
    {"D3", 50}, {"G3", 55}, {"B3", 59}, {"E4", 64}, {"E5", 76}, {"E6", 88}};
