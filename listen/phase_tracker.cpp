// Demodulation of each partial under a Blackman-Harris window four periods long (side lobes below
// -92 dB keep the neighbouring partials out) and weighted least-squares fits of the phases.
#include "phase_tracker.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "decimator.h"

namespace {

constexpr double TWO_PI = 2.0 * std::numbers::pi;
constexpr double CENTS_PER_RATIO = 1200.0 / std::numbers::ln2;

constexpr int FRAME_PERIODS = 4;
constexpr double FRAME_MIN_S = 0.015;
constexpr int MIN_FIT_FRAMES = 3;
constexpr int EARLY_FRAMES = 20;
constexpr double RECENTER_RATIO = 0.003;
constexpr double TRUSTED_CENTS = 1.0;
// The stretches tried for a still pitch, longest first; the longest that agrees with where the
// pitch is now gives the reading.
constexpr double STILL_FITS_S[] = {1.0, 0.6, 0.35, 0.2, 0.1};
// The shortest stretch, over which a moving pitch is fitted with its rate of change.
constexpr double SHORTEST_FIT_S = 0.1;
constexpr double SHORTEST_FIT_FRAMES = 1.5;  // ...and at least this many frame lengths
// A line agrees with the curve within this many of their combined uncertainties, or this many
// cents, whichever is more.
constexpr double AGREE_SIGMAS = 3.0;
constexpr double AGREE_MIN_CENTS = 0.03;
// Hum or noise in a partial's band, or a second component of the note itself, beats with it and
// bends its phase back and forth, by up to their amplitude ratio in radians (the background's
// level tells that ratio, and so does how much the partial's own level swings). A move is believed
// only where it is larger than what such a beat, half a window's width away, makes of the
// frequency: 1200 / ln 2 / 2 cents per unit ratio.
constexpr double BEAT_CENTS_PER_RATIO = 866.0;
// How sharp partial 2 of a steel string usually is, in cents, over (k^2 - 1) for partial k: the
// upper partials count less than the fundamental when it is clear.
constexpr double STIFF_STRING_CENTS = 0.1;
constexpr double MIN_PARTIAL_CENTS = 0.003;

const PhaseFrame& FrameAt(const PhaseTracker& p, int i) {
  return p.frames[(p.frameHead + i) % TRACKED_FRAMES];
}

// The kernels that demodulate each partial: window times the complex tone, the window's sum made
// 1. Made in place: no allocation while listening.
void MakeKernels(PhaseTracker& p, double frequencyHz) {
  double sum = 0.0;
  for (int n = 0; n < p.frameLength; ++n) sum += BlackmanHarris(n, p.frameLength);
  for (int k = 0; k < p.partials; ++k) {
    double omega = TWO_PI * (k + 1) * frequencyHz / p.rate;
    std::complex<double>* kernel = &p.kernels[static_cast<size_t>(k) * p.maxFrameLength];
    for (int n = 0; n < p.frameLength; ++n) {
      kernel[n] = std::polar(BlackmanHarris(n, p.frameLength) / sum, -omega * n);
    }
  }
}

// Moves the demodulation to a better centre; the frames already taken are turned to match, since
// a steady tone's phase against the new centre differs by the centres' difference times time.
void Recenter(PhaseTracker& p, double frequencyHz) {
  double change = TWO_PI * (frequencyHz - p.noteHz) / p.rate;
  for (int i = 0; i < p.frameCount; ++i) {
    PhaseFrame& frame = p.frames[(p.frameHead + i) % TRACKED_FRAMES];
    for (int k = 0; k < p.partials; ++k) frame.phase[k] -= (k + 1) * change * frame.t;
  }
  for (int k = 0; k < p.partials; ++k) p.slopes[k] -= (k + 1) * change;
  MakeKernels(p, frequencyHz);
  p.noteHz = frequencyHz;
}

struct PhaseFit {
  bool ok = false;
  double hz = 0.0;     // at the time asked for
  double cents = 0.0;  // how far off it may be, from the scatter of the phases about their curves
  double span = 0.0;   // samples from the first frame used to the last
  double slopes[TRACKED_PARTIALS] = {};  // at the newest frame
  double beatCents = INFINITY;           // how far the background may bend the frequency
};

// Each partial's phase fitted over the frames from `oldest` on (weighted least squares, weights
// its squared amplitude), by a line, or with `curved` by a parabola: frequency and its rate of
// change. The frequency at `at` of each partial gives the fundamental, each weighted by how much
// it can be trusted: its own scatter, and for the upper partials, how sharp a stiff string makes
// them.
PhaseFit FitPhases(const PhaseTracker& p, double oldest, bool curved, double at) {
  PhaseFit fit;
  int firstUsed = p.frameCount;
  for (int i = 0; i < p.frameCount; ++i) {
    if (FrameAt(p, i).t >= oldest) {
      firstUsed = i;
      break;
    }
  }
  int used = p.frameCount - firstUsed;
  if (used < (curved ? MIN_FIT_FRAMES + 2 : MIN_FIT_FRAMES)) return fit;
  double newest = FrameAt(p, p.frameCount - 1).t;
  fit.span = newest - FrameAt(p, firstUsed).t;
  // Frames overlap: the scatter of `used` frames holds about this many independent ones.
  double independent = std::max(1.0, fit.span / p.frameLength);
  double sumWeights = 0.0, sumHz = 0.0;
  for (int k = 0; k < p.partials; ++k) {
    // Moments about the weighted mean time.
    double s = 0.0, st = 0.0, sp = 0.0;
    for (int i = firstUsed; i < p.frameCount; ++i) {
      const PhaseFrame& f = FrameAt(p, i);
      s += f.weight[k];
      st += f.weight[k] * f.t;
      sp += f.weight[k] * f.phase[k];
    }
    if (s <= 0.0) continue;
    double tMean = st / s, pMean = sp / s;
    double s2 = 0.0, s3 = 0.0, s4 = 0.0, sx = 0.0, sx2 = 0.0;
    for (int i = firstUsed; i < p.frameCount; ++i) {
      const PhaseFrame& f = FrameAt(p, i);
      double x = f.t - tMean, y = f.phase[k] - pMean, w = f.weight[k];
      s2 += w * x * x;
      s3 += w * x * x * x;
      s4 += w * x * x * x * x;
      sx += w * x * y;
      sx2 += w * x * x * y;
    }
    if (s2 <= 0.0) continue;
    // y = b x + c (x^2 - s2/s): the second term is kept orthogonal to the constant.
    double b = sx / s2, c = 0.0, q22 = 0.0, q12 = 0.0;
    if (curved) {
      q22 = s4 - s2 * s2 / s;
      q12 = s3;
      double det = s2 * q22 - q12 * q12;
      if (det <= 0.0) continue;
      b = (sx * q22 - sx2 * q12) / det;
      c = (s2 * sx2 - q12 * sx) / det;
    }
    // The partial's level about a steady decay: two components that beat (another string, a
    // doubled sample, hum) move it up and down as they bend the phase.
    double sl = 0.0, sxl = 0.0;
    for (int i = firstUsed; i < p.frameCount; ++i) {
      const PhaseFrame& f = FrameAt(p, i);
      double level = f.level[k];
      sl += f.weight[k] * level;
      sxl += f.weight[k] * (f.t - tMean) * level;
    }
    double levelMean = sl / s, levelSlope = sxl / s2;
    double residuals = 0.0, levelResiduals = 0.0;
    for (int i = firstUsed; i < p.frameCount; ++i) {
      const PhaseFrame& f = FrameAt(p, i);
      double x = f.t - tMean;
      double r = f.phase[k] - pMean - b * x - c * (x * x - s2 / s);
      residuals += f.weight[k] * r * r;
      double l = f.level[k] - levelMean - levelSlope * x;
      levelResiduals += f.weight[k] * l * l;
    }
    double modulation = std::sqrt(2.0 * levelResiduals / s);
    double dof = std::max(1.0, used - (curved ? 3.0 : 2.0));
    double variance = residuals / dof * used / s;  // of one frame's phase, weighted as an average
    double xa = at - tMean;
    double slope = b + 2.0 * c * xa;
    double slopeVariance;
    if (curved) {
      double det = s2 * q22 - q12 * q12;
      // Variance of b + 2 c xa from the inverse of the normal matrix.
      double vbb = q22 / det, vcc = s2 / det, vbc = -q12 / det;
      slopeVariance = variance * s / used * (vbb + 4.0 * xa * vbc + 4.0 * xa * xa * vcc);
    } else {
      slopeVariance = variance * s / used / s2;
    }
    slopeVariance *= static_cast<double>(used) / independent;
    fit.slopes[k] = b + 2.0 * c * (newest - tMean);
    // The background's amplitude against the partial's (a frame's weight is a quarter of the
    // partial's squared amplitude, its power half of that).
    double ratio =
        std::max(std::sqrt(p.backgroundPower / std::max(2.0 * s / used, 1e-30)), modulation);
    fit.beatCents = std::min(fit.beatCents, BEAT_CENTS_PER_RATIO * ratio / (k + 1));
    double hz = p.noteHz + slope * p.rate / (TWO_PI * (k + 1));
    double cents = CENTS_PER_RATIO * std::sqrt(std::max(slopeVariance, 0.0)) /
                   (TWO_PI * (k + 1) * p.noteHz / p.rate);
    double stiffness = STIFF_STRING_CENTS * ((k + 1) * (k + 1) - 1);
    double total = cents * cents + stiffness * stiffness + MIN_PARTIAL_CENTS * MIN_PARTIAL_CENTS;
    sumWeights += 1.0 / total;
    sumHz += hz / total;
  }
  if (sumWeights <= 0.0) return fit;
  fit.ok = true;
  fit.hz = sumHz / sumWeights;
  fit.cents = std::sqrt(1.0 / sumWeights);
  return fit;
}

double CentsApart(double a, double b) { return CENTS_PER_RATIO * std::log(a / b); }

// The longest stretch over which the pitch held still gives the reading: one whose phases a
// curve (a frequency that moves) fits no better than a line. Where even the shortest has moved,
// the curve of the shortest, read at the newest sample, follows the pitch as it goes.
void Fit(PhaseTracker& p, double now) {
  double newest = FrameAt(p, p.frameCount - 1).t;
  double shortest = std::max(SHORTEST_FIT_S * p.rate, SHORTEST_FIT_FRAMES * p.frameLength);
  PhaseFit chosen, moving;
  for (double seconds : STILL_FITS_S) {
    double length = std::max(seconds * p.rate, shortest);
    double oldest = std::max(newest - length, p.fitFrom);
    PhaseFit line = FitPhases(p, oldest, false, now);
    if (!line.ok) continue;
    PhaseFit curve = FitPhases(p, oldest, true, now);
    if (!curve.ok || curve.span < 0.75 * shortest) {
      chosen = line;  // too little yet to tell a move
      break;
    }
    moving = curve;
    double apart = std::fabs(CentsApart(line.hz, curve.hz));
    double noise = std::max(AGREE_SIGMAS * std::hypot(line.cents, curve.cents), curve.beatCents);
    if (apart <= std::max(AGREE_MIN_CENTS, noise)) {
      chosen = line;
      break;
    }
    if (length <= shortest) break;
  }
  if (!chosen.ok) chosen = moving;
  if (!chosen.ok) return;
  std::copy(std::begin(chosen.slopes), std::end(chosen.slopes), std::begin(p.slopes));
  p.fittedHz = chosen.hz;
  p.fittedCents = chosen.cents;
  p.trusted = chosen.cents < TRUSTED_CENTS;
}

// The frame of `p.frameLength` samples from `start`: each partial's phase and power.
void TakeFrame(PhaseTracker& p, const SampleRing& ring, int64_t start, double& amplitude) {
  double offset = static_cast<double>(start - p.referenceAt);
  PhaseFrame frame{};
  frame.t = offset + 0.5 * (p.frameLength - 1);
  const PhaseFrame* last = p.frameCount > 0 ? &FrameAt(p, p.frameCount - 1) : nullptr;
  double power = 0.0;
  for (int k = 0; k < p.partials; ++k) {
    const std::complex<double>* kernel = &p.kernels[static_cast<size_t>(k) * p.maxFrameLength];
    double re = 0.0, im = 0.0;
    for (int n = 0; n < p.frameLength; ++n) {
      double x = ring.At(start + n);
      re += kernel[n].real() * x;
      im += kernel[n].imag() * x;
    }
    double omega = TWO_PI * (k + 1) * p.noteHz / p.rate;
    std::complex<double> sum = std::complex<double>(re, im) * std::polar(1.0, -omega * offset);
    frame.phase[k] = std::arg(sum);
    frame.weight[k] = std::norm(sum);
    frame.level[k] = 0.5 * std::log(frame.weight[k] + 1e-30);
    power += frame.weight[k];
    if (last) {
      double predicted = last->phase[k] + p.slopes[k] * (frame.t - last->t);
      frame.phase[k] += TWO_PI * std::round((predicted - frame.phase[k]) / TWO_PI);
    }
  }
  if (p.frameCount == TRACKED_FRAMES) {
    p.frameHead = (p.frameHead + 1) % TRACKED_FRAMES;
    --p.frameCount;
  }
  p.frames[(p.frameHead + p.frameCount) % TRACKED_FRAMES] = frame;
  ++p.frameCount;
  amplitude = std::sqrt(power);
  p.peakAmplitude = std::max(p.peakAmplitude, amplitude);
}

}  // namespace

PhaseTracker MakePhaseTracker(double rate, int maxFrameLength) {
  PhaseTracker p;
  p.rate = rate;
  p.maxFrameLength = maxFrameLength;
  p.kernels.assign(static_cast<size_t>(TRACKED_PARTIALS) * maxFrameLength, 0.0);
  return p;
}

void StartPhaseTracker(PhaseTracker& p, double frequencyHz, int64_t firstFrameAt,
                       double backgroundPower) {
  p.backgroundPower = backgroundPower;
  p.noteHz = frequencyHz;
  p.referenceAt = firstFrameAt;
  p.firstFrameAt = firstFrameAt;
  int length =
      static_cast<int>(std::max(FRAME_PERIODS * p.rate / frequencyHz, FRAME_MIN_S * p.rate));
  p.frameLength = std::min(length, p.maxFrameLength);
  p.partials = std::clamp(static_cast<int>(0.4 * p.rate / frequencyHz), 1, TRACKED_PARTIALS);
  MakeKernels(p, frequencyHz);
  p.frameCount = 0;
  p.frameHead = 0;
  std::fill(std::begin(p.slopes), std::end(p.slopes), 0.0);
  p.trusted = false;
  p.fittedHz = frequencyHz;
  p.fittedCents = INFINITY;
  p.peakAmplitude = 0.0;
  p.fitFrom = -INFINITY;
}

void RestartPhaseFit(PhaseTracker& p, int64_t at) {
  p.fitFrom = static_cast<double>(at - p.referenceAt);
  p.trusted = false;
}

bool TrackPhases(PhaseTracker& p, const SampleRing& ring, int64_t end, bool fit,
                 double& amplitude) {
  int64_t start = end - p.frameLength;
  if (start < p.firstFrameAt) return false;
  TakeFrame(p, ring, start, amplitude);
  // Early on, every frame: the slopes that follow the phases come from the fit.
  if (!fit && p.frameCount > EARLY_FRAMES) return true;
  Fit(p, static_cast<double>(end - p.referenceAt));
  if (p.trusted && std::fabs(p.fittedHz / p.noteHz - 1.0) > RECENTER_RATIO) Recenter(p, p.fittedHz);
  return true;
}
