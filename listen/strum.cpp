// A strum's strings: the peaks of a long spectrum, which string's partials they can be, the
// partials each string has to itself, and their frequencies from the phase over the frames.
#include "strum.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "phase_tracker.h"

namespace {

constexpr double TWO_PI = 2.0 * std::numbers::pi;

constexpr double BAND_TOP = 0.4;  // of the analysis rate: what the decimation keeps whole
constexpr int PARTIALS_USED = 8;  // of each string, looked at
constexpr int MAX_CLAIMED = 40;   // partials of a low string that may cover a higher one's
constexpr int PEAK_FRAMES = 4;    // the newest frames, whose mean power gives the peaks
constexpr int FIT_FRAMES = 50;    // 0.5 s of frames: the longest fit of a partial's phase
// A peak stands this far over the background in its band, and over what was heard at its
// frequency before the strum (hum, another note).
constexpr double PEAK_OVER_FLOOR = 100.0;
constexpr double PEAK_OVER_BACKGROUND = 4.0;
constexpr double PEAK_RANGE = 1e-6;     // under the strongest: leakage
constexpr double STRING_RANGE = 10e-4;  // 30 dB: a string's loudest partial against the loudest
constexpr double HIDING_RANGE = 0.01;   // 20 dB: a peak that may hide a string's fundamental
constexpr int FLOOR_BAND_BINS = 48;
// Where a partial of a string already found may lie: the reading's own error, times the partial's
// number, and the stretch of a stiff string's partials (B up to 1.5e-4, a bass's low string).
constexpr double FOUND_CENTS = 12.0;
constexpr double MAX_INHARMONICITY = 1.5e-4;
constexpr double CENTS_PER_B = 866.0;  // partial k is 866 B (k^2 - 1) cents sharp, about
constexpr double ON_SERIES_CENTS = 3.0;
constexpr double DISAGREE_CENTS = 2.0;
constexpr double CONSISTENT_CENTS = 20.0;  // a partial's fit against the string's peak
// How far a real string's upper partials may lie from its fundamental's series, body and pickup
// and all: a recorded acoustic guitar's B3 has its 2nd partial 2.4 cents sharp of twice its
// fundamental, its G3 3.9 cents, its E2 its 3rd 5.9 cents.
constexpr double UPPER_PARTIALS_CENTS = 3.0;

struct Peak {
  double hz;
  double power;
  int bin;
  // Near a harmonic of the mains, with no background heard to tell it from hum.
  bool mains = false;
};

double Cents(double a, double b) { return 1200.0 * std::log2(a / b); }

// With no background heard before the strum, mains hum is told from a partial only by its
// pitch: a peak near one of its first harmonics, as near as a frame's bins tell, is read from its
// phase, and is taken for hum where that keeps to the harmonic within the mains' own drift and
// the fit's uncertainty (a string tuned onto one is not read).
constexpr int MAINS_HARMONICS = 20;
constexpr double MAINS_TOLERANCE = 0.005;
constexpr double MAINS_DRIFT = 0.002;

bool NearMains(double hz, double toleranceHz, double relative) {
  for (double mains : {50.0, 60.0}) {
    for (int k = 1; k <= MAINS_HARMONICS; ++k) {
      if (std::fabs(hz - k * mains) < std::max(relative * k * mains, toleranceHz)) return true;
    }
  }
  return false;
}

double StretchCents(int k) { return CENTS_PER_B * MAX_INHARMONICITY * (k * k - 1); }

// A stiff string's partials lie sharp of the harmonic series, never flat: a found string's
// partial k lies from FOUND_CENTS flat of k times its pitch to FoundCents(k) sharp.
double FoundCents(int k) { return FOUND_CENTS + StretchCents(k); }

const std::complex<float>* Row(const StrumReader& r, int row) {
  return r.frames.data() + static_cast<size_t>(row) * r.bins;
}

int NewestRow(const StrumReader& r) { return (r.frameHead + r.frameCount - 1) % r.rows; }

int BandValues(const StrumReader& r) { return r.strings * STRUM_BAND_PARTIALS; }

// Where the top of a peak at a bin lies, in bins from it: a parabola through the log powers of
// the bin and its neighbours.
double PeakOffset(double below, double at, double above) {
  double a = std::log(below + 1e-30), b = std::log(at + 1e-30), c = std::log(above + 1e-30);
  double curvature = a - 2.0 * b + c;
  return curvature < 0.0 ? std::clamp(0.5 * (a - c) / curvature, -0.5, 0.5) : 0.0;
}

// The bins within STRUM_SEARCH_CENTS of `hz`, from `low` to `high`.
void SearchBins(const StrumReader& r, double hz, int& low, int& high) {
  double binsPerHz = r.fftSize / r.rate;
  double below = std::exp2(-STRUM_SEARCH_CENTS / 1200.0);
  low = static_cast<int>(std::ceil(hz * below * binsPerHz));
  high = static_cast<int>(hz / below * binsPerHz);
}

void FindFloor(StrumReader& r) {
  for (int from = 0; from < r.bins; from += FLOOR_BAND_BINS) {
    int to = std::min(r.bins, from + FLOOR_BAND_BINS);
    r.scratch.assign(r.power.begin() + from, r.power.begin() + to);
    auto nth = r.scratch.begin() + (to - from) / 5;
    std::nth_element(r.scratch.begin(), nth, r.scratch.end());
    std::fill(r.floor.begin() + from, r.floor.begin() + to, *nth);
  }
  // Where one string's partials lie closer than a band, no bin of it is background: the whole
  // band's percentile bounds it.
  r.scratch.assign(r.power.begin(), r.power.end());
  auto nth = r.scratch.begin() + r.bins / 5;
  std::nth_element(r.scratch.begin(), nth, r.scratch.end());
  for (float& f : r.floor) f = std::min(f, *nth);
}

// Half the window's main lobe, in bins of the zero-padded spectrum.
int LobeBins(const StrumReader& r) {
  return std::max(1, static_cast<int>(std::lround(2.0 * r.fftSize / r.frameLength)));
}

// Whether bin `k` of the newest frames' power is the highest within `lobe` bins of it (of equal
// ones, the lowest): a peak, not the skirt of one beside it.
bool HighestAround(const StrumReader& r, int k, int lobe) {
  for (int j = std::max(0, k - lobe); j <= std::min(r.bins - 1, k + lobe); ++j) {
    if (j != k && (r.power[j] > r.power[k] || (r.power[j] == r.power[k] && j < k))) return false;
  }
  return true;
}

std::vector<Peak> FindPeaks(StrumReader& r) {
  std::vector<Peak> peaks;
  FindFloor(r);
  float strongest = *std::max_element(r.power.begin(), r.power.end());
  if (strongest <= 0.0f) return peaks;
  double binHz = r.rate / r.fftSize;
  int lobe = LobeBins(r);
  for (int k = std::max(lobe, 2); k < r.bins - lobe; ++k) {
    float p = r.power[k];
    if (p <= PEAK_OVER_FLOOR * r.floor[k] || p < PEAK_RANGE * strongest) continue;
    if (r.backgroundHeard && p <= PEAK_OVER_BACKGROUND * r.background[k]) continue;
    if (!HighestAround(r, k, lobe)) continue;
    peaks.push_back({(k + PeakOffset(r.power[k - 1], p, r.power[k + 1])) * binHz, p, k,
                     !r.backgroundHeard && NearMains(k * binHz, binHz, MAINS_TOLERANCE)});
  }
  return peaks;
}

// Whether something sounds where a string is looked for, read or not: the spectrum's highest
// point within STRUM_SEARCH_CENTS of its note is a peak there, not the skirt of one outside,
// and stands over the background as a peak does, and within a string's range of the loudest (a
// window's sidelobe does not). Its pitch may be another string's partial.
bool SoundsAt(const StrumReader& r, double nominalHz, double strongest) {
  double binHz = r.rate / r.fftSize;
  int low =
      static_cast<int>(std::floor(nominalHz * std::exp2(-STRUM_SEARCH_CENTS / 1200.0) / binHz));
  int high =
      static_cast<int>(std::ceil(nominalHz * std::exp2(STRUM_SEARCH_CENTS / 1200.0) / binHz));
  low = std::max(low, 1);
  high = std::min(high, r.bins - 2);
  if (low > high) return false;
  int k = static_cast<int>(std::max_element(r.power.begin() + low, r.power.begin() + high + 1) -
                           r.power.begin());
  float p = r.power[k];
  if (r.power[k - 1] > p || r.power[k + 1] > p || p <= PEAK_OVER_FLOOR * r.floor[k] ||
      p < STRING_RANGE * strongest) {
    return false;
  }
  return !r.backgroundHeard || p > PEAK_OVER_BACKGROUND * r.background[k];
}

// The frequency of what sounds at `bin` from its phase over the frames `rows` (oldest first):
// the phase, less what `aroundHz` would turn it by, unwrapped and fitted with a line; and the
// line's uncertainty in Hz from the scatter about it (frames overlap, so that their scatter is
// shared by about `overlap` of them).
struct PhaseHz {
  double hz;
  double sigmaHz;
};
PhaseHz FitPhaseHz(const StrumReader& r, const std::vector<int>& rows, int bin, double aroundHz) {
  double last = 0.0, unwrapped = 0.0;
  int64_t t0 = r.frameStart[rows.front()];
  double sw = 0, st = 0, sp = 0, stt = 0, stp = 0, spp = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::complex<float> x = Row(r, rows[i])[bin];
    double t = static_cast<double>(r.frameStart[rows[i]] - t0);
    double phase =
        std::arg(std::complex<double>(x)) - std::fmod(TWO_PI * aroundHz * t / r.rate, TWO_PI);
    if (i == 0) {
      unwrapped = phase;
    } else {
      double step = phase - last;
      step -= TWO_PI * std::round(step / TWO_PI);
      unwrapped += step;
    }
    last = phase;
    double w = std::norm(x);  // the louder frames count more
    sw += w;
    st += w * t;
    sp += w * unwrapped;
    stt += w * t * t;
    stp += w * t * unwrapped;
    spp += w * unwrapped * unwrapped;
  }
  double denominator = sw * stt - st * st;
  if (rows.size() < 3 || denominator <= 0.0) return {aroundHz, INFINITY};
  double slope = (sw * stp - st * sp) / denominator;  // radians per sample
  double intercept = (sp - slope * st) / sw;
  double residuals = std::max(spp - intercept * sp - slope * stp, 0.0);
  double sxx = stt - st * st / sw;
  double hop = static_cast<double>(r.frameStart[rows.back()] - t0) / (rows.size() - 1);
  double overlap = std::max(1.0, r.frameLength / std::max(hop, 1.0));
  double sigma = std::sqrt(residuals / (rows.size() - 2.0) / sxx * overlap);
  return {aroundHz + slope * r.rate / TWO_PI, sigma * r.rate / TWO_PI};
}

// The peak nearest `hz` from `flatCents` under it to `sharpCents` over it; partials nearer than
// `lobeHz` (the window's main lobe) make one peak.
int PeakNear(const std::vector<Peak>& peaks, double hz, double flatCents, double sharpCents,
             double lobeHz) {
  int best = -1;
  double bestDistance = INFINITY;
  double low = std::min(hz * std::exp2(-flatCents / 1200.0), hz - lobeHz);
  double high = std::max(hz * std::exp2(sharpCents / 1200.0), hz + lobeHz);
  for (size_t i = 0; i < peaks.size(); ++i) {
    double distance = std::fabs(peaks[i].hz - hz);
    if (peaks[i].hz >= low && peaks[i].hz <= high && distance < bestDistance) {
      best = static_cast<int>(i);
      bestDistance = distance;
    }
  }
  return best;
}

// Whether string `s`'s series passes nearer `hz` than any other found string's does: a peak
// shared within a main lobe is the partial of the string it lies nearest (A2's 3rd partial, not
// E4's fundamental 18 cents sharp of it).
bool NearestOf(double hz, int s, const double* roughHz, int strings) {
  auto distance = [&](int t) {
    double k = std::max(1.0, std::round(hz / roughHz[t]));
    return std::fabs(hz - k * roughHz[t]);
  };
  double own = distance(s);
  for (int t = 0; t < strings; ++t) {
    if (t != s && roughHz[t] > 0.0 && distance(t) < own) return false;
  }
  return true;
}

}  // namespace

StrumReader MakeStrumReader(double rate, std::span<const double> stringsHz, double frameS,
                            int rows) {
  StrumReader r;
  r.rate = rate;
  r.strings = static_cast<int>(std::min<size_t>(stringsHz.size(), MAX_STRUM_STRINGS));
  double highest = 0.0;
  for (int s = 0; s < r.strings; ++s) {
    r.nominalHz[s] = stringsHz[s];
    highest = std::max(highest, stringsHz[s]);
  }
  r.frameLength = static_cast<int>(frameS * rate);
  r.rows = std::min(rows, STRUM_FRAMES);
  r.fftSize = 1;
  while (r.fftSize < 2 * r.frameLength) r.fftSize *= 2;
  double top = std::min(BAND_TOP * rate, 1.1 * PARTIALS_USED * highest);
  r.bins = std::min(r.fftSize / 2 + 1, static_cast<int>(top * r.fftSize / rate) + 8);
  r.window.resize(r.frameLength);
  for (int i = 0; i < r.frameLength; ++i) {
    r.window[i] = static_cast<float>(0.5 - 0.5 * std::cos(TWO_PI * (i + 0.5) / r.frameLength));
  }
  r.in.assign(r.fftSize, 0.0f);
  r.out.resize(r.fftSize / 2 + 1);
  r.plan.reset(kiss_fftr_alloc(r.fftSize, 0, nullptr, nullptr));
  r.frames.resize(static_cast<size_t>(r.rows) * r.bins);
  r.bands.resize(static_cast<size_t>(r.rows) * BandValues(r));
  r.power.resize(r.bins);
  r.floor.resize(r.bins);
  return r;
}

void TakeStrumFrame(StrumReader& r, const SampleRing& ring, int64_t end) {
  int64_t start = end - r.frameLength;
  for (int i = 0; i < r.frameLength; ++i) {
    r.in[i] = start + i >= 0 ? ring.At(start + i) * r.window[i] : 0.0f;
  }
  kiss_fftr(r.plan.get(), r.in.data(), reinterpret_cast<kiss_fft_cpx*>(r.out.data()));
  int row;
  if (r.frameCount < r.rows) {
    row = (r.frameHead + r.frameCount) % r.rows;
    ++r.frameCount;
  } else {
    row = r.frameHead;
    r.frameHead = (r.frameHead + 1) % r.rows;
  }
  std::copy(r.out.begin(), r.out.begin() + r.bins,
            r.frames.begin() + static_cast<size_t>(row) * r.bins);
  r.frameStart[row] = start;
  float* bands = r.bands.data() + static_cast<size_t>(row) * BandValues(r);
  for (int s = 0; s < r.strings; ++s) {
    for (int k = 1; k <= STRUM_BAND_PARTIALS; ++k) {
      int low, high;
      SearchBins(r, k * r.nominalHz[s], low, high);
      float highest = 0.0f;
      for (int b = low; b <= std::min(high, r.bins - 1); ++b) {
        highest = std::max(highest, std::norm(r.out[b]));
      }
      bands[s * STRUM_BAND_PARTIALS + k - 1] = highest;
    }
  }
}

void ForgetStrumFrames(StrumReader& r) {
  r.frameCount = 0;
  r.frameHead = 0;
}

void KeepStrumBackground(StrumReader& r, const SampleRing& ring, int64_t end) {
  TakeStrumFrame(r, ring, end);
  int newest = NewestRow(r);
  r.background.resize(r.bins);
  r.backgroundHeard = false;
  for (int b = 0; b < r.bins; ++b) {
    r.background[b] = std::norm(Row(r, newest)[b]);
    if (r.background[b] > 0.0f) r.backgroundHeard = true;
  }
}

StrumHeard ReadStrum(StrumReader& r, int64_t since, bool rung) {
  StrumHeard heard;
  std::vector<int> rows;  // oldest first
  int beforeRow = -1;
  for (int i = 0; i < r.frameCount; ++i) {
    int row = (r.frameHead + i) % r.rows;
    if (r.frameStart[row] >= since) {
      rows.push_back(row);
    } else if (r.frameStart[row] + r.frameLength <= since) {
      beforeRow = row;
    }
  }
  if (static_cast<int>(rows.size()) < STRUM_MIN_FRAMES) return heard;
  heard.frames = static_cast<int>(rows.size());
  if (static_cast<int>(rows.size()) > FIT_FRAMES) rows.erase(rows.begin(), rows.end() - FIT_FRAMES);

  std::fill(r.power.begin(), r.power.end(), 0.0f);
  int averaged = std::min<int>(PEAK_FRAMES, static_cast<int>(rows.size()));
  for (int i = static_cast<int>(rows.size()) - averaged; i < static_cast<int>(rows.size()); ++i) {
    const std::complex<float>* x = Row(r, rows[i]);
    for (int b = 0; b < r.bins; ++b) r.power[b] += std::norm(x[b]) / averaged;
  }
  std::vector<Peak> peaks = FindPeaks(r);
  if (peaks.empty()) return heard;
  double binHz = r.rate / r.fftSize;
  double lobeHz = 2.0 * r.rate / r.frameLength;
  int n = r.strings;

  // Which strings each peak may be a partial of. A string found claims the peaks near its whole
  // series; a string not found, its first `unfound` partials anywhere within 50 cents: it may
  // sound there.
  double roughHz[MAX_STRUM_STRINGS] = {};
  std::vector<int> claims(peaks.size(), 0);  // bit per string
  auto claim = [&](int unfound) {
    std::fill(claims.begin(), claims.end(), 0);
    for (int s = 0; s < n; ++s) {
      if (roughHz[s] > 0.0) {
        for (int k = 1; k <= MAX_CLAIMED && k * roughHz[s] < r.bins * binHz; ++k) {
          int p = PeakNear(peaks, k * roughHz[s], FOUND_CENTS, FoundCents(k), lobeHz);
          if (p >= 0) claims[p] |= 1 << s;
        }
        continue;
      }
      // ...if it can sound at all: a string with no peak near its fundamental is silent (its
      // octave may be another string's). A loud peak within a main lobe of where it is looked
      // for may hide a weak fundamental, where its 2nd and 3rd partials, on one series, say
      // that it sounds.
      double low = r.nominalHz[s] * std::exp2(-STRUM_SEARCH_CENTS / 1200.0);
      double high = r.nominalHz[s] * std::exp2(STRUM_SEARCH_CENTS / 1200.0);
      Peak at[4] = {};  // the loudest peak near the fundamental and partials 2 and 3; [0]: beside
      for (const Peak& peak : peaks) {
        for (int k = 1; k <= 3; ++k) {
          if (peak.hz >= k * low && peak.hz <= k * high && peak.power > at[k].power) at[k] = peak;
        }
        if (peak.hz >= low - lobeHz && peak.hz <= high + lobeHz && peak.power > at[0].power) {
          at[0] = peak;
        }
      }
      bool hidden = at[2].power > 0.0 && at[3].power > 0.0 &&
                    at[0].power >= HIDING_RANGE * std::max(at[2].power, at[3].power) &&
                    std::fabs(Cents(at[3].hz / 3.0, at[2].hz / 2.0)) <= FOUND_CENTS;
      if (at[1].power <= 0.0 && !hidden) continue;
      for (size_t p = 0; p < peaks.size(); ++p) {
        // Only the two harmonics around the peak can be within reach of it.
        double ratio = peaks[p].hz / r.nominalHz[s];
        for (int k = std::max(1, static_cast<int>(ratio));
             k <= std::min(unfound, static_cast<int>(ratio) + 1); ++k) {
          double cents = Cents(peaks[p].hz, k * r.nominalHz[s]);
          if (cents >= -STRUM_SEARCH_CENTS && cents <= STRUM_SEARCH_CENTS + StretchCents(k)) {
            claims[p] |= 1 << s;
          }
        }
      }
    }
  };
  // A string is found at the strongest of its first four partials that no other string may
  // claim; each string found narrows its claims to its own series, which may leave another's
  // partial to it alone. In a strum that rings, a string is also found at its 2nd to 4th partial
  // where that stands where no string's partial may be, though its fundamental has no peak (a
  // recorded E2's, 23 dB under its 3rd partial, in the strum's first frames): it sounds, and
  // claims its series, which a string above would take for its own (a muted B3 was read on the
  // E2's 3rd partial). Not while a strum is still being made out: a single note's upper partials
  // are no strings.
  for (int round = 0; round < n; ++round) {
    claim(4);
    bool found = false;
    for (int s = 0; s < n; ++s) {
      if (roughHz[s] > 0.0) continue;
      double strongest = 0.0;
      for (size_t p = 0; p < peaks.size(); ++p) {
        bool unclaimed = rung && claims[p] == 0;
        if ((claims[p] != (1 << s) && !unclaimed) || peaks[p].power <= strongest) continue;
        for (int k = unclaimed ? 2 : 1; k <= 4; ++k) {
          if (std::fabs(Cents(peaks[p].hz, k * r.nominalHz[s])) <= STRUM_SEARCH_CENTS) {
            strongest = peaks[p].power;
            roughHz[s] = peaks[p].hz / k;
            found = true;
          }
        }
      }
    }
    if (!found) break;
  }
  double strongest = 0.0;
  for (const Peak& peak : peaks) {
    if (!peak.mains) strongest = std::max(strongest, peak.power);  // hum may be loudest
  }
  // Strings with partials of their own: their pitch from the phase of the lowest two. A string
  // found but not read (found on a stray peak, or with no partial of its own) may still sound
  // under the others: it claims again as a string not found, and the others are read again.
  const StrumHeard none = heard;
  for (bool again = true; again;) {
    again = false;
    heard = none;
    claim(MAX_CLAIMED);
    for (int s = 0; s < n; ++s) {
      if (roughHz[s] <= 0.0) continue;
      bool odd = false;
      int used = 0;
      double sum = 0.0, weights = 0.0, level = 0.0, before = 0.0, loudest = 0.0;
      double lowerHz = 0.0;  // the lower partial's fundamental
      int lowerK = 1;
      double disagreeCents = 0.0;
      for (int k = 1; k <= PARTIALS_USED && k * roughHz[s] < r.bins * binHz; ++k) {
        int p = PeakNear(peaks, k * roughHz[s], FOUND_CENTS, FoundCents(k), lobeHz);
        if (p < 0) continue;
        PhaseHz fit{0.0, INFINITY};
        if (peaks[p].mains) {
          fit = FitPhaseHz(r, rows, peaks[p].bin, peaks[p].hz);
          if (!std::isfinite(fit.sigmaHz) || NearMains(fit.hz, 3.0 * fit.sigmaHz, MAINS_DRIFT)) {
            continue;
          }
        }
        if (k <= 4 && k % 2 == 1 && NearestOf(peaks[p].hz, s, roughHz, n)) odd = true;
        if (claims[p] != (1 << s) || used == 2) continue;
        if (!peaks[p].mains) fit = FitPhaseHz(r, rows, peaks[p].bin, peaks[p].hz);
        if (!std::isfinite(fit.sigmaHz) || std::fabs(Cents(fit.hz, peaks[p].hz)) > CONSISTENT_CENTS)
          continue;
        // A string's upper partial lies on or sharp of its lower one's series, never flat, and
        // no sharper than a stiff string and a sample's own quirks make it: one off that is
        // another string's, or both are, and the reading is no surer than they agree. So too
        // where one is too faint to tell: it cannot vouch that the other is the string's. Read
        // from two upper partials, without the fundamental that places the string's pitch, it is
        // no surer than they keep to a stiff string's series either: a recorded string's upper
        // partials lie a few cents either side of it (body, pickup), and its pitch alone is the
        // fundamental's.
        if (used == 1) {
          double apart = Cents(fit.hz / k, lowerHz);
          double stretch = StretchCents(k) - StretchCents(lowerK);
          if (apart < -DISAGREE_CENTS || apart > stretch + FOUND_CENTS + DISAGREE_CENTS) {
            disagreeCents = std::fabs(apart);
          } else if (lowerK > 1) {
            disagreeCents = std::max(-apart, apart - stretch);
          }
        }
        lowerHz = fit.hz / k;
        lowerK = k;
        if (k == 1) heard.ownFundamental[s] = true;
        // As a note's, each partial weighs by how far it may be off the string's pitch.
        double w = PartialWeight(1200.0 / std::numbers::ln2 * fit.sigmaHz / fit.hz, k);
        loudest = std::max(loudest, peaks[p].power);
        sum += w * fit.hz / k;
        weights += w;
        ++used;
        level += std::norm(Row(r, rows.back())[peaks[p].bin]);
        if (beforeRow >= 0) before += std::norm(Row(r, beforeRow)[peaks[p].bin]);
      }
      // A string heard only at its even partials is the octave of something lower, not a string;
      // one far under the loudest partial is another string's sympathetic ringing, or the body's.
      if (used == 0 || !odd || loudest < STRING_RANGE * strongest) {
        roughHz[s] = 0.0;
        again = true;
        continue;
      }
      heard.hz[s] = sum / weights;
      // As sure as its partials' weights make it: an upper partial read alone says no more of
      // the fundamental than a stiff string's stretch allows.
      heard.uncertainCents[s] = std::max(std::sqrt(1.0 / weights), disagreeCents);
      // Read without its fundamental, it is no surer than a real string's upper partials keep
      // to its series, however well they agree with each other: it sounds, but is not shown.
      if (!heard.ownFundamental[s]) {
        heard.uncertainCents[s] = std::max(heard.uncertainCents[s], UPPER_PARTIALS_CENTS);
      }
      heard.level[s] = level;
      heard.before[s] = before;
      ++heard.ringing;
    }
  }
  for (int s = 0; s < n; ++s) {
    heard.sounds[s] = heard.hz[s] > 0.0 || SoundsAt(r, r.nominalHz[s], strongest);
  }

  return heard;
}

const float* NewestBands(const StrumReader& r) {
  return r.bands.data() + static_cast<size_t>(NewestRow(r)) * BandValues(r);
}

int HighestBands(const StrumReader& r, int64_t from, int64_t by, float* powers) {
  std::fill(powers, powers + BandValues(r), 0.0f);
  int frames = 0;
  for (int i = 0; i < r.frameCount; ++i) {
    int row = (r.frameHead + i) % r.rows;
    if (r.frameStart[row] < from || r.frameStart[row] + r.frameLength > by) continue;
    ++frames;
    const float* bands = r.bands.data() + static_cast<size_t>(row) * BandValues(r);
    for (int v = 0; v < BandValues(r); ++v) powers[v] = std::max(powers[v], bands[v]);
  }
  return frames;
}

double StringPeakHz(const StrumReader& r, int string) {
  const std::complex<float>* x = Row(r, NewestRow(r));
  int low, high;
  SearchBins(r, r.nominalHz[string], low, high);
  low = std::max(1, low);
  high = std::min(r.bins - 2, high);
  int peak = -1;
  for (int b = low; b <= high; ++b) {
    if (peak < 0 || std::norm(x[b]) > std::norm(x[peak])) peak = b;
  }
  if (peak < 0 || std::norm(x[peak]) <= 0.0f) return 0.0;
  double binsPerHz = r.fftSize / r.rate;
  return (peak + PeakOffset(std::norm(x[peak - 1]), std::norm(x[peak]), std::norm(x[peak + 1]))) /
         binsPerHz;
}

bool PeakAtHz(const StrumReader& r, double hz) {
  double binHz = r.rate / r.fftSize;
  double reach = r.rate / r.frameLength;
  int low = std::max(1, static_cast<int>(std::floor((hz - reach) / binHz)));
  int high = std::min(r.bins - 2, static_cast<int>(std::ceil((hz + reach) / binHz)));
  for (int k = low; k <= high; ++k) {
    if (r.power[k] > PEAK_OVER_FLOOR * r.floor[k] && HighestAround(r, k, LobeBins(r))) return true;
  }
  return false;
}

double BandRiseS(const SampleRing& ring, double rate, int64_t onset, double hz) {
  int window = std::max(2, static_cast<int>(RISE_WINDOW_S * rate));
  int step = std::max(1, static_cast<int>(0.001 * rate));
  int64_t first = onset - window;  // the window's start for the level before the onset
  int64_t last = onset + static_cast<int64_t>(RISE_LOOK_S * rate) - window / 2;
  if (first < 0) return NAN;
  // The band's level at each step: the sound turned down by `hz` and summed under the window.
  std::vector<std::complex<double>> turned(static_cast<size_t>(last + window - first));
  double w = TWO_PI * hz / rate;
  for (size_t i = 0; i < turned.size(); ++i) {
    turned[i] = static_cast<double>(ring.At(first + static_cast<int64_t>(i))) *
                std::polar(1.0, -w * static_cast<double>(i));
  }
  std::vector<double> hann(static_cast<size_t>(window));
  for (int i = 0; i < window; ++i) hann[i] = 0.5 - 0.5 * std::cos(TWO_PI * (i + 0.5) / window);
  auto level = [&](int64_t start) {
    std::complex<double> sum = 0.0;
    for (int i = 0; i < window; ++i) {
      sum += hann[i] * turned[static_cast<size_t>(start - first + i)];
    }
    return std::norm(sum);
  };
  double before = level(first);
  std::vector<double> levels;
  for (int64_t start = onset - window / 2; start <= last; start += step) {
    levels.push_back(level(start));
  }
  double highest = levels.empty() ? 0.0 : *std::max_element(levels.begin(), levels.end());
  if (highest <= RISE_FACTOR * before || highest <= 0.0) return NAN;
  // Half the level is a quarter of the power.
  for (size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] >= 0.25 * highest) return static_cast<double>(i * step) / rate;
  }
  return NAN;
}

StrumHeard MergeStrum(const StrumHeard& shortFrames, const StrumHeard& longFrames, int strings) {
  StrumHeard heard = shortFrames;
  for (int s = 0; s < strings; ++s) {
    // The long frames' narrower lobe tells better what sounds near a string's place; a string
    // that either frame length reads sounds, if not surely.
    if (longFrames.frames > 0) heard.sounds[s] = longFrames.sounds[s];
    heard.sounds[s] = heard.sounds[s] || shortFrames.hz[s] > 0.0 || longFrames.hz[s] > 0.0;
    if (longFrames.hz[s] <= 0.0) continue;
    // Where both read it and disagree by more than a reading shown may be off, one is bent by a
    // partial too near: neither is trusted.
    if (heard.hz[s] > 0.0 &&
        std::fabs(Cents(heard.hz[s], longFrames.hz[s])) > STRUM_TRUSTED_CENTS) {
      heard.hz[s] = 0.0;
      continue;
    }
    heard.hz[s] = longFrames.hz[s];
    heard.uncertainCents[s] = longFrames.uncertainCents[s];
    heard.level[s] = longFrames.level[s];
    heard.before[s] = longFrames.before[s];
  }
  // A string read on the series of a lower one, closer than a frame can part them, may be
  // nothing but that string's partials (a muted string an octave above another).
  heard.ringing = 0;
  for (int s = 0; s < strings; ++s) {
    for (int t = 0; t < s && heard.hz[s] > 0.0; ++t) {
      if (heard.hz[t] <= 0.0) continue;
      double ratio = heard.hz[s] / heard.hz[t];
      double j = std::round(ratio);
      if (j >= 2.0 && std::fabs(Cents(ratio, j)) < ON_SERIES_CENTS) heard.hz[s] = 0.0;
    }
    heard.ringing += heard.hz[s] > 0.0;
  }
  return heard;
}
