// Demodulation of each partial under a Blackman-Harris window four periods long (side lobes below
// -92 dB keep the neighbouring partials out) and weighted least-squares fits of the phases.
#include "phase_tracker.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "decimator.h"
#include "note_decision.h"

namespace {

constexpr double TWO_PI = 2.0 * std::numbers::pi;
constexpr double CENTS_PER_RATIO = 1200.0 / std::numbers::ln2;

constexpr int FRAME_PERIODS = 4;
constexpr double FRAME_MIN_S = 0.015;
constexpr int MIN_FIT_FRAMES = 3;
constexpr int EARLY_FRAMES = 20;
constexpr double RECENTER_RATIO = 0.003;
constexpr double TRUSTED_CENTS = 1.0;
// A pitch on the move is followed by readings less sure: one a few cents off follows a swing of
// tens better than none.
constexpr double MOVING_TRUSTED_CENTS = 3.0;
// ...where its partials move alike: their readings lie this close to each other. Partials that
// drift apart are no move of the pitch (a sampled finger bass's 2nd partial moves 7 cents
// against its others in half a second, which a short fit of its four followed as a move).
constexpr double MOVING_SPREAD_CENTS = 1.5;
// A move is followed where it keeps its way this many times as long as half a frame.
constexpr double SWING_LAGS = 5.0;
// The stretches tried for a still pitch, longest first; the longest that agrees with where the
// pitch is now gives the reading.
constexpr double STILL_FITS_S[] = {1.0, 0.6, 0.35, 0.2, 0.1};
// The shortest stretch, over which a moving pitch is fitted with its rate of change.
constexpr double SHORTEST_FIT_S = 0.1;
constexpr double SHORTEST_FIT_FRAMES = 1.5;  // ...and at least this many frame lengths
// A move that the shortest stretch's curve does not follow is fitted over stretches down to this
// many frame lengths, each half the one before.
constexpr double MIN_MOVE_FRAMES = 0.5;
// A line agrees with the curve within this many of their combined uncertainties, or this many
// cents, whichever is more.
constexpr double AGREE_SIGMAS = 3.0;
constexpr double AGREE_MIN_CENTS = 0.03;
// The moments tried for a change in the rate of a move, across the stretch fitted.
constexpr int TURN_MOMENTS = 12;
constexpr double TURN_FINEST = 1.0;  // samples
// Hum or noise in a partial's band, or a second component of the note itself, beats with it and
// bends its phase back and forth, by up to their amplitude ratio in radians (the background's
// level tells that ratio, and so does how much the partial's own level swings). A move is believed
// only where it is larger than what such a beat, half a window's width away, makes of the
// frequency: 1200 / ln 2 / 2 cents per unit ratio.
constexpr double BEAT_CENTS_PER_RATIO = 866.0;
// How sharp partial 2 of a steel string usually is, in cents, over (k^2 - 1) for partial k: the
// upper partials count less than the fundamental when it is clear.
constexpr double STIFF_STRING_CENTS = 0.1;
// A partial is left out of the reading where it reads this far from the note followed.
constexpr double OTHER_SOUND_CENTS = 50.0;
constexpr double MIN_PARTIAL_CENTS = 0.003;
// A still pitch's phases lie on a line within what the background and a beat make of them, and
// within this much however clean the sound (a pitch that wavers by a fraction of a cent is
// better read as its mean). Scattered STRAIN_LIMIT times as far, the pitch moved: a vibrato,
// which a line over several of its swings reads as their mean.
constexpr double MIN_SCATTER_RADIANS = 0.01;
// A curve that follows a move reads its end, which a misfit bends far more than the phases
// show: it is held to a closer fit.
constexpr double MIN_MOVE_SCATTER_RADIANS = 0.002;
constexpr double STRAIN_LIMIT = 3.0;
constexpr double MEDIAN_PER_RMS = 0.6745;  // the median absolute value of a normal variable
// A string plucked again: on either side of the moment, its phases keep to the curve as closely
// as a clean still note's do (a sample's wavering, which a step helps to fit, less so), over
// this many frame lengths at least, not so few that a step fits anything.
constexpr double PLUCKED_STRAIN = 1.0;
constexpr double PLUCKED_FRAMES = 2.0;
// The newest stretch, where a new pluck is looked for.
constexpr double PLUCKED_LOOK_S = 0.2;
constexpr double PLUCKED_LOOK_FRAMES = 4.0;

static_assert((TRACKED_FRAMES & (TRACKED_FRAMES - 1)) == 0, "frames are found by a mask");

const PhaseFrame& FrameAt(const PhaseTracker& p, int i) {
  return p.frames[(p.frameHead + i) & (TRACKED_FRAMES - 1)];
}

// The kernels that demodulate each partial: window times the complex tone, the window's sum made
// 1. Made in place: no allocation while listening.
void MakeKernels(PhaseTracker& p, double frequencyHz) {
  double sum = 0.0;
  for (int n = 0; n < p.frameLength; ++n) sum += BlackmanHarris(n, p.frameLength);
  for (auto& tail : p.windowTail) tail[p.frameLength] = 0.0;
  for (int n = p.frameLength - 1; n >= 0; --n) {
    double w = BlackmanHarris(n, p.frameLength) / sum;
    for (int power = 0; power < 3; ++power)
      p.windowTail[power][n] = p.windowTail[power][n + 1] + w * std::pow(n, power);
  }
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

// The most terms a fit's curve has: 1, x, x^2 and a turn's.
constexpr int MAX_TERMS = 4;

struct PhaseFit {
  bool ok = false;
  double hz = 0.0;     // at the time asked for
  double cents = 0.0;  // how far off it may be, from the scatter of the phases about their curves
  double spreadCents = 0.0;  // ...from how far the partials' readings lie apart
  double residuals = 0.0;    // the partials' weighted squared residuals about their curves
  double span = 0.0;         // samples from the first frame used to the last
  double slopes[TRACKED_PARTIALS] = {};  // at the newest frame
  double beatCents = INFINITY;           // how far the background may bend the frequency
  // Each partial's scatter of phases about the curve (radians RMS, weighted as the fit), what the
  // background and a beat make of it, and the weight of its reading (0: not used); and the curve
  // itself, from which the scatter's median is found where it is asked for.
  double scatter[TRACKED_PARTIALS] = {};
  double expected[TRACKED_PARTIALS] = {};
  double quiet[TRACKED_PARTIALS] = {};  // ...from the background alone
  double weight[TRACKED_PARTIALS] = {};
  double beta[TRACKED_PARTIALS][MAX_TERMS] = {};
  int terms = 0;
  double turnAt = 0.0;
  bool stepped = false;  // the moment term is a step, not a turn
  int firstUsed = 0;
  double middle = 0.0, scale = 1.0;
};

// How the pitch may have gone over the frames fitted: held still (the phase a line), moved at a
// steady rate (a parabola), or moved at one rate and then another from a moment `turnAt`: a peg
// that starts or stops turning. Or the string was plucked again at that moment: the phases
// start afresh, each partial's by its own step, on the same curve.
enum class PhaseModel { kStill, kMoving, kTurned, kStepped };

// The first of a frame's samples after a moment `u` samples before the frame's first (u negative:
// after it), from 0 to the frame's length: floor(-u) + 1 within those bounds.
int FirstSampleAfter(const PhaseTracker& p, double u) {
  double v = -u;
  if (v < 0.0) return 0;
  if (v >= p.frameLength) return p.frameLength;
  return std::min(static_cast<int>(v) + 1, p.frameLength);
}

// What a frame centred at `t` sees of (time - turnAt)^2 from turnAt on: the window's weighted
// mean of it over the frame, from the window's tail sums. The frame smears a turn over its length,
// and the fit must see it smeared in the same way.
double SmearedTurn(const PhaseTracker& p, double t, double turnAt) {
  double u = t - turnAt - 0.5 * (p.frameLength - 1);  // from turnAt to the frame's first sample
  int n = FirstSampleAfter(p, u);
  return u * u * p.windowTail[0][n] + 2.0 * u * p.windowTail[1][n] + p.windowTail[2][n];
}

// What a frame centred at `t` sees of a step at `stepAt`: the share of its window after it.
double SmearedStep(const PhaseTracker& p, double t, double stepAt) {
  double u = t - stepAt - 0.5 * (p.frameLength - 1);
  return p.windowTail[0][FirstSampleAfter(p, u)];
}

// The moment term of a fit at time `t`.
double MomentTerm(const PhaseTracker& p, double t, double at, bool stepped, double scale) {
  return stepped ? SmearedStep(p, t, at) : SmearedTurn(p, t, at) / (scale * scale);
}

// The inverse of the first `m` rows and columns of `a` (which it overwrites), by Gauss-Jordan
// elimination; false where `a` is singular.
bool Invert(double a[MAX_TERMS][MAX_TERMS], double inverse[MAX_TERMS][MAX_TERMS], int m) {
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) inverse[i][j] = i == j ? 1.0 : 0.0;
  for (int col = 0; col < m; ++col) {
    int pivot = col;
    for (int r = col + 1; r < m; ++r)
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    if (std::fabs(a[pivot][col]) < 1e-300) return false;
    std::swap(a[pivot], a[col]);
    std::swap(inverse[pivot], inverse[col]);
    double d = a[col][col];
    for (int j = 0; j < m; ++j) {
      a[col][j] /= d;
      inverse[col][j] /= d;
    }
    for (int r = 0; r < m; ++r) {
      if (r == col) continue;
      double f = a[r][col];
      if (f == 0.0) continue;
      for (int j = 0; j < m; ++j) {
        a[r][j] -= f * a[col][j];
        inverse[r][j] -= f * inverse[col][j];
      }
    }
  }
  return true;
}

// The weighted sums over one stretch of frames, from which each model's fit is solved. Times are
// taken about the stretch's middle in half-spans, and each phase about the newest frame's, which
// keeps the sums well conditioned.
struct Stretch {
  int firstUsed = 0;
  int used = 0;
  double newest = 0.0, middle = 0.0, scale = 1.0;
  double span = 0.0;         // samples from the first frame used to the last
  double independent = 1.0;  // frames overlap: the scatter holds about this many independent ones
  struct Sums {
    double a[MAX_TERMS][MAX_TERMS] = {};  // of the terms 1, x, x^2 with each other
    double b[MAX_TERMS] = {};             // of each term with the phase
    double yy = 0.0;                      // of the phase squared
    double s = 0.0;                       // of the weights
    double modulation = 0.0;  // how much the level swings about a steady decay, as a ratio
  } partial[TRACKED_PARTIALS];
};

double TimeTerm(const Stretch& st, double t) { return (t - st.middle) / st.scale; }

Stretch SumStretch(const PhaseTracker& p, double oldest) {
  Stretch st;
  st.firstUsed = p.frameCount;
  for (int i = 0; i < p.frameCount; ++i) {
    if (FrameAt(p, i).t >= oldest) {
      st.firstUsed = i;
      break;
    }
  }
  st.used = p.frameCount - st.firstUsed;
  if (st.used < 1) return st;
  const PhaseFrame& last = FrameAt(p, p.frameCount - 1);
  st.newest = last.t;
  st.span = st.newest - FrameAt(p, st.firstUsed).t;
  st.independent = std::max(1.0, st.span / p.frameLength);
  st.middle = 0.5 * (st.newest + FrameAt(p, st.firstUsed).t);
  st.scale = std::max(0.5 * st.span, 1.0);
  for (int k = 0; k < p.partials; ++k) {
    Stretch::Sums& sums = st.partial[k];
    // Summed in registers: the terms 1, x and x^2 with each other and with the phase.
    double a00 = 0.0, a10 = 0.0, a11 = 0.0, a20 = 0.0, a21 = 0.0, a22 = 0.0;
    double b0 = 0.0, b1 = 0.0, b2 = 0.0, yy = 0.0;
    double sl = 0.0, sxl = 0.0, sll = 0.0;
    for (int i = st.firstUsed; i < p.frameCount; ++i) {
      const PhaseFrame& f = FrameAt(p, i);
      double w = f.weight[k], x = TimeTerm(st, f.t), y = f.phase[k] - last.phase[k];
      double l = f.level[k] - last.level[k];
      double xx = x * x;
      b0 += w * y;
      b1 += w * x * y;
      b2 += w * xx * y;
      a00 += w;
      a10 += w * x;
      a11 += w * x * x;
      a20 += w * xx;
      a21 += w * xx * x;
      a22 += w * xx * xx;
      yy += w * y * y;
      sl += w * l;
      sxl += w * x * l;
      sll += w * l * l;
    }
    sums.a[0][0] = a00;
    sums.a[1][0] = sums.a[0][1] = a10;
    sums.a[1][1] = a11;
    sums.a[2][0] = sums.a[0][2] = a20;
    sums.a[2][1] = sums.a[1][2] = a21;
    sums.a[2][2] = a22;
    sums.b[0] = b0;
    sums.b[1] = b1;
    sums.b[2] = b2;
    sums.yy = yy;
    sums.s = sums.a[0][0];
    if (sums.s <= 0.0) continue;
    // The partial's level about a steady decay: two components that beat (another string, a
    // doubled sample, hum) move it up and down as they bend the phase.
    double sxx = sums.a[1][1] - sums.a[0][1] * sums.a[0][1] / sums.s;
    double sxlc = sxl - sums.a[0][1] * sl / sums.s;
    double levelResiduals = sll - sl * sl / sums.s - (sxx > 0.0 ? sxlc * sxlc / sxx : 0.0);
    sums.modulation = std::sqrt(2.0 * std::max(levelResiduals, 0.0) / sums.s);
  }
  return st;
}

// The scatter of partial k's phases about a fit's curve, as an RMS, from the median of the
// absolute residuals: a few frames that straddle a change of note or a sample's loop are no move.
double MedianScatter(const PhaseTracker& p, const PhaseFit& fit, int k) {
  double residuals[TRACKED_FRAMES];
  const PhaseFrame& last = FrameAt(p, p.frameCount - 1);
  int n = 0;
  for (int i = fit.firstUsed; i < p.frameCount; ++i) {
    const PhaseFrame& f = FrameAt(p, i);
    double x = (f.t - fit.middle) / fit.scale;
    double turn = fit.terms > 3 ? MomentTerm(p, f.t, fit.turnAt, fit.stepped, fit.scale) : 0.0;
    double term[MAX_TERMS] = {1.0, x, x * x, turn};
    double curve = 0.0;
    for (int r = 0; r < fit.terms; ++r) curve += fit.beta[k][r] * term[r];
    residuals[n++] = std::fabs(f.phase[k] - last.phase[k] - curve);
  }
  if (n == 0) return 0.0;
  std::nth_element(residuals, residuals + n / 2, residuals + n);
  return residuals[n / 2] / MEDIAN_PER_RMS;
}

// How far the phases scatter about the fit's curve, against what the background and a beat make
// of them (with `beat` false, the background alone), and `floor` radians at least: weighted over
// the partials, from the median of their residuals.
double Strain(const PhaseTracker& p, const PhaseFit& fit, double floor, bool beat) {
  const double* expected = beat ? fit.expected : fit.quiet;
  double median = 0.0, weights = 0.0;
  for (int k = 0; k < TRACKED_PARTIALS; ++k) {
    if (fit.weight[k] <= 0.0) continue;
    median += fit.weight[k] * MedianScatter(p, fit, k) / std::max(expected[k], floor);
    weights += fit.weight[k];
  }
  return weights > 0.0 ? median / weights : 0.0;
}

// Whether the phases scatter STRAIN_LIMIT times as far as they would: the pitch moved in a way
// the curve does not follow. The median's scatter is at most sqrt(2) / MEDIAN_PER_RMS times the
// RMS: where even that bound is within the limit, no median is needed.
bool Strained(const PhaseTracker& p, const PhaseFit& fit, double floor, bool beat = true) {
  const double* expected = beat ? fit.expected : fit.quiet;
  double bound = 0.0, weights = 0.0;
  for (int k = 0; k < TRACKED_PARTIALS; ++k) {
    if (fit.weight[k] <= 0.0) continue;
    bound += fit.weight[k] * std::numbers::sqrt2 / MEDIAN_PER_RMS * fit.scatter[k] /
             std::max(expected[k], floor);
    weights += fit.weight[k];
  }
  if (weights <= 0.0 || bound <= STRAIN_LIMIT * weights) return false;
  return Strain(p, fit, floor, beat) > STRAIN_LIMIT;
}

double CentsApart(double a, double b) { return CENTS_PER_RATIO * std::log(a / b); }

// What one partial's phase says of the fundamental over a stretch.
struct PartialReading {
  bool used = false;
  double hz = 0.0;         // the fundamental it reads
  double weight = 0.0;     // how far that may be off, as the inverse of its square in cents
  double power = 0.0;      // its frames' summed weights
  double beatCents = 0.0;  // how far the background may bend it
  double scatter = 0.0;    // of its phases about the curve, radians RMS
  double expected = 0.0;   // ...from the background and a beat
  double quiet = 0.0;      // ...from the background alone
};

// The partials that are the note's own. One that reads a pitch a quarter tone or more from the
// note followed holds another sound in its band (a string a third below, whose fundamental lies
// within the frame's resolution of this one's), unless none is that close (a pitch decided
// coarsely). One 40 dB under the strongest of the rest is missing, as in the note decision: its
// band holds whatever else sounds there (a room's resonance where a tone of odd partials has no
// 2nd).
void OwnPartials(PartialReading read[], int partials, double noteHz) {
  auto near = [&](const PartialReading& r) {
    return r.hz > 0.0 && std::fabs(CENTS_PER_RATIO * std::log(r.hz / noteHz)) < OTHER_SOUND_CENTS;
  };
  bool anyNear = false;
  for (int k = 0; k < partials; ++k) anyNear = anyNear || (read[k].used && near(read[k]));
  double strongest = 0.0;
  for (int k = 0; k < partials; ++k) {
    if (anyNear && !near(read[k])) read[k].used = false;
    if (read[k].used) strongest = std::max(strongest, read[k].power);
  }
  for (int k = 0; k < partials; ++k) {
    if (read[k].power < GAP_RANGE * strongest) read[k].used = false;
  }
}

// A stretch's frames as the moment's row of sums reads them, newest first: each frame's time and
// time term, and each partial's weight and phase from the newest frame's.
struct TurnFrames {
  int count = 0;
  double t[TRACKED_FRAMES], x[TRACKED_FRAMES];
  double weight[TRACKED_PARTIALS][TRACKED_FRAMES], phase[TRACKED_PARTIALS][TRACKED_FRAMES];
};

void GatherTurnFrames(const PhaseTracker& p, const Stretch& st, TurnFrames& frames) {
  const PhaseFrame& last = FrameAt(p, p.frameCount - 1);
  frames.count = 0;
  for (int i = p.frameCount - 1; i >= st.firstUsed; --i) {
    const PhaseFrame& f = FrameAt(p, i);
    int j = frames.count++;
    frames.t[j] = f.t;
    frames.x[j] = TimeTerm(st, f.t);
    for (int k = 0; k < p.partials; ++k) {
      frames.weight[k][j] = f.weight[k];
      frames.phase[k][j] = f.phase[k] - last.phase[k];
    }
  }
}

// Each partial's phase over the stretch fitted (weighted least squares, weights its squared
// amplitude) by the model asked for. The frequency at `at` of each partial gives the
// fundamental, each weighted by how much it can be trusted: its own scatter, and for the upper
// partials, how sharp a stiff string makes them.
// A moment's model needs the stretch's `frames`.
PhaseFit FitStretch(const PhaseTracker& p, const Stretch& st, PhaseModel model, double turnAt,
                    double at, const TurnFrames* frames = nullptr) {
  PhaseFit fit;
  // The terms fitted, of 1, x, x^2 and the moment's: a new pluck's step is taken on a line.
  bool stepped = model == PhaseModel::kStepped;
  int terms = model == PhaseModel::kStill ? 2 : model == PhaseModel::kMoving ? 3 : 4;
  int fitted[MAX_TERMS] = {0, 1, stepped ? 3 : 2, 3};
  int m = stepped ? 3 : terms;
  if (st.used < MIN_FIT_FRAMES + m - 2 || st.span <= 0.0) return fit;
  if (terms > 3 && frames == nullptr) return fit;  // a moment with no frames gathered: no fit
  fit.span = st.span;
  // The turn's own row of sums: only frames that see some of the time after it.
  double scale2 = st.scale * st.scale;
  double turnA[TRACKED_PARTIALS][MAX_TERMS] = {}, turnB[TRACKED_PARTIALS] = {};
  if (terms > 3) {
    // The moment's term of each frame that sees it, newest first; then each partial's sums, kept
    // in registers.
    double turns[TRACKED_FRAMES];
    int seeing = 0;
    for (; seeing < frames->count; ++seeing) {
      double turn = MomentTerm(p, frames->t[seeing], turnAt, stepped, st.scale);
      if (turn <= 0.0) break;
      turns[seeing] = turn;
    }
    for (int k = 0; k < p.partials; ++k) {
      const double* weight = frames->weight[k];
      const double* phase = frames->phase[k];
      double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0, b = 0.0;
      for (int j = 0; j < seeing; ++j) {
        double turn = turns[j], x = frames->x[j];
        double w = weight[j] * turn;
        a0 += w;
        a1 += w * x;
        a2 += w * (x * x);
        a3 += w * turn;
        b += w * phase[j];
      }
      turnA[k][0] = a0;
      turnA[k][1] = a1;
      turnA[k][2] = a2;
      turnA[k][3] = a3;
      turnB[k] = b;
    }
  }
  // The rate of change of each term at `at` and at the newest frame, per sample.
  double xa = TimeTerm(st, at), xn = TimeTerm(st, st.newest);
  double rateAt[MAX_TERMS] = {0.0, 1.0 / st.scale, 2.0 * xa / st.scale,
                              stepped ? 0.0 : 2.0 * std::max(at - turnAt, 0.0) / scale2};
  double rateNewest[MAX_TERMS] = {0.0, 1.0 / st.scale, 2.0 * xn / st.scale,
                                  stepped ? 0.0 : 2.0 * std::max(st.newest - turnAt, 0.0) / scale2};
  PartialReading read[TRACKED_PARTIALS];
  for (int k = 0; k < p.partials; ++k) {
    const Stretch::Sums& sums = st.partial[k];
    if (sums.s <= 0.0) continue;
    double a[MAX_TERMS][MAX_TERMS], inverse[MAX_TERMS][MAX_TERMS], b[MAX_TERMS];
    for (int r = 0; r < m; ++r) {
      int i = fitted[r];
      b[r] = i < 3 ? sums.b[i] : turnB[k];
      for (int c = 0; c < m; ++c) {
        int j = fitted[c];
        a[r][c] = i < 3 && j < 3 ? sums.a[i][j] : i == 3 ? turnA[k][j] : turnA[k][i];
      }
    }
    if (!Invert(a, inverse, m)) continue;
    double beta[MAX_TERMS] = {};  // by term, 0 for those not fitted
    for (int r = 0; r < m; ++r)
      for (int c = 0; c < m; ++c) beta[fitted[r]] += inverse[r][c] * b[c];
    double residuals = sums.yy;
    for (int r = 0; r < m; ++r) residuals -= beta[fitted[r]] * b[r];
    double dof = std::max(1.0, static_cast<double>(st.used - m));
    double slope = 0.0, leverage = 0.0;
    for (int r = 0; r < m; ++r) {
      slope += beta[fitted[r]] * rateAt[fitted[r]];
      fit.slopes[k] += beta[fitted[r]] * rateNewest[fitted[r]];
      for (int c = 0; c < m; ++c) leverage += rateAt[fitted[r]] * inverse[r][c] * rateAt[fitted[c]];
    }
    double slopeVariance =
        std::max(residuals, 0.0) / dof * leverage * static_cast<double>(st.used) / st.independent;
    // The background's amplitude against the partial's (a frame's weight is a quarter of the
    // partial's squared amplitude, its power half of that).
    double quiet = std::sqrt(p.backgroundPower / std::max(2.0 * sums.s / st.used, 1e-30));
    double ratio = std::max(quiet, sums.modulation);
    double cents = CENTS_PER_RATIO * std::sqrt(std::max(slopeVariance, 0.0)) /
                   (TWO_PI * (k + 1) * p.noteHz / p.rate);
    // Noise or a beat of amplitude ratio r scatters the phase by r / sqrt(2) radians RMS (a beat
    // the level as much; a vibrato moves the phase alone). The background is taken as it is
    // heard whole, as though all of it lay in the partial's band.
    read[k] = {true,
               p.noteHz + slope * p.rate / (TWO_PI * (k + 1)),
               PartialWeight(cents, k + 1),
               sums.s,
               BEAT_CENTS_PER_RATIO * ratio / (k + 1),
               std::sqrt(std::max(residuals, 0.0) / sums.s),
               ratio / std::numbers::sqrt2,
               quiet / std::numbers::sqrt2};
    std::copy(beta, beta + MAX_TERMS, fit.beta[k]);
    fit.residuals += std::max(residuals, 0.0);
  }
  if (p.ownPartialsOnly) OwnPartials(read, p.partials, p.noteHz);
  fit.terms = terms;
  fit.turnAt = turnAt;
  fit.stepped = stepped;
  fit.firstUsed = st.firstUsed;
  fit.middle = st.middle;
  fit.scale = st.scale;
  double sumWeights = 0.0, sumHz = 0.0;
  for (int k = 0; k < p.partials; ++k) {
    if (!read[k].used) continue;
    sumWeights += read[k].weight;
    sumHz += read[k].hz * read[k].weight;
    fit.scatter[k] = read[k].scatter;
    fit.expected[k] = read[k].expected;
    fit.quiet[k] = read[k].quiet;
    fit.weight[k] = read[k].weight;
    fit.beatCents = std::min(fit.beatCents, read[k].beatCents);
  }
  if (sumWeights <= 0.0) return fit;
  fit.ok = true;
  fit.hz = sumHz / sumWeights;
  fit.cents = std::sqrt(1.0 / sumWeights);
  // How far the partials' own readings lie apart, against how far each may be off: a pitch that
  // moves moves every partial alike, where frames across a new pluck see each phase step by its
  // own amount.
  double apart = 0.0;
  int used = 0;
  for (int k = 0; k < p.partials; ++k) {
    if (!read[k].used) continue;
    // (A partial that reads no frequency at all is as far apart as can be.)
    double cents = read[k].hz > 0.0 ? CentsApart(read[k].hz, fit.hz) : INFINITY;
    apart += read[k].weight * cents * cents;
    ++used;
  }
  fit.spreadCents = used > 1 ? std::sqrt(apart / (used - 1) / sumWeights) : 0.0;
  return fit;
}

// A pitch that moved at one rate and then another, or a string plucked again: the moment of the
// change is the one, among those tried across the stretch, whose fit leaves the reading surest
// (with `closest`, the phases closest to their curves). With `narrow`, that moment is then found
// to the sample. With `within`, only moments with a frame length of whole frames on either side
// are tried.
PhaseFit FitMoment(const PhaseTracker& p, const Stretch& st, PhaseModel model, double at,
                   bool narrow, bool closest = false, bool within = false) {
  auto better = [&](const PhaseFit& a, const PhaseFit& b) {
    return closest ? a.residuals < b.residuals : a.cents < b.cents;
  };
  PhaseFit best;
  if (st.used < 1) return best;
  double margin = within ? 1.5 * p.frameLength : 0.0;
  double first = FrameAt(p, st.firstUsed).t + margin;
  double last = within ? st.newest - margin : st.newest + 0.5 * p.frameLength;
  if (last <= first) return best;
  double step = std::max((last - first) / TURN_MOMENTS, 1.0);
  double bestAt = 0.0;
  TurnFrames frames;
  GatherTurnFrames(p, st, frames);
  for (double turnAt = first + step; turnAt < last; turnAt += step) {
    PhaseFit fit = FitStretch(p, st, model, turnAt, at, &frames);
    if (fit.ok && (!best.ok || better(fit, best))) {
      best = fit;
      bestAt = turnAt;
    }
  }
  for (double h = 0.5 * step; narrow && best.ok && h >= TURN_FINEST; h *= 0.5) {
    double around = bestAt;
    for (double turnAt : {around - h, around + h}) {
      if (turnAt <= first || turnAt >= last) continue;
      PhaseFit fit = FitStretch(p, st, model, turnAt, at, &frames);
      if (fit.ok && better(fit, best)) {
        best = fit;
        bestAt = turnAt;
      }
    }
  }
  return best;
}

// What the stretches tried tell: the fit chosen, and whether it is a move.
struct Choice {
  PhaseFit fit;
  bool moved = false;            // no still line holds: the move over the shortest stretches
  bool strained = false;         // a line was left for its scatter
  double movedFrom = -INFINITY;  // where the shortest stretch that follows the move starts
};

// The longest stretch over which the pitch held still gives the reading: one whose phases a
// curve (a frequency that moves) fits no better than a line, and a line fits within what the
// background and a beat scatter (`strain`: a vibrato, whose swings a line over several of them
// reads as their mean, does not hold still). Where even the shortest has moved, the move fitted
// over the shortest, read at the newest sample, follows the pitch as it goes: at a steady rate,
// or turned from one rate to another where that fits better (a peg that has just stopped or
// started); where that curve does not follow the phases either, over shorter stretches still.
Choice ChooseFit(const PhaseTracker& p, double now, bool strain) {
  double newest = FrameAt(p, p.frameCount - 1).t;
  double shortest = std::max(SHORTEST_FIT_S * p.rate, SHORTEST_FIT_FRAMES * p.frameLength);
  Choice c;
  PhaseFit moving, beaten;
  // A shorter line is taken only where it is surer than a longer one that did not hold.
  double bar = INFINITY;
  for (double seconds : STILL_FITS_S) {
    double length = std::max(seconds * p.rate, shortest);
    double from = length > shortest ? std::max(p.fitFrom, p.stillFrom) : p.fitFrom;
    Stretch st = SumStretch(p, std::max(newest - length, from));
    PhaseFit line = FitStretch(p, st, PhaseModel::kStill, 0.0, now);
    if (!line.ok) continue;
    bool strained = strain && Strained(p, line, MIN_SCATTER_RADIANS);
    if (strained) {
      c.strained = true;
      bar = std::min(bar, line.cents);
    }
    PhaseFit curve = FitStretch(p, st, PhaseModel::kMoving, 0.0, now);
    if (!curve.ok || curve.span < 0.75 * shortest) {
      // Cut short by a leap, the shorter stretches tell.
      if (newest - length < from && from > p.fitFrom) continue;
      c.fit = line;  // too little yet to tell a move
      return c;
    }
    // Within the fits' own uncertainties, or (`beat`) within what a beat may bend.
    auto agrees = [&](const PhaseFit& move, bool beat) {
      if (strained) return false;
      double apart = std::fabs(CentsApart(line.hz, move.hz));
      // A line less sure than the move, which has more to fit and reads at the stretch's end,
      // is so from not fitting: its own uncertainty does not widen the test.
      double lineCents = std::min(line.cents, move.cents);
      double noise = AGREE_SIGMAS * std::hypot(lineCents, move.cents);
      if (beat) noise = std::max(noise, move.beatCents);
      return apart <= std::max(AGREE_MIN_CENTS, noise);
    };
    // A turn begun or ended within the stretch bends a parabola too little to tell: where the
    // parabola agrees with the line, a turn is tried too.
    PhaseFit move = curve;
    if (agrees(curve, true) || length <= shortest) {
      PhaseFit turn = FitMoment(p, st, PhaseModel::kTurned, now, length <= shortest);
      if (turn.ok && turn.cents < curve.cents) move = turn;
    }
    if (agrees(move, false) && line.cents < bar) {
      c.fit = line;
      return c;
    }
    // A line that agrees only as a beat would bend it, and is less sure than the move, may have
    // the end of a move in it (a peg that has just stopped): a shorter stretch, still and surer,
    // is taken before it. Over the shortest stretch, the move is.
    if (!beaten.ok && agrees(move, true)) {
      if (line.cents <= move.cents && line.cents < bar) {
        c.fit = line;
        return c;
      }
      if (length > shortest) {
        beaten = line;
        bar = std::min(bar, line.cents);
      }
    }
    moving = move;
    if (length <= shortest) break;
  }
  if (beaten.ok || !moving.ok) {
    c.fit = beaten;
    return c;
  }
  c.fit = moving;
  c.moved = true;
  for (double length = 0.5 * shortest;
       Strained(p, c.fit, MIN_MOVE_SCATTER_RADIANS) && length >= MIN_MOVE_FRAMES * p.frameLength;
       length *= 0.5) {
    Stretch st = SumStretch(p, std::max(newest - length, p.fitFrom));
    PhaseFit curve = FitStretch(p, st, PhaseModel::kMoving, 0.0, now);
    if (!curve.ok) break;
    c.fit = curve;
    c.movedFrom = newest - length;
  }
  return c;
}

struct PluckedAgain {
  double at = -INFINITY;  // when (-INFINITY: not plucked again)
  bool maybe = false;     // a step among the newest frames, too few yet to tell it from a turn
};

// Whether the string was plucked again within the newest stretch: its phases start afresh there,
// each partial's by its own step, the frequency as it was (a tremolo, or a pick that stops the
// string and lets it go at the level it rang at, which no rise in level tells). A line and a
// steady move leave them scattered further than the background does; a step does not, and a
// turn, which has a term more, keeps them no closer. The level's swing, which a beat
// brings, does not excuse the scatter here: a new pluck moves the level too. Each new pluck is
// looked for while it is in the newest stretch, so that the stretch never holds two.
PluckedAgain PluckedAgainAt(const PhaseTracker& p, double now) {
  PluckedAgain none;
  double newest = FrameAt(p, p.frameCount - 1).t;
  double length = std::max(PLUCKED_LOOK_S * p.rate, PLUCKED_LOOK_FRAMES * p.frameLength);
  Stretch st = SumStretch(p, std::max(newest - length, p.fitFrom));
  if (st.used < 1 || st.independent < PLUCKED_FRAMES) return none;
  PhaseFit line = FitStretch(p, st, PhaseModel::kStill, 0.0, now);
  if (!line.ok || !Strained(p, line, MIN_SCATTER_RADIANS, false)) return none;
  PhaseFit curve = FitStretch(p, st, PhaseModel::kMoving, 0.0, now);
  if (!curve.ok || !Strained(p, curve, MIN_SCATTER_RADIANS, false)) return none;
  auto strain = [&](const PhaseFit& fit) {
    return fit.ok ? Strain(p, fit, MIN_SCATTER_RADIANS, false) : INFINITY;
  };
  PhaseFit step = FitMoment(p, st, PhaseModel::kStepped, now, true, true, true);
  double stepStrain = strain(step);
  if (stepStrain > PLUCKED_STRAIN) {
    PhaseFit late = FitMoment(p, st, PhaseModel::kStepped, now, true, true);
    return {-INFINITY, strain(late) <= PLUCKED_STRAIN};
  }
  if (strain(FitMoment(p, st, PhaseModel::kTurned, now, true, true)) <= stepStrain) return none;
  return {step.turnAt, false};
}

// Which way the pitch moves at `at` by a fit's curve: +1 up, -1 down (0: it holds still).
int Heading(const PhaseFit& fit, double at) {
  double bend = 0.0;
  for (int k = 0; k < TRACKED_PARTIALS; ++k) {
    double rate = fit.terms > 2 ? fit.beta[k][2] : 0.0;
    if (fit.terms > 3 && at > fit.turnAt) rate += fit.beta[k][3];
    bend += fit.weight[k] * rate / (k + 1);
  }
  return (bend > 0.0) - (bend < 0.0);
}

void Fit(PhaseTracker& p, double now) {
  // Plucked again: the fit starts again from the first frame after it. Where the newest frames
  // may hold a new pluck, the reading holds until the frames after it tell (a line across one
  // reads a few cents off; a bend's start looks alike for a frame or so).
  PluckedAgain plucked = PluckedAgainAt(p, now);
  if (plucked.maybe) return;
  if (std::isfinite(plucked.at))
    p.fitFrom = std::max(p.fitFrom, plucked.at + 0.5 * (p.frameLength - 1));
  Choice c = ChooseFit(p, now, true);
  // A frame sees the pitch of its middle, half a frame behind the newest sample; the curve
  // fitted over frames carries a move on from there, but one that turns back within a few of
  // those half frames (a low string's quick vibrato: an A1's frames are 73 ms long, its swings
  // 90 ms) is read further from it than its mean is, and is read as that.
  if (!c.moved) {
    p.heading = 0;
    p.halfSwing = INFINITY;
  } else if (int heading = Heading(c.fit, now); heading != p.heading) {
    if (p.heading != 0) p.halfSwing = now - p.headingFrom;
    p.heading = heading;
    p.headingFrom = now;
  }
  double lag = 0.5 * p.frameLength;
  // Phases that neither a line nor a curve follows (a room's tail, whose reflections walk the
  // phase about) are read as before too: over the longest stretch that holds.
  bool followed = c.moved && c.fit.cents < MOVING_TRUSTED_CENTS &&
                  c.fit.spreadCents < MOVING_SPREAD_CENTS && lag < p.halfSwing / SWING_LAGS;
  if (c.strained && c.moved && !followed) c = ChooseFit(p, now, false);
  const PhaseFit& chosen = c.fit;
  if (!chosen.ok) return;
  // What came before a move that the shortest stretch did not follow is not the pitch where it
  // next holds still (a hammer-on's step, a vibrato's last swing): longer stretches start after.
  if (followed) p.stillFrom = std::max(p.stillFrom, c.movedFrom);
  std::copy(std::begin(chosen.slopes), std::end(chosen.slopes), std::begin(p.slopes));
  p.fittedHz = chosen.hz;
  p.fittedCents = chosen.cents;
  p.trusted = (c.moved ? std::max(chosen.cents, chosen.spreadCents) : chosen.cents) < TRUSTED_CENTS;
  p.followed = p.trusted || followed;
}

// The frame of `p.frameLength` samples from `start`: each partial's phase and power.
void TakeFrame(PhaseTracker& p, const SampleRing& ring, int64_t start, double& amplitude) {
  double offset = static_cast<double>(start - p.referenceAt);
  PhaseFrame frame{};
  frame.t = offset + 0.5 * (p.frameLength - 1);
  const PhaseFrame* last = p.frameCount > 0 ? &FrameAt(p, p.frameCount - 1) : nullptr;
  double power = 0.0;
  // Every partial's sums in one pass over the samples: each its own chain of additions, which
  // run side by side.
  double re[TRACKED_PARTIALS] = {}, im[TRACKED_PARTIALS] = {};
  const std::complex<double>* kernels[TRACKED_PARTIALS] = {};
  for (int k = 0; k < p.partials; ++k) {
    kernels[k] = &p.kernels[static_cast<size_t>(k) * p.maxFrameLength];
  }
  for (int n = 0; n < p.frameLength; ++n) {
    double x = ring.At(start + n);
    for (int k = 0; k < p.partials; ++k) {
      re[k] += kernels[k][n].real() * x;
      im[k] += kernels[k][n].imag() * x;
    }
  }
  for (int k = 0; k < p.partials; ++k) {
    double omega = TWO_PI * (k + 1) * p.noteHz / p.rate;
    std::complex<double> sum =
        std::complex<double>(re[k], im[k]) * std::polar(1.0, -omega * offset);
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

double PartialWeight(double scatterCents, int k) {
  double stiffness = STIFF_STRING_CENTS * (k * k - 1);
  return 1.0 / (scatterCents * scatterCents + stiffness * stiffness +
                MIN_PARTIAL_CENTS * MIN_PARTIAL_CENTS);
}

PhaseTracker MakePhaseTracker(double rate, int maxFrameLength) {
  PhaseTracker p;
  p.rate = rate;
  p.maxFrameLength = maxFrameLength;
  p.kernels.assign(static_cast<size_t>(TRACKED_PARTIALS) * maxFrameLength, 0.0);
  for (auto& tail : p.windowTail) tail.assign(static_cast<size_t>(maxFrameLength) + 1, 0.0);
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
  p.followed = false;
  p.fittedHz = frequencyHz;
  p.fittedCents = INFINITY;
  p.peakAmplitude = 0.0;
  p.fitFrom = -INFINITY;
  p.stillFrom = -INFINITY;
  p.heading = 0;
  p.headingFrom = 0.0;
  p.halfSwing = INFINITY;
  p.ownPartialsOnly = false;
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
