// Plucked strings as sums of decaying partials with a short attack, and the background around them.
#include "pluck.h"

#include <algorithm>
#include <numbers>
#include <random>

namespace {

// Builds a test signal in layers: MakePluck sums decaying sine partials, shapes their attack,
// scales the result and measures its envelope, then adds it to the noise and hum of
// MakeBackground. The order matters, because the background's level is set against the envelope's
// peak, which is known only once the note is scaled. Random draws come from generators seeded from
// the recipe, so a recipe repeats its signal.
constexpr double PI = std::numbers::pi;
constexpr double ATTACK_S = 0.004;

// Linear amplitude of partial k, counted from 1. Only the ratios between partials matter, as
// MakePluck scales the finished note to its peak.
double PartialAmplitude(const PluckRecipe& recipe, int k) {
  Timbre timbre = recipe.timbre;
  if (timbre == Timbre::Controlled) {
    // The 0.5 is the 2nd partial's own level, 1/2, so fundamentalDb is relative to it: 0 dB gives
    // 0.5, -20 dB gives 0.05 and -INFINITY gives 0.
    return k == 1 ? 0.5 * std::pow(10.0, recipe.fundamentalDb / 20) : 1.0 / k;
  }
  if (timbre == Timbre::OddOnly) return k % 2 == 1 ? 1.0 / k : 0.0;
  if (timbre == Timbre::Listed) {
    size_t n = recipe.partialDb.size();
    if (static_cast<size_t>(k) <= n) return std::pow(10.0, recipe.partialDb[k - 1] / 20);
    // Carries on from the last listed level without a step: three levels ending at -20 dB (0.1)
    // give 0.1 * 3 / 6 = 0.05 for partial 6. An empty list is caught first, as n - 1 would wrap.
    return n == 0 ? 0.0 : std::pow(10.0, recipe.partialDb[n - 1] / 20) * n / k;
  }
  // The spectrum of an ideal plucked string: a partial with a node at the plucking point is
  // silent, as every 5th is at position 0.2.
  double a = std::fabs(std::sin(PI * k * recipe.pluckPosition)) / (k * k);
  if (timbre == Timbre::WeakFundamental) {
    // At the default position the first three partials come out near 0.08, 0.34 and 0.22, so the
    // 2nd and 3rd stand over the fundamental.
    if (k == 1) a *= 0.15;
    if (k == 2) a *= 1.5;
    if (k == 3) a *= 2.0;
  }
  return a;
}

}  // namespace

// Glide and vibrato add up in cents before becoming a ratio. The clamp holds the pitch before the
// glide and after it: with the default times and glideCents 50, 1.25 s is halfway, so 25 cents or
// a ratio of about 1.0145.
double PluckRecipe::PitchRatioAt(double noteSeconds) const {
  double moved = std::clamp((noteSeconds - glideStartS) / glideS, 0.0, 1.0);
  double swing = noteSeconds > vibratoStartS
                     ? vibratoCents * std::sin(2 * PI * vibratoHz * (noteSeconds - vibratoStartS))
                     : 0.0;
  return std::exp2((glideCents * moved + swing) / 1200.0);
}

double MidiHz(int midi) { return 440.0 * std::exp2((midi - 69) / 12.0); }

// Searches from the loudest window on, so that the quiet attack is not taken for the end. The
// envelope must not be empty; a note that never falls below the limit lasts to its end.
double Pluck::AudibleUntilS(double db) const {
  double peak = *std::max_element(envelope.begin(), envelope.end());
  double limit = peak * std::pow(10.0, -db / 20.0);
  size_t top = std::max_element(envelope.begin(), envelope.end()) - envelope.begin();
  for (size_t i = top; i < envelope.size(); ++i) {
    if (envelope[i] < limit) return pluckS + i / 100.0;
  }
  return pluckS + envelope.size() / 100.0;
}

std::vector<float> MakeBackground(const PluckRecipe& recipe, double referenceRms, double seconds) {
  size_t count = static_cast<size_t>(seconds * recipe.sampleRate);
  std::vector<float> out(count, 0.0f);
  std::mt19937 random(recipe.seed * 7919u + 17u);
  std::normal_distribution<double> gauss(0.0, 1.0);
  double noiseRms =
      std::isfinite(recipe.noiseDb) ? referenceRms * std::pow(10.0, recipe.noiseDb / 20) : 0.0;
  // Hum: the mains frequency and its harmonics, falling off, scaled to the asked RMS.
  const double humShape[] = {1.0, 0.5, 0.35, 0.2, 0.1};
  // A sine of amplitude a has mean square a * a / 2, and sines of different frequencies add in
  // mean square. Dividing by the root of this sum, about 0.84, gives the hum the asked RMS.
  double shapeSquares = 0.0;
  for (double a : humShape) shapeSquares += a * a / 2;
  double humScale = std::isfinite(recipe.humDb)
                        ? referenceRms * std::pow(10.0, recipe.humDb / 20) / std::sqrt(shapeSquares)
                        : 0.0;
  for (size_t n = 0; n < count; ++n) {
    double t = n / recipe.sampleRate;
    double v = noiseRms > 0.0 ? noiseRms * gauss(random) : 0.0;
    if (humScale > 0.0) {
      for (int k = 0; k < 5; ++k)
        v += humScale * humShape[k] * std::sin(2 * PI * (k + 1) * recipe.humHz * t + k);
    }
    out[n] = static_cast<float>(v);
  }
  return out;
}

// The recipe must let partial 1 pass the frequency limits and make the note at least one 10 ms
// window long: the peak is a divisor, and the envelope's maximum is dereferenced.
Pluck MakePluck(const PluckRecipe& recipe) {
  double rate = recipe.sampleRate;
  size_t lead = static_cast<size_t>(recipe.leadS * rate);
  size_t length = static_cast<size_t>(recipe.noteS * rate);
  std::vector<double> note(length, 0.0);
  std::mt19937 random(recipe.seed);
  std::uniform_real_distribution<double> phase(0.0, 2 * PI);
  // The spread has its own draws, so that the phases stay those of the same seed without it.
  std::mt19937 spreadRandom(recipe.seed * 2246822519u + 3u);
  std::uniform_real_distribution<double> spread(-recipe.partialSpreadDb, recipe.partialSpreadDb);
  // Low notes ring longer; higher partials die sooner.
  double decayS = std::clamp(1.2 * std::sqrt(110.0 / recipe.f0Hz), 0.35, 2.5);
  for (int k = 1; k <= 60; ++k) {
    double f = k * recipe.f0Hz * std::sqrt(1.0 + recipe.inharmonicity * k * k);
    if (k > 1) f *= std::exp2(recipe.upperPartialsCents / 1200.0);
    // Partials rise with k, so the first one too high ends the sum. At 48000 Hz the 8000 Hz limit
    // decides; at 16000 Hz it is 7200 Hz, short of the Nyquist frequency.
    if (f > 0.45 * rate || f > 8000.0) break;
    double a = PartialAmplitude(recipe, k);
    if (recipe.partialSpreadDb > 0.0) a *= std::pow(10.0, spread(spreadRandom) / 20);
    bool alike = recipe.timbre != Timbre::Bright && recipe.timbre != Timbre::WeakFundamental;
    // For the two timbres that are not alike, partial 5 has half the fundamental's decay time: 1 +
    // 0.25 * 4 = 2.
    double tau = alike ? decayS : decayS / (1.0 + 0.25 * (k - 1));
    if (k % 2 == 1) tau /= recipe.oddDecayRatio;
    double p = phase(random);
    double w = 2 * PI * f / rate;
    if (recipe.beatHz > 0.0) {
      // The second plane's component: its own phase, the same decay.
      double p2 = phase(random);
      // Scales the partial's whole frequency, so higher partials beat faster: with beatHz 0.5
      // partial 4 beats at about 2 Hz.
      double w2 = w * (recipe.f0Hz + recipe.beatHz) / recipe.f0Hz;
      for (size_t n = 0; n < length; ++n) {
        note[n] += a * recipe.beatAmplitude * std::exp(-(n / rate) / tau) * std::sin(w2 * n + p2);
      }
    }
    if (recipe.glideCents == 0.0 && recipe.vibratoCents == 0.0) {
      for (size_t n = 0; n < length; ++n) {
        note[n] += a * std::exp(-(n / rate) / tau) * std::sin(w * n + p);
      }
    } else {
      // The pitch moves as a peg is turned: the phase is the sum of the moving frequency.
      double phaseNow = p;
      for (size_t n = 0; n < length; ++n) {
        note[n] += a * std::exp(-(n / rate) / tau) * std::sin(phaseNow);
        // Advanced after its use, so the first sample has phase p. Multiplying w * n by the
        // current ratio instead would shift the whole elapsed phase at each change of pitch.
        phaseNow += w * recipe.PitchRatioAt(n / rate);
      }
    }
  }
  size_t attack = static_cast<size_t>(ATTACK_S * rate);
  for (size_t n = 0; n < attack && n < length; ++n) {
    note[n] *= 0.5 - 0.5 * std::cos(PI * n / attack);
  }
  double peak = 0.0;
  for (double v : note) peak = std::max(peak, std::fabs(v));
  double scale = recipe.peakAmplitude / peak;

  Pluck pluck;
  // Taken from the whole sample count and not from leadS, so it names the sample where the note
  // really starts.
  pluck.pluckS = static_cast<double>(lead) / rate;
  size_t window = static_cast<size_t>(rate / 100);
  for (size_t start = 0; start + window <= length; start += window) {
    double sum = 0.0;
    for (size_t n = start; n < start + window; ++n) sum += note[n] * note[n] * scale * scale;
    pluck.envelope.push_back(std::sqrt(sum / window));
  }
  double peakRms = *std::max_element(pluck.envelope.begin(), pluck.envelope.end());
  pluck.samples = MakeBackground(recipe, peakRms, (lead + length) / rate);
  // Converting the length to seconds and back can round down and lose a sample; this restores it
  // before the note is added.
  pluck.samples.resize(lead + length, 0.0f);
  for (size_t n = 0; n < length; ++n)
    pluck.samples[lead + n] += static_cast<float>(note[n] * scale);
  return pluck;
}
