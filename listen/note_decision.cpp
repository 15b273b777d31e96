// Harmonic matching of spectral peaks: the spectrum of a stretch of sound, its peaks over the
// background, and the fundamental whose harmonics explain them best.
#include "note_decision.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <numeric>
#include <span>

namespace {

constexpr double TWO_PI = 2.0 * std::numbers::pi;

// A peak counts when it stands this far over the background in its band (the background taken
// as the 20th percentile of the bins around it, about a quarter of its mean): for white noise,
// one bin in billions by chance.
constexpr double PEAK_OVER_FLOOR = 100.0;
constexpr double FLOOR_BAND_HZ = 60.0;
constexpr int FLOOR_MIN_BINS = 16;
constexpr double FLOOR_LOBES = 32.0;  // natural bins of the window: enough for a steady percentile
// Peaks this far under the strongest are the window's leakage or too weak to matter.
constexpr double PEAK_RANGE = 1e-7;
constexpr size_t MAX_PEAKS = 32;
constexpr double SIDE_LOBE_RANGE = 300.0;
constexpr int SMALLEST_FFT = 512;
constexpr double LOWEST_PEAK_HZ = 20.0;
constexpr double BAND_TOP = 0.4;  // of the analysis rate: what the decimation keeps whole

// Candidates: each of the strongest peaks as each of the first harmonics of a fundamental.
constexpr size_t CANDIDATE_PEAKS = 8;
constexpr int CANDIDATE_HARMONICS = 10;
constexpr double SAME_CANDIDATE_RATIO = 0.01;
constexpr int MAX_HARMONIC = 24;
// How far a partial may stand from its harmonic and still belong to it: a share of the
// fundamental for the window, and a share of the partial's own frequency for the stretched
// partials of a stiff string (its 8th partial about 1% sharp on a bass string). Stated in the
// partial's terms, not the harmonic number's, so that a candidate an octave or a twelfth below
// is held no looser than the note itself.
constexpr double HARMONIC_TOLERANCE = 0.03;
constexpr double STRETCH_TOLERANCE = 0.008;
constexpr double MAX_TOLERANCE = 0.2;
// A series with gaps is no series: each harmonic from the 2nd up to the highest one heard that
// has no partial counts against the candidate, the low ones most (weights 1/h), by up to this
// much.
constexpr double GAP_PENALTY = 0.3;
constexpr double SERIES_EXTENT = 0.01;  // partials within 20 dB of the strongest
// The preference for the higher of two candidates, in share of the power per octave: a lower one
// must explain this much more to win. About -27 dB: the odd partials of an octave below, when
// they are heard at all, hold more.
constexpr double HIGHER_PREFERENCE_PER_OCTAVE = 0.002;
// Mains hum and its first harmonics are the background, not a note: within 0.5% (9 cents, more
// than the grid's own drift), where no note in tune lies (the nearest, D3 under 150 Hz, is 2%
// away).
constexpr double MAINS_TOLERANCE_RATIO = 0.005;
constexpr double MAINS_HZ[2] = {50.0, 60.0};
constexpr double MAINS_TOLERANCE_BINS = 0.1;
// A peak there is hum where it is no stronger than the hum heard before the note (6 dB): a
// partial of the note that falls on it is far stronger, and stays the note's.
constexpr double HUM_MARGIN = 4.0;
constexpr double HUM_LEARNING = 0.3;
constexpr double UNKNOWN_HUM_RANGE = 0.01;  // 20 dB under the strongest peak
constexpr double MAX_MAINS_SHARE = 0.5;
// Power below this share of a fundamental is not its own.
constexpr double BELOW_RATIO = 0.7;
// Periods of the octave below that a decision needs in its window.
constexpr double DECISION_PERIODS = 4.0;
constexpr double DECISION_MIN_S = 0.030;

bool NearMains(double hz, int harmonics, double tolerance) {
  for (double mains : {50.0, 60.0}) {
    for (int k = 1; k <= harmonics; ++k) {
      if (std::fabs(hz / (k * mains) - 1.0) < tolerance) return true;
    }
  }
  return false;
}

// How far a peak may lie from a mains frequency and still be on it: the grid's drift, or a tenth
// of the window's resolution, where its peaks are placed less exactly.
double MainsToleranceHz(const NoteDecider& d, double hz) {
  return std::max(MAINS_TOLERANCE_RATIO * hz, MAINS_TOLERANCE_BINS * d.rate / d.length);
}

// Which mains harmonic `hz` is on, as m * HUM_HARMONICS + k - 1 for the k-th harmonic of the
// m-th mains frequency, or -1.
int HumIndex(const NoteDecider& d, double hz) {
  for (int m = 0; m < 2; ++m) {
    for (int k = 1; k <= HUM_HARMONICS; ++k) {
      double mains = k * MAINS_HZ[m];
      if (std::fabs(hz - mains) < MainsToleranceHz(d, mains)) return m * HUM_HARMONICS + k - 1;
    }
  }
  return -1;
}

double LearntHum(const NoteDecider& d, int index) {
  return d.hum[index / HUM_HARMONICS][index % HUM_HARMONICS];
}

// The top bits of a float that is not negative: its exponent and two bits of its mantissa. As
// integers, such floats keep their order. The sign is left out, so that a NaN stays in range.
uint32_t QuarterOctave(float v) { return (std::bit_cast<uint32_t>(v) & 0x7fffffffu) >> 21; }

// The background in bands wide against the window's main lobe, so that a partial's own lobe
// never fills a band. Each band's level is worked out only once a peak in it asks for it.
void StartFloor(NoteDecider& d, int bins, double binHz, int length, double backgroundPower) {
  double bandHz = std::max(FLOOR_BAND_HZ, FLOOR_LOBES * d.rate / length);
  d.floorBand = std::max(FLOOR_MIN_BINS, static_cast<int>(bandHz / binHz));
  // Peaks are looked for up to the top of the band that the decimation keeps whole.
  d.floorTop = std::min(bins, static_cast<int>(BAND_TOP * d.rate / binHz) + 1);
  double sumSquares = 0.375 * length;  // of the Hann window
  d.floorBackground = std::min(backgroundPower * sumSquares, 1e30);
  d.floorWhole = -1.0f;
  std::fill(d.floor.begin(), d.floor.begin() + d.floorTop / d.floorBand + 1, -1.0f);
}

// The background's power at bin k: the 20th percentile of its band.
float FloorAt(NoteDecider& d, int k) {
  float& band = d.floor[k / d.floorBand];
  if (band < 0.0f) {
    int from = k / d.floorBand * d.floorBand, to = std::min(d.fftSize / 2 + 1, from + d.floorBand);
    band = NthSmallest(std::span<const float>(d.power.data() + from, to - from), (to - from) / 5,
                       d.scratch);
  }
  // Where the partials are denser than the window resolves (a low note's), no bin between them
  // is background: the background heard before the note, as white noise, bounds the floor; so
  // does the percentile of the whole band, which such a note's partials do not fill, and which
  // holds any noise that came with the sound after a silent background.
  if (band <= static_cast<float>(d.floorBackground)) return band;
  if (d.floorWhole < 0.0f) {
    d.floorWhole =
        NthSmallest(std::span<const float>(d.power.data(), d.floorTop), d.floorTop / 5, d.scratch);
  }
  return std::min(
      band, static_cast<float>(std::max(d.floorBackground, static_cast<double>(d.floorWhole))));
}

void FindPeaks(NoteDecider& d, int length, double backgroundPower) {
  d.peaks.clear();
  int bins = d.fftSize / 2 + 1;
  double binHz = d.rate / d.fftSize;
  StartFloor(d, bins, binHz, length, backgroundPower);
  double strongest = *std::max_element(d.power.begin(), d.power.begin() + bins);
  if (strongest <= 0.0) return;
  // A peak is the highest bin within a natural bin of it, and no side lobe: one 25 dB or more
  // under a bin of a main lobe beside it.
  int natural = std::max(1, static_cast<int>(std::lround(1.0 * d.fftSize / length)));
  int lobe = 2 * natural;
  int first = std::max(lobe, static_cast<int>(LOWEST_PEAK_HZ / binHz));
  int last = std::min(bins - 1 - lobe, static_cast<int>(BAND_TOP * d.rate / binHz));
  for (int k = first; k <= last; ++k) {
    float p = d.power[k];
    if (p < PEAK_RANGE * strongest || !(d.power[k - 1] < p && d.power[k + 1] <= p)) continue;
    float floor = FloorAt(d, k);
    if (p <= PEAK_OVER_FLOOR * floor) continue;
    bool highest = true;
    for (int j = k - natural; j <= k + natural && highest; ++j) {
      if (j != k && (d.power[j] > p || (d.power[j] == p && j < k))) highest = false;
    }
    for (int j = std::max(0, k - lobe - natural);
         j <= std::min(bins - 1, k + lobe + natural) && highest; ++j) {
      if (d.power[j] > SIDE_LOBE_RANGE * p) highest = false;
    }
    if (!highest) continue;
    // The top of the lobe from its three highest bins (a parabola through their logarithms).
    double a = std::log(d.power[k - 1] + 1e-30), b = std::log(p + 1e-30);
    double c = std::log(d.power[k + 1] + 1e-30);
    double curvature = a - 2.0 * b + c;
    double offset = curvature < 0.0 ? std::clamp(0.5 * (a - c) / curvature, -0.5, 0.5) : 0.0;
    double hz = (k + offset) * binHz;
    // Hum where it is no stronger than the hum heard before; where none was heard yet (the
    // input began with the note), where it is weak beside the note's partials.
    int hum = HumIndex(d, hz);
    double amplitude2 = 16.0 * p / (static_cast<double>(length) * length);  // Hann: |X| = A L / 4
    bool isHum = hum >= 0 && (d.humLearnt ? amplitude2 <= HUM_MARGIN * LearntHum(d, hum)
                                          : p < UNKNOWN_HUM_RANGE * strongest);
    d.peaks.push_back({hz, p, p / std::max(floor, 1e-30f), isHum, hum >= 0});
  }
  if (d.peaks.size() > MAX_PEAKS) {
    std::partial_sort(
        d.peaks.begin(), d.peaks.begin() + MAX_PEAKS, d.peaks.end(),
        [](const SpectralPeak& x, const SpectralPeak& y) { return x.power > y.power; });
    d.peaks.resize(MAX_PEAKS);
  }
}

struct Match {
  double share = 0.0;
  int partials = 0;  // within 20 dB of its strongest: a faint peak makes no series of one partial
  bool fundamental = false;
  double fundamentalLevel = 0.0;  // its power against the series' strongest partial
  int lowest = 0;                 // the lowest harmonic heard
  double mainsShare = 0.0;        // of what it explains, the share on mains frequencies
  double gaps = 0.0;  // the weighted share of the harmonics up to the highest heard that are not
  double hz = 0.0;    // the fundamental as its partials place it
  // Its fundamental is not heard, and every partial heard lies on the series of one or two of
  // them: the lower's harmonic (0: not).
  int lowerOfTwo = 0;
  bool threeNotes = false;  // ...or, not so, on those of three of them: a chord's root
};

// Whether a series' gaps are what plucking a string at 1/k of its length leaves out: its k-th
// partial and their multiples (k of 3 or more; a note high on the neck, plucked where the open
// string is, loses its 3rd), every other harmonic up to the highest heard. An octave below a
// note, which such gaps would also fit where the note has only two partials, has no partial of
// its own above its fundamental: so one must be heard, odd and off the pattern (the 5th); where
// the band ends before that one, its fundamental within 20 dB of its strongest partial.
bool PluckedAtNode(const double* slot, double strongest, const bool* gap, int highest, double f0,
                   double bandTop) {
  for (int k = 3; k < highest; ++k) {
    bool pattern = true;
    for (int h = 2; h <= highest && pattern; ++h) pattern = gap[h] == (h % k == 0);
    if (!pattern) continue;
    for (int h = 3; h <= MAX_HARMONIC; h += 2) {
      if (h % k == 0) continue;
      if (h * f0 > bandTop) return slot[1] >= SERIES_EXTENT * strongest;
      if (slot[h] > 0.0) return true;
    }
    return false;
  }
  return false;
}

// Whether every partial of a series that is heard (not as faint as a gap) lies on the series of
// `most` of them or fewer, or of the harmonic an octave under one (a note whose own fundamental
// is lost, in a microphone's roll-off): without its fundamental, such a series is two notes (a
// fifth's, at its 2nd and 3rd harmonics; a fourth's, at its 3rd and 4th), rather than one note
// whose fundamental is not heard, which holds its 5th or 7th partial too. Told only where the
// lowest harmonic that neither series holds lies within the band, and among the strong partials
// or just under a partial heard: a high note whose 5th partial lies past the band shows its 2nd
// to 4th alone, but the root of two muted strings, whose strong partials end at its 4th, still
// has its 6th. The lowest note's harmonic (the note itself where all lies on one series, an
// octave or a twelfth over it), or 0 where the series is no such `most` notes (two, or three: a
// major chord's E2, B2 and G#3 on E1's 2nd, 3rd and 5th). With `lost` false, no note is the
// octave under a partial.
int LowerOfSeries(const double* slot, double strongest, int highest, const bool* underHum,
                  double f0, double bandTop, int most, bool lost = true) {
  // Each note as the lowest partial that no note before holds, or as the octave under it.
  for (int halves = 0; halves < (lost ? 1 << most : 1); ++halves) {
    int notes[3] = {}, found = 0;
    auto covered = [&](int h) {
      for (int i = 0; i < found; ++i) {
        if (h % notes[i] == 0) return true;
      }
      return false;
    };
    bool fits = true;
    for (int h = 2; h <= MAX_HARMONIC && fits; ++h) {
      bool heard = slot[h] > 0.0 && slot[h] >= GAP_RANGE * strongest;
      if (!heard || covered(h)) continue;
      if (found == most) {
        fits = false;
      } else {
        bool half = (halves >> found & 1) && h % 2 == 0 && h >= 4;
        notes[found++] = half ? h / 2 : h;
      }
    }
    if (!fits || found == 0) continue;
    int uncovered = 2;
    while (covered(uncovered)) ++uncovered;
    int above = uncovered + 1;
    bool heardAbove =
        above <= MAX_HARMONIC && slot[above] > 0.0 && slot[above] >= GAP_RANGE * strongest;
    if ((uncovered <= highest || heardAbove) && !underHum[uncovered] && uncovered * f0 <= bandTop)
      return *std::min_element(notes, notes + found);
  }
  return 0;
}

// One natural bin of the last decision's window, in Hz: how far apart its spectrum tells peaks.
double NaturalBinHz(const NoteDecider& d) { return d.rate / std::max(d.length, 1); }

// Half the width of the last decision's window's main lobe (two natural bins), in Hz.
double MainLobeHz(const NoteDecider& d) { return 2.0 * NaturalBinHz(d); }

// A stiff string's partials stand sharp of its harmonics, the k-th at k f0 sqrt(1 + B k^2): a
// slapped B0's 25th 4 % sharp (B about 1.4e-4), far past the tolerance of a harmonic, and
// taken for the 26th. B is told from the series' own partials up to the 12th, which the
// tolerance still holds, then up to the 18th and the 24th as each fit places them, and the
// harmonics are sought where it puts them. Under MIN_STIFFNESS, no partial up to the 24th
// moves by more than the tolerance holds anyway.
constexpr int STIFF_FIT_TOPS[] = {12, 18, MAX_HARMONIC};
constexpr int STIFF_FIT_PARTIALS = 4;
constexpr int STIFF_FIT_REACH = 6;        // the fit's highest partial at least this one
constexpr double STIFF_FIT_RANGE = 1e-3;  // partials within 30 dB of the strongest
constexpr double STIFF_FIT_SHIFT = 0.01;  // of the fundamental, at most
constexpr double STIFF_GAIN = 0.01;       // of all that sounds, explained more with the stretch
constexpr double MIN_STIFFNESS = 2e-5;
constexpr double MAX_STIFFNESS = 1e-3;  // more than strings have: the fit took stray peaks

// The harmonics of `f0`, stretched as a string of stiffness `b` stretches them (0: none).
struct Series {
  double f0 = 0.0;
  double b = 0.0;
  double Centre(int h) const { return h * f0 * std::sqrt(1.0 + b * h * h); }
  // The harmonic nearest `hz`.
  int Harmonic(double hz) const {
    double k = hz / f0;
    if (b > 0.0) {
      for (int i = 0; i < 3; ++i) k = hz / (f0 * std::sqrt(1.0 + b * k * k));
    }
    return static_cast<int>(k + 0.5);
  }
};

bool NearCentre(double peakHz, double centreHz, double f0) {
  double tolerance =
      std::min(HARMONIC_TOLERANCE * f0 + STRETCH_TOLERANCE * peakHz, MAX_TOLERANCE * f0);
  return std::fabs(peakHz - centreHz) <= tolerance;
}

bool OnHarmonic(double peakHz, int harmonic, double f0) {
  return NearCentre(peakHz, harmonic * f0, f0);
}

// The strongest peak on each harmonic of a series, and what else lies on them.
struct Slots {
  double power[MAX_HARMONIC + 1] = {};
  double sum[MAX_HARMONIC + 1] = {};
  double hz[MAX_HARMONIC + 1] = {};
  bool atMains[MAX_HARMONIC + 1] = {};
  bool underHum[MAX_HARMONIC + 1] = {};  // a partial there would be hidden by the hum
  double lobe[MAX_HARMONIC + 1] = {};    // the strongest peak within the main lobe of each
  double beyond = 0.0;                   // on the harmonics above MAX_HARMONIC
};

void FillSlots(const NoteDecider& d, const Series& series, double lobeHz, bool wholeReach,
               Slots& s) {
  for (const SpectralPeak& peak : d.peaks) {
    if (peak.aside) continue;
    int h = series.Harmonic(peak.hz);
    if (h > MAX_HARMONIC && wholeReach && !peak.hum &&
        std::fabs(peak.hz - series.Centre(h)) <= HARMONIC_TOLERANCE * series.f0) {
      s.beyond += peak.power;
    }
    if (h < 1 || h > MAX_HARMONIC) continue;
    double centre = series.Centre(h);
    if (!peak.hum && std::fabs(peak.hz - centre) <= lobeHz)
      s.lobe[h] = std::max(s.lobe[h], peak.power);
    if (!NearCentre(peak.hz, centre, series.f0)) continue;
    if (peak.hum) {
      s.underHum[h] = true;
      continue;
    }
    // A partial split into peaks (beating with its echo, a chorus's copies) counts whole.
    s.sum[h] += peak.power;
    if (peak.power > s.power[h]) {
      s.power[h] = peak.power;
      s.hz[h] = peak.hz;
      s.atMains[h] = peak.atMains;
    }
  }
}

double Explained(const Slots& s) {
  return std::accumulate(std::begin(s.sum), std::end(s.sum), s.beyond);
}

// The stiffness that the partials in `s` up to the `top`-th tell: a least-squares line through
// (k^2, (f_k / k)^2), which is f0^2 + f0^2 B k^2. None where they tell too little, where they
// lie off the line by more than a natural bin of the window (one of them may be left out: a
// neighbour's skirt moves a peak, a slapped B0's 6th 0.9 % sharp of its 5th and 9th), or where
// the line moves the fundamental by more than 1 %: peaks off the series that a stretch happens
// to bend towards (an overdriven E2's 53 and 107 Hz, 3 % under A1's 1st and 2nd harmonics,
// which took A1's fundamental to 54.0 Hz) are no string's partials.
Series FitStiffness(const Slots& s, double f0, int top, double binHz) {
  double strongest = *std::max_element(std::begin(s.power), std::end(s.power));
  auto used = [&](int h) { return s.power[h] > 0.0 && s.power[h] >= STIFF_FIT_RANGE * strongest; };
  Series harmonic{f0, 0.0};
  int left = 0;  // the partial left out
  for (int tries = 0; tries < 2; ++tries) {
    double n = 0.0, sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    int reach = 0;
    for (int h = 1; h <= top; ++h) {
      if (!used(h) || h == left) continue;
      double x = static_cast<double>(h) * h, y = (s.hz[h] / h) * (s.hz[h] / h);
      n += 1.0;
      sx += x;
      sy += y;
      sxx += x * x;
      sxy += x * y;
      reach = h;
    }
    if (n < STIFF_FIT_PARTIALS || reach < STIFF_FIT_REACH) return harmonic;
    double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    double base = (sy - slope * sx) / n;
    if (base <= 0.0) return harmonic;
    Series stretched{std::sqrt(base), slope / base};
    double worst = 0.0;
    int worstAt = 0;
    for (int h = 1; h <= top; ++h) {
      if (!used(h) || h == left) continue;
      double off = std::fabs(s.hz[h] - stretched.Centre(h)) / binHz;
      if (off > worst) {
        worst = off;
        worstAt = h;
      }
    }
    if (worst <= 1.0) {
      bool stiff = stretched.b >= MIN_STIFFNESS && stretched.b <= MAX_STIFFNESS &&
                   std::fabs(stretched.f0 / f0 - 1.0) <= STIFF_FIT_SHIFT;
      return stiff ? stretched : harmonic;
    }
    left = worstAt;
  }
  return harmonic;
}

// The fundamental that the partials from the `from`-th up place, each as the 1st partial it puts
// (the note a stiff string sounds), the low ones weighing most: the upper ones of a stiff string
// stray furthest. `f0` where none is heard.
double PlacedFundamental(const Slots& s, const Series& series, int from) {
  double weights = 0.0, weighted = 0.0;
  for (int h = from; h <= MAX_HARMONIC; ++h) {
    if (s.power[h] <= 0.0) continue;
    double w = s.power[h] / (h * h * h);
    weights += w;
    double destretch =
        series.b > 0.0 ? std::sqrt((1.0 + series.b) / (1.0 + series.b * h * h)) : 1.0;
    weighted += w * s.hz[h] / h * destretch;
  }
  return weights > 0.0 ? weighted / weights : series.f0;
}

// A stiff string's series in `series` and `slots`, where it explains clearly more than the
// harmonics do: a stretch that one flat partial tells (a distorted E3's fundamental, 1.5 Hz
// under) moves the upper harmonics off the partials.
void TakeStiffness(const NoteDecider& d, double total, double lobeHz, bool wholeReach,
                   Series& series, Slots& slots) {
  double explained = Explained(slots);
  if (total - explained <= STIFF_GAIN * total) return;  // nothing a stretch could gain
  Series stretched = series;
  Slots more;
  const Slots* fitted = &slots;
  int fittedTo = 0;  // the fit up to here told nothing, and the slots are as it saw them
  for (int top : STIFF_FIT_TOPS) {
    bool newer = false;
    for (int h = fittedTo + 1; h <= top && !newer; ++h) newer = fitted->power[h] > 0.0;
    if (fittedTo > 0 && !newer) continue;
    Series fit = FitStiffness(*fitted, series.f0, top, NaturalBinHz(d));
    fittedTo = top;
    if (fit.b <= 0.0) continue;
    fittedTo = 0;
    stretched = fit;
    more = Slots{};
    FillSlots(d, stretched, lobeHz, wholeReach, more);
    fitted = &more;
  }
  if (fitted == &more && Explained(more) > explained + STIFF_GAIN * total) {
    series = stretched;
    slots = more;
  }
}

// A faint peak at the fundamental, off where the partials above place it, is no fundamental of
// theirs: a body's resonance (a nylon's near 114 Hz, 30 dB under E4 and A4, made their root A2
// a note with its fundamental heard, where it is two notes).
void DropStrayFundamental(const NoteDecider& d, const Series& series, Slots& slots) {
  double above = *std::max_element(slots.power + 2, slots.power + MAX_HARMONIC + 1);
  if (slots.power[1] <= 0.0 || slots.power[1] >= SERIES_EXTENT * above) return;
  double placed = PlacedFundamental(slots, series, 2);
  if (std::fabs(slots.hz[1] - placed) <= 0.5 * NaturalBinHz(d)) return;
  slots.power[1] = slots.sum[1] = slots.hz[1] = 0.0;
  slots.atMains[1] = false;
}

// How well the harmonics of `f0` explain the peaks. Hum is left out of the account: it is the
// background, whatever it happens to fall on. With `lobeGaps`, a harmonic with a peak within the
// window's main lobe of it is no gap, even where none lies on it (a partial that beats shows as
// two peaks either side of it). With `wholeReach`, the peaks on its harmonics above the first
// MAX_HARMONIC count too, as far as the window places them (its gaps and pitch are still told by
// the first ones).
Match MatchHarmonics(const NoteDecider& d, double f0, double total, bool lobeGaps = false,
                     bool wholeReach = false) {
  double lobeHz = lobeGaps ? MainLobeHz(d) : 0.0;
  Series series{f0, 0.0};
  Slots slots;
  FillSlots(d, series, lobeHz, wholeReach, slots);
  TakeStiffness(d, total, lobeHz, wholeReach, series, slots);
  DropStrayFundamental(d, series, slots);
  const double* slot = slots.power;
  const double* slotSum = slots.sum;
  const bool* slotAtMains = slots.atMains;
  const bool* underHum = slots.underHum;
  const double* lobe = slots.lobe;
  double beyond = slots.beyond;
  Match m;
  double explained = 0.0;
  // The series reaches as far as its strong partials: a weak one high up (or a peak of the
  // background that happens to fall there) does not stretch it.
  double strongest = *std::max_element(slot, slot + MAX_HARMONIC + 1);
  int highest = 0;
  for (int h = 1; h <= MAX_HARMONIC; ++h) {
    if (slot[h] >= SERIES_EXTENT * strongest && slot[h] > 0.0) highest = h;
  }
  // A missing fundamental is no gap: the series above it still tells the note. Nor is a
  // harmonic that the hum covers.
  bool gap[MAX_HARMONIC + 1] = {};
  double gaps = 0.0, all = 0.0;
  for (int h = 1; h <= highest; ++h) {
    all += 1.0 / h;
    gap[h] = h > 1 && std::max(slot[h], lobe[h]) < GAP_RANGE * strongest && !underHum[h];
    if (gap[h]) gaps += 1.0 / h;
  }
  m.gaps = all > 0.0 && !PluckedAtNode(slot, strongest, gap, highest, f0, BAND_TOP * d.rate)
               ? gaps / all
               : 0.0;
  double atMains = 0.0;
  for (int h = 1; h <= MAX_HARMONIC; ++h) {
    if (slot[h] <= 0.0) continue;
    explained += slotSum[h];
    if (slotAtMains[h]) atMains += slotSum[h];
    if (slot[h] >= SERIES_EXTENT * strongest) ++m.partials;
  }
  m.fundamental = slot[1] > 0.0;
  m.fundamentalLevel = strongest > 0.0 ? slot[1] / strongest : 0.0;
  if (m.fundamentalLevel < GAP_RANGE) {
    double bandTop = BAND_TOP * d.rate;
    m.lowerOfTwo = LowerOfSeries(slot, strongest, highest, underHum, f0, bandTop, 2);
    // Two notes of which one has lost its fundamental are rather three that have not, where
    // three fit: an open C chord (C3, E3, G3, C4 and E4, on C1's 4th, 5th, 6th, 8th and 10th)
    // is no C2 without its fundamental, with E3.
    if (m.lowerOfTwo > 0 &&
        LowerOfSeries(slot, strongest, highest, underHum, f0, bandTop, 2, false) == 0 &&
        LowerOfSeries(slot, strongest, highest, underHum, f0, bandTop, 3, false) > 0) {
      m.lowerOfTwo = 0;
      m.threeNotes = true;
    } else {
      m.threeNotes = m.lowerOfTwo == 0 &&
                     LowerOfSeries(slot, strongest, highest, underHum, f0, bandTop, 3) > 0;
    }
  }
  for (int h = MAX_HARMONIC; h >= 1; --h) {
    if (slot[h] > 0.0) m.lowest = h;
  }
  m.share = (explained + beyond) / total;
  m.mainsShare = explained > 0.0 ? atMains / explained : 0.0;
  m.hz = PlacedFundamental(slots, series, 1);
  return m;
}

double Score(const Match& m) {
  return m.share - GAP_PENALTY * m.gaps + HIGHER_PREFERENCE_PER_OCTAVE * std::log2(m.hz);
}

// The candidate whose series explains the peaks best, or hum.
void Pick(NoteDecider& d, NoteGuess& guess, const double* candidates, int count, double total,
          bool wholeReach) {
  double bestScore = -INFINITY, bestMainsScore = -INFINITY, twoScore = -INFINITY;
  double threeScore = -INFINITY;
  Match two;
  // A series on the mains frequency itself is hum: a loud note may have hidden it while it was
  // learnt. Until the hum is known, so may be a series on one of its harmonics, or made mostly
  // of them (60 Hz heard as the even partials of 30). Once it is known, its peaks are left out,
  // and such a series stands far over it: a string tuned there (G2, D3 or G3 some 35 cents
  // sharp).
  auto mayBeHum = [&](const Match& m) {
    double tolerance = MainsToleranceHz(d, m.hz) / m.hz;
    return NearMains(m.hz, 1, tolerance) ||
           (!d.humLearnt && (NearMains(m.hz, 4, tolerance) || m.mainsShare > MAX_MAINS_SHARE));
  };
  for (int i = 0; i < count; ++i) {
    Match m = MatchHarmonics(d, candidates[i], total, false, wholeReach);
    // A lone partial is a pitch of its own, never the harmonic of a fundamental that is not heard,
    // nor of one as faint as a gap: a peak 60 dB under the partial (a compressor's sideband at its
    // 6th harmonic, the faint peaks between an FM tone's partials) does not make it a 2nd.
    if (m.partials < 2 && m.fundamentalLevel < GAP_RANGE) continue;
    double score = Score(m);
    if (mayBeHum(m)) {
      bestMainsScore = std::max(bestMainsScore, score);
      continue;
    }
    // Nor is a series without its fundamental that two notes make (a fifth's root an octave
    // under its lower note): where it explains the sound best, the lower note is the note. Where
    // three notes make it (a chord's root), no note is: taking the lowest of them took an
    // overdriven slap bass's E2, without its 7th partial, for E3.
    if (m.threeNotes) {
      threeScore = std::max(threeScore, score);
      continue;
    }
    if (m.lowerOfTwo > 0) {
      if (score > twoScore) {
        twoScore = score;
        two = m;
      }
      continue;
    }
    if (score > bestScore) {
      bestScore = score;
      guess.frequencyHz = m.hz;
      guess.share = m.share;
      guess.score = score;
      guess.lowestHarmonic = m.lowest;
      guess.partials = m.partials;
    }
  }
  if (twoScore > bestScore) {
    Match lower = MatchHarmonics(d, two.hz * two.lowerOfTwo, total, false, wholeReach);
    if (mayBeHum(lower)) {
      bestMainsScore = std::max(bestMainsScore, twoScore);
    } else {
      bestScore = twoScore;
      guess.frequencyHz = lower.hz;
      guess.share = two.share;  // what the two explain
      guess.score = twoScore;
      guess.lowestHarmonic = lower.lowest;
      guess.partials = lower.partials;
      guess.rootHz = two.hz;
      guess.rootLowestHarmonic = two.lowest;
    }
  }
  if (threeScore > bestScore) {
    guess = NoteGuess{};
    return;
  }
  // What may be hum explains the peaks best: no other series is the note (the octave below a
  // string on 150 Hz explains its partials as well, less the preference for the higher one).
  if (bestMainsScore > bestScore) {
    guess = NoteGuess{};
    guess.hum = true;
  }
}

// The series that explains the peaks best, of those not set aside.
void ChooseSeries(NoteDecider& d, NoteGuess& guess) {
  double total = 0.0;
  for (const SpectralPeak& peak : d.peaks) {
    if (!peak.hum && !peak.aside) total += peak.power;
  }
  d.total = total;
  if (total <= 0.0) return;

  // Candidates from the strongest peaks.
  std::vector<SpectralPeak>& peaks = d.peaks;
  size_t strongest = std::min(CANDIDATE_PEAKS, peaks.size());
  std::partial_sort(peaks.begin(), peaks.begin() + strongest, peaks.end(),
                    [](const SpectralPeak& x, const SpectralPeak& y) { return x.power > y.power; });
  double candidates[CANDIDATE_PEAKS * CANDIDATE_HARMONICS];
  int count = 0;
  for (size_t i = 0; i < strongest; ++i) {
    if (peaks[i].hum || peaks[i].aside) continue;
    for (int n = 1; n <= CANDIDATE_HARMONICS; ++n) {
      double f0 = peaks[i].hz / n;
      if (f0 < MIN_PITCH_HZ) break;
      bool known = false;
      for (int j = 0; j < count && !known; ++j) {
        known = std::fabs(candidates[j] / f0 - 1.0) < SAME_CANDIDATE_RATIO;
      }
      if (!known) candidates[count++] = f0;
    }
  }

  // Each series is matched to its first harmonics, so that the octave below a note gains
  // nothing from the note's partials higher up. Where no series explains enough so, the peaks
  // above them count too: a low note whose loudest partials lie beyond them (a slap bass's B0
  // through a microphone's roll-off, its 28th to 31st and 49th partials).
  Pick(d, guess, candidates, count, total, false);
  if (!guess.hum && guess.share < NOTE_SHARE) {
    NoteGuess whole;
    Pick(d, whole, candidates, count, total, true);
    if (!whole.hum && whole.share >= NOTE_SHARE) guess = whole;
  }
  guess.aboveRange = guess.frequencyHz > MAX_PITCH_HZ;
}

}  // namespace

bool OnSeries(double hz, double f0) {
  int h = static_cast<int>(hz / f0 + 0.5);
  return h >= 1 && h <= MAX_HARMONIC && OnHarmonic(hz, h, f0);
}

double NoteShare(const NoteDecider& d, double frequencyHz) {
  if (d.total <= 0.0 || frequencyHz <= 0.0) return 0.0;
  return MatchHarmonics(d, frequencyHz, d.total).share;
}

bool TwoNotesOnSeries(const NoteDecider& d, double frequencyHz) {
  if (d.total <= 0.0 || frequencyHz <= 0.0) return false;
  Match m = MatchHarmonics(d, frequencyHz, d.total);
  return m.lowerOfTwo > 0;
}

double NoteShareInReach(const NoteDecider& d, double frequencyHz) {
  if (frequencyHz <= 0.0) return 0.0;
  double reach = 0.0;
  for (const SpectralPeak& peak : d.peaks) {
    if (!peak.hum && !peak.aside && peak.hz < (MAX_HARMONIC + 0.5) * frequencyHz)
      reach += peak.power;
  }
  return reach > 0.0 ? MatchHarmonics(d, frequencyHz, reach).share : 0.0;
}

// A partial is heard at its harmonic where a peak lies within the window's main lobe of it (two
// natural bins), or as near as a decision takes a partial to be one: a partial that beats (a
// recorded D2's odd partials, each two peaks 11 to 16 Hz apart) shows as two peaks either side of
// it, each further from it than a clean one would be. A series with such partials has no gaps
// there either (NoteScore with `heard`).
bool OwnPartialsHeard(const NoteDecider& d, double frequencyHz, double aboveHz) {
  if (frequencyHz <= 0.0 || d.length <= 0) return false;
  double resolution = MainLobeHz(d);
  auto near = [&](double hz, double f0) {
    int h = static_cast<int>(hz / f0 + 0.5);
    return h >= 1 && h <= MAX_HARMONIC &&
           (OnHarmonic(hz, h, f0) || std::fabs(hz - h * f0) <= resolution);
  };
  double strongest = 0.0;
  for (const SpectralPeak& peak : d.peaks) {
    if (!peak.hum && !peak.aside && near(peak.hz, frequencyHz))
      strongest = std::max(strongest, peak.power);
  }
  for (const SpectralPeak& peak : d.peaks) {
    if (peak.hum || peak.aside || peak.power < GAP_RANGE * strongest) continue;
    if (near(peak.hz, frequencyHz) && !near(peak.hz, aboveHz)) return true;
  }
  return false;
}

double NoteScore(const NoteDecider& d, double frequencyHz, bool heard) {
  if (d.total <= 0.0 || frequencyHz <= 0.0) return -INFINITY;
  Match m = MatchHarmonics(d, frequencyHz, d.total, heard);
  m.hz = frequencyHz;
  if (!heard && !m.fundamental && m.partials < 2) return -INFINITY;
  return Score(m);
}

// A count of the values' quarter octaves finds the one that the value asked for falls in, and only
// the values there are sorted out.
float NthSmallest(std::span<const float> values, size_t index, std::vector<float>& scratch) {
  uint32_t counts[1u << 10] = {};
  uint32_t bucket = std::size(counts) - 1;
  for (float v : values) {
    uint32_t at = QuarterOctave(v);
    ++counts[at];
    bucket = std::min(bucket, at);
  }
  size_t below = 0;
  while (below + counts[bucket] <= index) below += counts[bucket++];
  scratch.clear();
  for (float v : values) {
    if (QuarterOctave(v) == bucket) scratch.push_back(v);
  }
  auto nth = scratch.begin() + static_cast<std::ptrdiff_t>(index - below);
  std::nth_element(scratch.begin(), nth, scratch.end());
  return *nth;
}

NoteDecider MakeNoteDecider(double rate, int maxLength) {
  NoteDecider d;
  d.rate = rate;
  int largest = SMALLEST_FFT;
  while (largest < 2 * maxLength) largest *= 2;
  d.in.assign(largest, 0.0f);
  d.out.assign(largest / 2 + 1, 0.0f);
  for (int size = SMALLEST_FFT; size <= largest; size *= 2) {
    d.plans.emplace_back(kiss_fftr_alloc(size, 0, nullptr, nullptr));
  }
  d.fftSize = largest;
  d.power.assign(largest / 2 + 1, 0.0f);
  d.floor.assign(largest / 2 + 1, 0.0f);
  d.scratch.reserve(largest / 2 + 1);
  d.peaks.reserve(largest / 4);
  d.window.reserve(largest / 2);
  return d;
}

int DecisionLength(double rate, double frequencyHz) {
  // No note lies below the range: the lowest need only resolve what the range holds.
  double octaveBelowHz = std::max(0.5 * frequencyHz, MIN_PITCH_HZ);
  return static_cast<int>(std::max(DECISION_MIN_S, DECISION_PERIODS / octaveBelowHz) * rate);
}

NoteGuess DecideNote(NoteDecider& d, const SampleRing& ring, int64_t start, int length,
                     double backgroundPower) {
  NoteGuess guess;
  length = std::min(length, static_cast<int>(d.in.size()) / 2);
  size_t plan = 0;
  d.fftSize = SMALLEST_FFT;
  while (d.fftSize < 2 * length) {
    d.fftSize *= 2;
    ++plan;
  }
  if (static_cast<int>(d.window.size()) != length) {
    // Hann, its cosine turned by a rotation from sample to sample.
    d.window.resize(length);
    std::complex<double> turn = std::polar(1.0, TWO_PI / length);
    std::complex<double> at = std::polar(1.0, TWO_PI * 0.5 / length);
    for (int i = 0; i < length; ++i) {
      d.window[i] = static_cast<float>(0.5 - 0.5 * at.real());
      at *= turn;
    }
  }
  double mean = 0.0;
  for (int i = 0; i < length; ++i) mean += ring.At(start + i);
  mean /= std::max(length, 1);
  for (int i = 0; i < length; ++i) {
    d.in[i] = static_cast<float>((ring.At(start + i) - mean) * d.window[i]);
  }
  std::fill(d.in.begin() + length, d.in.begin() + d.fftSize, 0.0f);
  kiss_fftr(d.plans[plan].get(), d.in.data(), reinterpret_cast<kiss_fft_cpx*>(d.out.data()));
  for (int k = 0; k <= d.fftSize / 2; ++k) d.power[k] = std::norm(d.out[k]);
  d.length = length;
  FindPeaks(d, length, backgroundPower);
  for (SpectralPeak& peak : d.peaks) peak.aside = false;
  ChooseSeries(d, guess);
  if (guess.frequencyHz > 0.0) {
    double binHz = d.rate / d.fftSize, below = 0.0, all = 0.0;
    int edge = static_cast<int>(BELOW_RATIO * guess.frequencyHz / binHz);
    int top = static_cast<int>(BAND_TOP * d.rate / binHz);
    for (int k = 1; k <= top; ++k) {
      all += d.power[k];
      if (k < edge) below += d.power[k];
    }
    guess.belowShare = all > 0.0 ? below / all : 0.0;
  }
  return guess;
}

NoteGuess DecideBeside(NoteDecider& d, double followedHz) {
  NoteGuess guess;
  double all = 0.0, beside = 0.0;
  for (SpectralPeak& peak : d.peaks) {
    int h = static_cast<int>(peak.hz / followedHz + 0.5);
    peak.aside = h >= 1 && h <= MAX_HARMONIC && OnHarmonic(peak.hz, h, followedHz);
    if (peak.hum) continue;
    all += peak.power;
    if (!peak.aside) beside += peak.power;
  }
  ChooseSeries(d, guess);
  guess.besideShare = all > 0.0 ? beside / all : 0.0;
  guess.besidePower = beside / (static_cast<double>(d.length) * d.length);
  for (SpectralPeak& peak : d.peaks) peak.aside = false;
  return guess;
}

void LearnHum(NoteDecider& d, int length) {
  // A window too short to resolve the mains frequency hears no hum, whatever sounds.
  if (length < DecisionLength(d.rate, MAINS_HZ[0])) return;
  double heard[2][HUM_HARMONICS] = {};
  for (const SpectralPeak& peak : d.peaks) {
    int hum = HumIndex(d, peak.hz);
    if (hum >= 0) {
      heard[hum / HUM_HARMONICS][hum % HUM_HARMONICS] =
          16.0 * peak.power / (static_cast<double>(length) * length);
    }
  }
  for (int m = 0; m < 2; ++m) {
    for (int k = 0; k < HUM_HARMONICS; ++k) {
      d.hum[m][k] += (d.humLearnt ? HUM_LEARNING : 1.0) * (heard[m][k] - d.hum[m][k]);
    }
  }
  d.humLearnt = true;
}

void LearnSilence(NoteDecider& d) {
  for (int m = 0; m < 2; ++m) {
    for (int k = 0; k < HUM_HARMONICS; ++k)
      d.hum[m][k] -= (d.humLearnt ? HUM_LEARNING : 1.0) * d.hum[m][k];
  }
  d.humLearnt = true;
}

bool HumHeard(const NoteDecider& d) {
  return !d.humLearnt || std::any_of(&d.hum[0][0], &d.hum[0][0] + 2 * HUM_HARMONICS,
                                     [](double h) { return h > 0.0; });
}

double PartialsOverFloorDb(const NoteDecider& d, double frequencyHz) {
  double best = 0.0;
  for (const SpectralPeak& peak : d.peaks) {
    int h = static_cast<int>(std::lround(peak.hz / frequencyHz));
    if (h < 1 || h > 6 || peak.hum) continue;
    if (!OnHarmonic(peak.hz, h, frequencyHz)) continue;
    best = std::max(best, peak.overFloor);
  }
  return 10.0 * std::log10(best + 1e-30);
}
