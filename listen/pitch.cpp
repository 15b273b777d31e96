// The pitch engine: a note's onset over the background, a coarse pitch from the normalized square
// difference (checked against octave errors), then the phases of the note's first partials followed
// over time, in the way a strobe follows them, for the fine reading.
#include "pitch.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace {

constexpr double TWO_PI = 2.0 * std::numbers::pi;

// The engine works on the input low-passed and decimated to 8 to 16 kHz: enough for the partials
// that tell the pitch of notes up to 1500 Hz, and cheap.
constexpr double ANALYSIS_RATE_MIN_HZ = 8000.0;
// Analysis steps; readings fall on every READING_INTERVAL_S / HOP_S-th step.
constexpr double HOP_S = 0.005;
constexpr int HOPS_PER_READING = 10;
constexpr int LEVEL_HOPS = 4;  // the level is the power over the last 20 ms
constexpr int HISTORY_HOPS = 16;

constexpr double MIN_PITCH_HZ = 28.0;
constexpr double MAX_PITCH_HZ = 1500.0;

// Background and onsets, in dB of power against full scale.
constexpr double SILENCE_DB = -90.0;     // quieter than this is never a note
constexpr double LOWEST_DB = -150.0;     // digital silence counts as this
constexpr double ONSET_RISE_DB = 12.0;   // a note starts this far above the background...
constexpr double KEEP_DB = 4.0;          // ...and is followed while it stays this far above it
constexpr double REPLUCK_RISE_DB = 9.0;  // a new pluck over a sounding note
constexpr double FLOOR_RISE_PER_HOP = 0.05;
constexpr double FLOOR_FALL_PER_HOP = 0.5;
constexpr double NOTE_END_DB = 50.0;  // followed down to this far below the fundamental's peak

// Coarse estimates.
constexpr double COARSE_WINDOW_S = 0.12;
constexpr double COARSE_MIN_WINDOW_S = 0.02;
constexpr double PEAK_PICK_RATIO = 0.9;  // the first period whose match is this close to the best
constexpr double ACQUIRE_CLARITY = 0.8;
constexpr double KEEP_CLARITY = 0.5;
constexpr double ACQUIRE_AGREE_RATIO = 0.015;
constexpr double ACQUIRE_GIVE_UP_S = 0.4;
// A candidate whose odd multiples of half its frequency hold this share of the harmonic energy is
// an octave too high: its fundamental is weak, the note is an octave below.
constexpr double ODD_HALF_ENERGY_SHARE = 0.03;
constexpr int OCTAVE_CHECK_PERIODS = 4;
constexpr double OCTAVE_MATCH_GAIN = 0.02;
constexpr double SUBHARMONIC_ENERGY_SHARE = 0.02;
// Mains hum and its low harmonics are steady tones of their own; they are never taken for a note.
// Within 26 cents: no in-tune note is that close to any of them.
constexpr double MAINS_TOLERANCE_RATIO = 0.015;

// Fine estimates: one frame per step, each the complex amplitude of each of the first partials
// under a Blackman-Harris window four periods long (sidelobes below -92 dB keep the neighbouring
// partials out), its phase fitted by a line over up to FIT_MAX_S.
constexpr int FRAME_PERIODS = 4;
constexpr double FRAME_MIN_S = 0.025;
constexpr double ATTACK_S = 0.015;  // frames start after the pluck's attack
constexpr double FIT_MAX_S = 1.0;
constexpr int MIN_FIT_FRAMES = 3;
constexpr double RECENTER_RATIO = 0.003;
constexpr double TRUSTED_CENTS = 1.0;
// The pitch has moved when the last RECENT_FIT_S disagree with the whole fit by this much.
constexpr double RECENT_FIT_S = 0.15;
constexpr double MOVED_CENTS = 3.0;
constexpr double MOVED_NOISE_RATIO = 4.0;
constexpr int MOVED_FITS = 8;
constexpr double MOVED_ABOVE_BACKGROUND_DB = 20.0;
constexpr int MAX_PARTIALS = 4;
// How sharp partial 2 of a steel string usually is, in cents, over (k^2 - 1) for partial k: the
// upper partials count less than the fundamental when it is clear.
constexpr double STIFF_STRING_CENTS = 0.1;
constexpr double MIN_PARTIAL_CENTS = 0.003;
constexpr double CENTS_PER_RATIO = 1200.0 / std::numbers::ln2;
constexpr int MAX_FRAMES = 256;

constexpr int RING_SIZE = 4096;  // decimated samples kept: over 0.25 s at 16 kHz

double PowerDb(double power) { return 10.0 * std::log10(power + 1e-30); }

// Blackman-Harris (4 terms), point k of a window `length` long.
double BlackmanHarris(int k, int length) {
  double x = length > 1 ? TWO_PI * k / (length - 1) : 0.0;
  return 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
}

struct Frame {
  double t;                     // centre of the frame, decimated samples after the reference
  double phase[MAX_PARTIALS];   // of each partial, unwrapped, radians
  double weight[MAX_PARTIALS];  // squared amplitude
};

struct Coarse {
  bool ready = false;  // false: not enough sound yet to judge
  double frequencyHz = 0.0;
  double clarity = 0.0;
};

enum class State { Idle, Acquiring, Tracking };

}  // namespace

struct PitchEngine {
  double inputRate = 0.0;
  int factor = 1;
  double rate = 0.0;  // of the decimated signal

  // Anti-alias filter before decimation: a windowed sinc, its history kept twice in a row so that
  // the newest taps are contiguous.
  std::vector<float> taps;
  std::vector<float> history;
  int historyAt = 0;
  uint64_t inputCount = 0;

  std::vector<float> ring;
  int64_t produced = 0;  // decimated samples so far (the clock)

  int64_t hop = 0;  // steps so far
  int64_t nextHopAt = 0;
  double hopPower = 0.0;
  int hopSamples = 0;
  double hopPowers[HISTORY_HOPS] = {};
  bool started = false;
  double floorDb = SILENCE_DB;

  State state = State::Idle;
  int64_t onsetAt = 0;
  double candidateHz = 0.0;
  bool fromStart = false;       // the input began with this sound: no background heard before
  double floorAtOnsetDb = 0.0;  // the background before the onset

  // The note being followed.
  double noteHz = 0.0;  // centre of the demodulation
  int64_t referenceAt = 0;
  int frameLength = 0;
  int partials = 1;
  std::vector<std::complex<double>> kernels;  // RING_SIZE for each partial
  Frame frames[MAX_FRAMES];
  int frameCount = 0;
  int frameHead = 0;                 // index of the oldest
  double slopes[MAX_PARTIALS] = {};  // of each partial's phase, radians per decimated sample
  double fittedHz = 0.0;
  bool fitted = false;
  bool trusted = false;  // the fit is better than the coarse estimate
  double peakAmplitude = 0.0;
  double levelDb = LOWEST_DB;  // over the last LEVEL_HOPS
  int weakChecks = 0;
  double fitFrom = 0.0;  // frames before this time are not fitted: the pitch moved since
  int movedFits = 0;
  int strayChecks = 0;

  // Coarse analysis.
  int fftSize = 0;
  float* fftIn = nullptr;
  fftwf_complex* fftOut = nullptr;
  fftwf_plan forward = nullptr;
  fftwf_plan backward = nullptr;
  std::vector<float> nsdf;
  std::vector<float> windowed;
  std::vector<float> hann;
  std::vector<float> spectrum;
};

void PitchEngineDeleter::operator()(PitchEngine* engine) const {
  fftwf_destroy_plan(engine->forward);
  fftwf_destroy_plan(engine->backward);
  fftwf_free(engine->fftIn);
  fftwf_free(engine->fftOut);
  delete engine;
}

namespace {

int CoarseWindow(const PitchEngine& e) { return static_cast<int>(COARSE_WINDOW_S * e.rate); }

int64_t HopBoundary(const PitchEngine& e, int64_t hop) {
  return static_cast<int64_t>(std::floor(static_cast<double>(hop) * HOP_S * e.rate + 1e-9));
}

float RingAt(const PitchEngine& e, int64_t index) { return e.ring[index & (RING_SIZE - 1)]; }

bool IsMains(double frequencyHz) {
  for (double mains : {50.0, 60.0}) {
    for (int k = 1; k <= 4; ++k) {
      if (std::fabs(frequencyHz / (k * mains) - 1.0) < MAINS_TOLERANCE_RATIO) return true;
    }
  }
  return false;
}

// Fills e.spectrum with the power spectrum of the last `length` samples under a Hann window.
void HannSpectrum(PitchEngine& e, int length) {
  int64_t start = e.produced - length;
  for (int i = 0; i < e.fftSize; ++i) {
    double w = 0.5 - 0.5 * std::cos(TWO_PI * (i + 0.5) / length);
    e.fftIn[i] = i < length ? static_cast<float>(RingAt(e, start + i) * w) : 0.0f;
  }
  fftwf_execute(e.forward);
  for (int k = 0; k <= e.fftSize / 2; ++k) {
    e.spectrum[k] = e.fftOut[k][0] * e.fftOut[k][0] + e.fftOut[k][1] * e.fftOut[k][1];
  }
}

double PeakPower(const PitchEngine& e, double frequencyHz) {
  int bin = static_cast<int>(std::lround(frequencyHz * e.fftSize / e.rate));
  double peak = 0.0;
  for (int k = std::max(bin - 1, 0); k <= std::min(bin + 1, e.fftSize / 2); ++k) {
    peak = std::max(peak, static_cast<double>(e.spectrum[k]));
  }
  return peak;
}

// The share of the power at the first multiples of `frequencyHz` that is not at multiples of
// `every` times it (e.spectrum must hold the spectrum).
double ShareOffMultiples(const PitchEngine& e, double frequencyHz, int every) {
  double off = 0.0, all = 0.0;
  for (int k = 1; k <= 16 && k * frequencyHz < 0.4 * e.rate; ++k) {
    double power = PeakPower(e, k * frequencyHz);
    all += power;
    if (k % every != 0) off += power;
  }
  return all > 0.0 ? off / all : 0.0;
}

// The pitch of the last `length` samples: McLeod's normalized square difference, the first of its
// peaks nearly as high as the highest, refined by a parabola.
Coarse CoarsePitch(PitchEngine& e, int length) {
  Coarse result;
  int64_t start = e.produced - length;
  double mean = 0.0;
  for (int i = 0; i < length; ++i) mean += RingAt(e, start + i);
  mean /= length;
  for (int i = 0; i < e.fftSize; ++i) {
    e.windowed[i] = i < length ? static_cast<float>(RingAt(e, start + i) - mean) : 0.0f;
    e.fftIn[i] = e.windowed[i];
  }
  fftwf_execute(e.forward);
  for (int k = 0; k <= e.fftSize / 2; ++k) {
    e.fftOut[k][0] = e.fftOut[k][0] * e.fftOut[k][0] + e.fftOut[k][1] * e.fftOut[k][1];
    e.fftOut[k][1] = 0.0f;
  }
  fftwf_execute(e.backward);  // fftIn now holds the autocorrelation, times fftSize

  // Lags to the lowest pitch, and on to where a peak near it ends.
  int longestPeriod = static_cast<int>(e.rate / MIN_PITCH_HZ);
  int maxLag = std::min(length / 2, longestPeriod + longestPeriod / 2);
  double squares = 0.0;
  for (int i = 0; i < length; ++i) squares += double(e.windowed[i]) * e.windowed[i];
  if (squares <= 0.0) return result;
  double m = 2.0 * squares;
  for (int lag = 0; lag <= maxLag + 1 && lag < length; ++lag) {
    if (lag > 0) {
      m -= double(e.windowed[length - lag]) * e.windowed[length - lag] +
           double(e.windowed[lag - 1]) * e.windowed[lag - 1];
    }
    e.nsdf[lag] = m > 0.0 ? static_cast<float>(2.0 * e.fftIn[lag] / e.fftSize / m) : 0.0f;
  }

  // Maxima of the positive lobes after the first negative one.
  int minLag = static_cast<int>(e.rate / MAX_PITCH_HZ);
  int lag = 1;
  while (lag <= maxLag && e.nsdf[lag] > 0.0f) ++lag;
  int peaks[64];
  int peakCount = 0;
  double highest = 0.0;
  while (lag <= maxLag && peakCount < 64) {
    while (lag <= maxLag && e.nsdf[lag] <= 0.0f) ++lag;
    int best = -1;
    while (lag <= maxLag && e.nsdf[lag] > 0.0f) {
      if (best < 0 || e.nsdf[lag] > e.nsdf[best]) best = lag;
      ++lag;
    }
    // A lobe cut off by the end of the search has no peak inside it yet.
    if (best < 0 || lag > maxLag) break;
    if (best >= minLag && best <= longestPeriod) {
      peaks[peakCount++] = best;
      highest = std::max(highest, static_cast<double>(e.nsdf[best]));
    }
  }
  if (peakCount == 0) {
    // Too little sound for two periods of anything in range: wait, unless the window is full.
    result.ready = length >= CoarseWindow(e);
    return result;
  }
  int chosen = peaks[0];
  for (int i = 0; i < peakCount; ++i) {
    if (e.nsdf[peaks[i]] >= PEAK_PICK_RATIO * highest) {
      chosen = peaks[i];
      break;
    }
  }
  double left = e.nsdf[chosen - 1], centre = e.nsdf[chosen], right = e.nsdf[chosen + 1];
  double curvature = left - 2.0 * centre + right;
  double offset = curvature < 0.0 ? 0.5 * (left - right) / curvature : 0.0;
  double period = chosen + std::clamp(offset, -0.5, 0.5);
  result.frequencyHz = e.rate / period;
  result.clarity = centre;
  result.ready = true;

  if (result.frequencyHz / 2 >= MIN_PITCH_HZ) {
    int needed = static_cast<int>(OCTAVE_CHECK_PERIODS * e.rate / result.frequencyHz);
    if (length < needed) {
      result.ready = length >= CoarseWindow(e);
      if (!result.ready) return result;
    }
    // Both views must agree: the waveform repeats better after two periods than after one, and
    // the spectrum has partials between the candidate's. A body's resonance in the attack gives
    // the second alone.
    int twice = static_cast<int>(std::lround(2 * period));
    double matchTwice = 0.0;
    for (int lag = std::max(twice - 2, 1); lag <= std::min(twice + 2, maxLag); ++lag) {
      matchTwice = std::max(matchTwice, static_cast<double>(e.nsdf[lag]));
    }
    HannSpectrum(e, length);
    if (matchTwice > centre + OCTAVE_MATCH_GAIN &&
        ShareOffMultiples(e, result.frequencyHz / 2, 2) > ODD_HALF_ENERGY_SHARE) {
      result.frequencyHz /= 2;
      result.clarity = matchTwice;
      return result;
    }
  } else {
    HannSpectrum(e, length);
  }
  // The other way round: a period that repeats best over several of the note's own (a string an
  // octave or a twelfth below ringing along) has next to no power off the note's partials.
  for (int every : {3, 2}) {
    if (result.frequencyHz * every <= MAX_PITCH_HZ &&
        length >= OCTAVE_CHECK_PERIODS * e.rate / (result.frequencyHz * every) &&
        ShareOffMultiples(e, result.frequencyHz, every) < SUBHARMONIC_ENERGY_SHARE) {
      result.frequencyHz *= every;
      break;
    }
  }
  return result;
}

// The kernels that demodulate each partial of a note at `frequencyHz`: window times the complex
// tone, the window's sum made 1. Made in place: no allocation while listening.
void MakeKernels(PitchEngine& e, double frequencyHz) {
  double sum = 0.0;
  for (int n = 0; n < e.frameLength; ++n) sum += BlackmanHarris(n, e.frameLength);
  for (int k = 0; k < e.partials; ++k) {
    double omega = TWO_PI * (k + 1) * frequencyHz / e.rate;
    std::complex<double>* kernel = &e.kernels[static_cast<size_t>(k) * RING_SIZE];
    for (int n = 0; n < e.frameLength; ++n) {
      kernel[n] = std::polar(BlackmanHarris(n, e.frameLength) / sum, -omega * n);
    }
  }
}

void StartTracking(PitchEngine& e, double frequencyHz) {
  e.state = State::Tracking;
  e.noteHz = frequencyHz;
  e.referenceAt = e.onsetAt;
  int length =
      static_cast<int>(std::max(FRAME_PERIODS * e.rate / frequencyHz, FRAME_MIN_S * e.rate));
  e.frameLength = std::min(length, RING_SIZE - 1);
  e.partials = std::clamp(static_cast<int>(0.4 * e.rate / frequencyHz), 1, MAX_PARTIALS);
  MakeKernels(e, frequencyHz);
  e.frameCount = 0;
  e.frameHead = 0;
  std::fill(std::begin(e.slopes), std::end(e.slopes), 0.0);
  e.fitted = false;
  e.trusted = false;
  e.fittedHz = frequencyHz;
  e.peakAmplitude = 0.0;
  e.weakChecks = 0;
  e.strayChecks = 0;
  e.fitFrom = -INFINITY;
  e.movedFits = 0;
}

void StartAcquiring(PitchEngine& e, int64_t onsetAt, bool fromStart, double floorDb) {
  e.state = State::Acquiring;
  e.onsetAt = onsetAt;
  e.fromStart = fromStart;
  e.floorAtOnsetDb = floorDb;
  e.candidateHz = 0.0;
}

// Moves the demodulation to a better centre; the frames already taken are turned to match, since
// a steady tone's phase against the new centre differs by the centres' difference times time.
void Recenter(PitchEngine& e, double frequencyHz) {
  double change = TWO_PI * (frequencyHz - e.noteHz) / e.rate;
  for (int i = 0; i < e.frameCount; ++i) {
    Frame& frame = e.frames[(e.frameHead + i) % MAX_FRAMES];
    for (int k = 0; k < e.partials; ++k) frame.phase[k] -= (k + 1) * change * frame.t;
  }
  for (int k = 0; k < e.partials; ++k) e.slopes[k] -= (k + 1) * change;
  MakeKernels(e, frequencyHz);
  e.noteHz = frequencyHz;
}

// Each partial's complex amplitude over the last frame; false before a whole frame follows the
// attack. `amplitude` is that of all the partials together.
bool TakeFrame(PitchEngine& e, double& amplitude) {
  int64_t start = e.produced - e.frameLength;
  if (start < e.onsetAt + static_cast<int64_t>(ATTACK_S * e.rate)) return false;
  double offset = static_cast<double>(start - e.referenceAt);
  Frame frame{};
  frame.t = offset + 0.5 * (e.frameLength - 1);
  const Frame* last =
      e.frameCount > 0 ? &e.frames[(e.frameHead + e.frameCount - 1) % MAX_FRAMES] : nullptr;
  double power = 0.0;
  for (int k = 0; k < e.partials; ++k) {
    const std::complex<double>* kernel = &e.kernels[static_cast<size_t>(k) * RING_SIZE];
    double re = 0.0, im = 0.0;
    for (int n = 0; n < e.frameLength; ++n) {
      double x = RingAt(e, start + n);
      re += kernel[n].real() * x;
      im += kernel[n].imag() * x;
    }
    double omega = TWO_PI * (k + 1) * e.noteHz / e.rate;
    std::complex<double> sum = std::complex<double>(re, im) * std::polar(1.0, -omega * offset);
    frame.phase[k] = std::arg(sum);
    frame.weight[k] = std::norm(sum);
    power += frame.weight[k];
    if (last) {
      double predicted = last->phase[k] + e.slopes[k] * (frame.t - last->t);
      frame.phase[k] += TWO_PI * std::round((predicted - frame.phase[k]) / TWO_PI);
    }
  }
  if (e.frameCount == MAX_FRAMES) {
    e.frameHead = (e.frameHead + 1) % MAX_FRAMES;
    --e.frameCount;
  }
  e.frames[(e.frameHead + e.frameCount) % MAX_FRAMES] = frame;
  ++e.frameCount;
  amplitude = std::sqrt(power);
  e.peakAmplitude = std::max(e.peakAmplitude, amplitude);
  return true;
}

struct LineFit {
  bool ok = false;
  double hz = 0.0;
  double cents = 0.0;  // how far off it may be, from the scatter of the phases about their lines
  double span = 0.0;   // decimated samples from the first frame used to the last
  double slopes[MAX_PARTIALS] = {};
};

// Each partial's phase is fitted by a line over the frames from `oldest` on (weighted least
// squares, weights its squared amplitude), which gives the partial's frequency and how well its
// phase keeps to the line. The fundamental is their mean, weighted by how much each can be
// trusted: its own scatter, and for the upper partials, how sharp a stiff string makes them.
LineFit FitSince(const PitchEngine& e, double oldest) {
  LineFit fit;
  double newest = e.frames[(e.frameHead + e.frameCount - 1) % MAX_FRAMES].t;
  int firstUsed = e.frameCount;
  for (int i = 0; i < e.frameCount; ++i) {
    if (e.frames[(e.frameHead + i) % MAX_FRAMES].t >= oldest) {
      firstUsed = i;
      break;
    }
  }
  if (e.frameCount - firstUsed < MIN_FIT_FRAMES) return fit;
  fit.span = newest - e.frames[(e.frameHead + firstUsed) % MAX_FRAMES].t;
  double independent = std::max(1.0, fit.span / e.frameLength);
  double sumWeights = 0.0, sumHz = 0.0;
  for (int k = 0; k < e.partials; ++k) {
    double s = 0.0, st = 0.0, sp = 0.0;
    for (int i = firstUsed; i < e.frameCount; ++i) {
      const Frame& f = e.frames[(e.frameHead + i) % MAX_FRAMES];
      s += f.weight[k];
      st += f.weight[k] * f.t;
      sp += f.weight[k] * f.phase[k];
    }
    if (s <= 0.0) continue;
    double tMean = st / s, pMean = sp / s;
    double stt = 0.0, stp = 0.0;
    for (int i = firstUsed; i < e.frameCount; ++i) {
      const Frame& f = e.frames[(e.frameHead + i) % MAX_FRAMES];
      stt += f.weight[k] * (f.t - tMean) * (f.t - tMean);
      stp += f.weight[k] * (f.t - tMean) * (f.phase[k] - pMean);
    }
    if (stt <= 0.0) continue;
    double slope = stp / stt;
    fit.slopes[k] = slope;
    double residuals = 0.0;
    for (int i = firstUsed; i < e.frameCount; ++i) {
      const Frame& f = e.frames[(e.frameHead + i) % MAX_FRAMES];
      double r = f.phase[k] - pMean - slope * (f.t - tMean);
      residuals += f.weight[k] * r * r;
    }
    double hz = e.noteHz + slope * e.rate / (TWO_PI * (k + 1));
    double slopeError = std::sqrt(residuals / stt / independent);
    double cents = CENTS_PER_RATIO * slopeError / (TWO_PI * (k + 1) * e.noteHz / e.rate);
    double stiffness = STIFF_STRING_CENTS * ((k + 1) * (k + 1) - 1);
    double variance = cents * cents + stiffness * stiffness + MIN_PARTIAL_CENTS * MIN_PARTIAL_CENTS;
    sumWeights += 1.0 / variance;
    sumHz += hz / variance;
  }
  if (sumWeights <= 0.0) return fit;
  fit.ok = true;
  fit.hz = sumHz / sumWeights;
  fit.cents = std::sqrt(1.0 / sumWeights);
  return fit;
}

// The fit grows with the note, up to FIT_MAX_S, for precision; when the pitch moves (a peg
// turned) the last RECENT_FIT_S disagree with it, and it starts again from there.
void Fit(PitchEngine& e) {
  double newest = e.frames[(e.frameHead + e.frameCount - 1) % MAX_FRAMES].t;
  LineFit all = FitSince(e, std::max(newest - FIT_MAX_S * e.rate, e.fitFrom));
  if (!all.ok) return;
  double recentLength = std::max(RECENT_FIT_S * e.rate, 1.5 * e.frameLength);
  LineFit recent = FitSince(e, newest - recentLength);
  // Only while the note stands well above the background: closer to it, noise and hum bend a
  // short fit as much as a turned peg.
  bool loud = e.levelDb - e.floorDb >= MOVED_ABOVE_BACKGROUND_DB;
  if (loud && recent.ok && recent.span >= e.frameLength && all.span > recent.span + e.frameLength) {
    double moved = std::fabs(CENTS_PER_RATIO * std::log(recent.hz / all.hz));
    double noise = std::hypot(recent.cents, all.cents);
    if (moved > std::max(MOVED_CENTS, MOVED_NOISE_RATIO * noise)) {
      if (++e.movedFits >= MOVED_FITS) {
        e.fitFrom = newest - recentLength;
        e.movedFits = 0;
        all = recent;
      }
    } else {
      e.movedFits = 0;
    }
  }
  std::copy(std::begin(all.slopes), std::end(all.slopes), std::begin(e.slopes));
  e.fittedHz = all.hz;
  e.fitted = true;
  // Trusted once the frames span a frame's length (so two frames that share no sample) and the
  // phases keep to their lines: nearby hum in the window bends them early on.
  e.trusted = all.span >= e.frameLength && all.cents < TRUSTED_CENTS;
}

// Whether two pitches are the same note an octave or a twelfth apart (or the same).
bool HarmonicallyRelated(double a, double b) {
  double ratio = a > b ? a / b : b / a;
  for (double r : {1.0, 2.0, 3.0, 4.0}) {
    if (std::fabs(1200.0 * std::log2(ratio / r)) < 60.0) return true;
  }
  return false;
}

double LevelDb(const PitchEngine& e, int from, int count) {
  double sum = 0.0;
  for (int i = from; i < from + count; ++i) sum += e.hopPowers[i];
  return PowerDb(sum / count);
}

// Where in the last two steps the sound first stood out of the background: the frames and the
// coarse windows start there.
int64_t OnsetSample(const PitchEngine& e, int64_t hopStart) {
  int64_t from = std::max<int64_t>(hopStart - HopBoundary(e, 1), 0);
  double threshold = 4.0 * std::sqrt(std::pow(10.0, e.floorDb / 10.0));
  for (int64_t i = from; i < e.produced; ++i) {
    if (std::fabs(RingAt(e, i)) > threshold) return i;
  }
  return from;
}

// The note's tail is background now: a new note has to rise above it.
void EndNote(PitchEngine& e, double levelDb) {
  e.state = State::Idle;
  e.floorDb = std::max(e.floorDb, levelDb);
}

void OnHop(PitchEngine& e, std::vector<PitchReading>& readings) {
  ++e.hop;
  for (int i = HISTORY_HOPS - 1; i > 0; --i) e.hopPowers[i] = e.hopPowers[i - 1];
  e.hopPowers[0] = e.hopSamples > 0 ? e.hopPower / e.hopSamples : 0.0;
  e.hopPower = 0.0;
  e.hopSamples = 0;
  bool reading = e.hop % HOPS_PER_READING == 0;
  int64_t hopStart = HopBoundary(e, e.hop - 1);

  double level = std::max(LevelDb(e, 0, LEVEL_HOPS), LOWEST_DB);
  e.levelDb = level;
  double before = std::max(LevelDb(e, LEVEL_HOPS, 2 * LEVEL_HOPS), LOWEST_DB);
  int64_t onsetAt = OnsetSample(e, hopStart);
  if (!e.started) {
    // Whatever sounds from the first sample on may be a note: the input can begin on a pluck.
    e.started = true;
    e.floorDb = level;
    if (level > SILENCE_DB) StartAcquiring(e, 0, true, LOWEST_DB);
  } else {
    if (e.state == State::Idle && level > e.floorDb + ONSET_RISE_DB && level > SILENCE_DB) {
      StartAcquiring(e, onsetAt, false, e.floorDb);
    } else if (e.state == State::Tracking &&
               e.produced - HopBoundary(e, 3 * LEVEL_HOPS) >= e.onsetAt &&
               level > before + REPLUCK_RISE_DB) {
      // A new pluck over the note: the level before it was the note's own.
      StartAcquiring(e, onsetAt, false, e.floorDb);
    }
    // The background is learnt from all that is not a note, attempts at one included (noise
    // and hum alone stop looking like onsets); a note found puts it back as it was before.
    if (e.state != State::Tracking) {
      double rate = level > e.floorDb ? FLOOR_RISE_PER_HOP : FLOOR_FALL_PER_HOP;
      e.floorDb += rate * (level - e.floorDb);
    }
  }

  if (e.state == State::Acquiring) {
    int64_t heard = e.produced - e.onsetAt;
    int length = static_cast<int>(std::min<int64_t>(heard, CoarseWindow(e)));
    if (heard > ACQUIRE_GIVE_UP_S * e.rate || (!e.fromStart && level < e.floorDb + KEEP_DB)) {
      e.state = State::Idle;
    } else if (length >= COARSE_MIN_WINDOW_S * e.rate) {
      Coarse coarse = CoarsePitch(e, length);
      // Two estimates in a row must agree (a click has no steady pitch); the first of them may
      // come before the window is long enough to rule out an octave error.
      bool agrees = e.candidateHz > 0.0 &&
                    std::fabs(coarse.frequencyHz / e.candidateHz - 1.0) < ACQUIRE_AGREE_RATIO;
      bool clear = coarse.clarity >= ACQUIRE_CLARITY && !IsMains(coarse.frequencyHz);
      if (coarse.ready && clear && agrees) {
        StartTracking(e, coarse.frequencyHz);
        e.floorDb = e.floorAtOnsetDb;
      } else {
        e.candidateHz = clear ? coarse.frequencyHz : 0.0;
      }
    }
  }
  if (e.state != State::Tracking) return;

  double amplitude = 0.0;
  if (TakeFrame(e, amplitude)) {
    Fit(e);
    if (e.trusted && std::fabs(e.fittedHz / e.noteHz - 1.0) > RECENTER_RATIO) {
      Recenter(e, e.fittedHz);
    }
    if (amplitude < e.peakAmplitude * std::pow(10.0, -NOTE_END_DB / 20.0)) {
      EndNote(e, level);
      return;
    }
  }
  if (level < e.floorDb + KEEP_DB) {
    EndNote(e, level);
    return;
  }
  if (!reading) return;

  // Still the same note? A weak match twice running ends it, and so does another pitch twice
  // running that is not a harmonic of it (a fading fundamental): what sounds then is a mixture of
  // the note's tail and the background, and a new note comes with an onset.
  int length = static_cast<int>(std::min<int64_t>(e.produced - e.onsetAt, CoarseWindow(e)));
  Coarse coarse = CoarsePitch(e, length);
  double current = e.trusted ? e.fittedHz
                   : coarse.ready && coarse.clarity >= ACQUIRE_CLARITY &&
                           std::fabs(coarse.frequencyHz / e.noteHz - 1.0) < 0.03
                       ? coarse.frequencyHz
                       : e.noteHz;
  if (coarse.ready && coarse.clarity < KEEP_CLARITY) {
    if (++e.weakChecks >= 2) {
      EndNote(e, level);
      return;
    }
  } else {
    e.weakChecks = 0;
  }
  if (coarse.ready && coarse.clarity >= KEEP_CLARITY &&
      !HarmonicallyRelated(coarse.frequencyHz, current)) {
    if (++e.strayChecks >= 2) {
      EndNote(e, level);
      return;
    }
  } else {
    e.strayChecks = 0;
  }
  double seconds = static_cast<double>(e.hop / HOPS_PER_READING) * READING_INTERVAL_S;
  readings.push_back({seconds, current});
}

void Decimated(PitchEngine& e, float sample, std::vector<PitchReading>& readings) {
  e.ring[e.produced & (RING_SIZE - 1)] = sample;
  ++e.produced;
  e.hopPower += double(sample) * sample;
  ++e.hopSamples;
  if (e.produced >= e.nextHopAt) {
    OnHop(e, readings);
    e.nextHopAt = HopBoundary(e, e.hop + 1);
  }
}

}  // namespace

PitchEnginePtr MakePitchEngine(double sampleRate) {
  PitchEnginePtr engine(new PitchEngine);
  PitchEngine& e = *engine;
  e.inputRate = sampleRate;
  e.factor = std::max(1, static_cast<int>(sampleRate / ANALYSIS_RATE_MIN_HZ));
  e.rate = sampleRate / e.factor;
  if (e.factor > 1) {
    // Passes up to 0.4 of the decimated rate, stops from 0.6 of it on.
    int length = 40 * e.factor + 1;
    double cutoff = 0.5 / e.factor;  // cycles per input sample
    double sum = 0.0;
    e.taps.resize(length);
    for (int i = 0; i < length; ++i) {
      double x = i - 0.5 * (length - 1);
      double sinc =
          x == 0.0 ? 2.0 * cutoff : std::sin(TWO_PI * cutoff * x) / (std::numbers::pi * x);
      e.taps[i] = static_cast<float>(sinc * BlackmanHarris(i, length));
      sum += e.taps[i];
    }
    for (float& tap : e.taps) tap = static_cast<float>(tap / sum);
    e.history.assign(2 * length, 0.0f);
  }
  e.ring.assign(RING_SIZE, 0.0f);
  e.kernels.assign(static_cast<size_t>(MAX_PARTIALS) * RING_SIZE, 0.0);
  e.nextHopAt = HopBoundary(e, 1);

  e.fftSize = 1;
  while (e.fftSize < 2 * CoarseWindow(e)) e.fftSize *= 2;
  e.fftIn = fftwf_alloc_real(e.fftSize);
  e.fftOut = fftwf_alloc_complex(e.fftSize / 2 + 1);
  e.forward = fftwf_plan_dft_r2c_1d(e.fftSize, e.fftIn, e.fftOut, FFTW_ESTIMATE);
  e.backward = fftwf_plan_dft_c2r_1d(e.fftSize, e.fftOut, e.fftIn, FFTW_ESTIMATE);
  e.nsdf.assign(e.fftSize, 0.0f);
  e.windowed.assign(e.fftSize, 0.0f);
  e.spectrum.assign(e.fftSize / 2 + 1, 0.0f);
  return engine;
}

void FeedPitchEngine(PitchEngine& e, std::span<const float> samples,
                     std::vector<PitchReading>& readings) {
  if (e.factor == 1) {
    for (float sample : samples) {
      ++e.inputCount;
      Decimated(e, sample, readings);
    }
    return;
  }
  int length = static_cast<int>(e.taps.size());
  for (float sample : samples) {
    e.history[e.historyAt] = sample;
    e.history[e.historyAt + length] = sample;
    e.historyAt = (e.historyAt + 1) % length;
    ++e.inputCount;
    if (e.inputCount % e.factor != 0) continue;
    // The oldest sample is at historyAt; taps are symmetric, so their order does not matter.
    const float* x = &e.history[e.historyAt];
    float sums[8] = {};
    int i = 0;
    for (; i + 8 <= length; i += 8) {
      for (int j = 0; j < 8; ++j) sums[j] += e.taps[i + j] * x[i + j];
    }
    float out = 0.0f;
    for (; i < length; ++i) out += e.taps[i] * x[i];
    for (float s : sums) out += s;
    Decimated(e, out, readings);
  }
}

void SkipPitchEngine(PitchEngine& e, uint64_t count) {
  e.inputCount += count;
  std::fill(e.history.begin(), e.history.end(), 0.0f);
  std::fill(e.ring.begin(), e.ring.end(), 0.0f);
  int64_t produced = static_cast<int64_t>(e.inputCount / e.factor);
  e.produced = produced;
  e.hop = std::max<int64_t>(e.hop, static_cast<int64_t>(produced / (HOP_S * e.rate)) - 1);
  while (HopBoundary(e, e.hop + 1) <= produced) ++e.hop;
  e.nextHopAt = HopBoundary(e, e.hop + 1);
  e.hopPower = 0.0;
  e.hopSamples = 0;
  std::fill(std::begin(e.hopPowers), std::end(e.hopPowers), 0.0);
  e.state = State::Idle;
}
