// TEMPORARY stand-in for the pitch engine and the notes, so that live mode can run before the real
// listen/pitch.cpp and listen/notes.cpp arrive. Drop this file when they do.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>

#include "notes.h"
#include "pitch.h"

// Turns samples into pitch readings by autocorrelation-style differencing, and holds the
// arithmetic between frequencies, notes and strings that prints them. Feeding appends to a sample
// window shared by the engine's functions and, at each due sample count, estimates one pitch from
// its newest 50 ms. The sample count is also the clock, so skipping moves it on and empties the
// window. The note functions keep no state between calls.
struct PitchEngine {
  double rate;
  std::vector<float> window;
  uint64_t fed = 0;
  uint64_t nextReading;
};

void PitchEngineDeleter::operator()(PitchEngine* engine) const { delete engine; }

PitchEnginePtr MakePitchEngine(double sampleRate) {
  auto* e = new PitchEngine{sampleRate, {}, 0, 0};
  e->nextReading = static_cast<uint64_t>(READING_INTERVAL_S * sampleRate);
  return PitchEnginePtr(e);
}

namespace {
// A plain YIN over the last 50 ms.
double Estimate(const PitchEngine& e, size_t keep) {
  // The caller must have at least `keep` samples in the window. At 48 kHz that is 2400, with lags
  // from 40 to 800, so each lag compares the same 1600 pairs and the sums can be weighed against
  // each other.
  std::span<const float> x = std::span(e.window).last(keep);
  size_t minLag = static_cast<size_t>(e.rate / 1200), maxLag = static_cast<size_t>(e.rate / 60);
  size_t n = x.size() - maxLag;
  double energy = 0;
  for (float v : x) energy += v * v;
  // Quiet input, with a mean square under 1e-5, gives 0, which the caller takes as no reading.
  if (energy / x.size() < 1e-5) return 0;
  std::vector<double> d(maxLag + 1, 0);
  for (size_t lag = 1; lag <= maxLag; ++lag) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
      double diff = x[i] - x[i + lag];
      sum += diff * diff;
    }
    d[lag] = sum;
  }
  double running = 0;
  std::vector<double> cmnd(maxLag + 1, 1);
  for (size_t lag = 1; lag <= maxLag; ++lag) {
    // Each difference is divided by the mean of those up to its lag, so the threshold below does
    // not depend on loudness.
    running += d[lag];
    cmnd[lag] = running > 0 ? d[lag] * lag / running : 1;
  }
  // The first dip is taken, not the deepest: a tone with a period of 109 samples also dips at 218
  // and 327.
  for (size_t lag = minLag; lag < maxLag; ++lag) {
    if (cmnd[lag] < 0.15) {
      while (lag + 1 < maxLag && cmnd[lag + 1] < cmnd[lag]) ++lag;
      double a = cmnd[lag - 1], b = cmnd[lag], c = cmnd[lag + 1];
      // A parabola through three points places the dip between samples: 0.3, 0.1, 0.2 shift it by
      // 0.17.
      double shift = (a - 2 * b + c) != 0 ? 0.5 * (a - c) / (a - 2 * b + c) : 0;
      return e.rate / (lag + shift);
    }
  }
  return 0;
}
}  // namespace

void FeedPitchEngine(PitchEngine& e, std::span<const float> samples,
                     std::vector<PitchReading>& readings) {
  size_t keep = static_cast<size_t>(e.rate * 0.05);
  for (float s : samples) {
    e.window.push_back(s);
    ++e.fed;
    // Trimming only past four windows spares moving the samples at every push.
    if (e.window.size() > 4 * keep) e.window.erase(e.window.begin(), e.window.end() - keep);
    if (e.fed >= e.nextReading) {
      // Moves on even when no pitch is found, so readings keep to their grid.
      e.nextReading += static_cast<uint64_t>(READING_INTERVAL_S * e.rate);
      if (e.window.size() >= keep) {
        double f = Estimate(e, keep);
        if (f > 0) readings.push_back({e.fed / e.rate, f});
      }
    }
  }
}

void SkipPitchEngine(PitchEngine& e, uint64_t count) {
  e.window.clear();
  e.fed += count;
  // A whole interval must pass first, which refills the emptied window.
  e.nextReading = e.fed + static_cast<uint64_t>(READING_INTERVAL_S * e.rate);
}

NearestNote NearestNoteOf(double hz, double a4) {
  double semis = 12 * std::log2(hz / a4);
  double r = std::round(semis);
  return {A4_MIDI + static_cast<int>(r), (semis - r) * 100};
}
double NoteFrequency(int midi, double a4) { return a4 * std::pow(2.0, (midi - A4_MIDI) / 12.0); }
std::string NoteName(int midi) {
  static const char* names[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  return names[((midi % 12) + 12) % 12] + std::to_string(midi / 12 - 1);
}
std::optional<int> ParseNote(std::string_view) { return std::nullopt; }
std::span<const Tuning> KnownTunings() {
  static const std::vector<Tuning> t = {{"standard", {40, 45, 50, 55, 59, 64}}};
  return t;
}
std::optional<Tuning> ParseTuning(std::string_view) { return KnownTunings()[0]; }
StringMatch NearestString(const Tuning& tuning, double hz, double a4) {
  // The huge starting distance lets any string win; strings count down from the first, so index 0
  // of six is string 6.
  StringMatch best{0, 0, 1e9};
  int count = static_cast<int>(tuning.strings.size());
  for (int i = 0; i < count; ++i) {
    double cents = 1200 * std::log2(hz / NoteFrequency(tuning.strings[i], a4));
    if (std::abs(cents) < std::abs(best.cents)) best = {count - i, tuning.strings[i], cents};
  }
  return best;
}
std::string ReadingLine(const PitchReading& r, double a4, const Tuning& tuning) {
  NearestNote n = NearestNoteOf(r.frequencyHz, a4);
  char text[128];
  std::snprintf(text, sizeof text, "%.3f %s %.3f %+.2f string %d", r.seconds,
                NoteName(n.midi).c_str(), r.frequencyHz, n.cents,
                NearestString(tuning, r.frequencyHz, a4).number);
  return text;
}

// A bare entry point for trying live mode: [--device PCM].
#ifdef LISTEN_STANDIN_MAIN
#include <cstring>

#include "live.h"
int main(int argc, char** argv) {
  ListenOptions options;
  options.tuning = KnownTunings()[0];
  if (argc == 3 && std::strcmp(argv[1], "--device") == 0) options.device = argv[2];
  return RunLive(options);
}
#endif
