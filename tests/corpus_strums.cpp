// The corpus's strums: every string of a tuning struck in one stroke, each off its note by its own
// amount and some muted; synthesized (clean, and in the engine tests' noise and hum), sampled from
// soundfonts with a copy shifted by sox, and a single string plucked after a strum.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>

#include "corpus_generated.h"
#include "notes.h"
#include "pitch.h"
#include "pluck.h"
#include "process.h"
#include "sound_file.h"

namespace {

namespace fs = std::filesystem;

constexpr double LEAD_S = 0.537;  // background before the strum, off the 50 ms grid of readings
constexpr double STRUM_S = 3.0;   // from the first string struck to the end of a strum's file
constexpr double PEAK = 0.5;      // of a strum's file, before noise: -6 dBFS
// Strings of a synthesized strum: partials falling from where the pick strikes, each moved by up
// to this many dB, and the inharmonicity of real strings.
constexpr double SPREAD_DB = 3.0;
constexpr double MIN_B = 1e-5, MAX_B = 1e-4;

constexpr int NEAR_STRUMS = 3;  // of each tuning, nearly in tune
constexpr double NEAR_CENTS = 5.0;
constexpr int KARPLUS_STRONG_STRUMS = 2;  // of each tuning

const char* const TUNINGS[] = {"standard", "drop-d", "dadgad", "open-g", "seven-string", "bass"};

Tuning TuningNamed(const std::string& name) {
  std::optional<Tuning> tuning = ParseTuning(name);
  if (!tuning) throw std::logic_error("no tuning " + name);
  return *tuning;
}

// The random draws of one strum, from its seed.
struct StrumPlan {
  std::string tuning;
  std::vector<int> midi;  // lowest first
  bool up = false;        // an up-strum strikes the highest string first
  std::vector<double> startS, cents, level, inharmonicity, position;
  std::vector<bool> muted, thud;  // a muted string is silent, or a dead thud
};

// A seed of its own for each tuning's strums: FNV-1a of its name.
uint32_t NameSeed(const std::string& name) {
  uint32_t hash = 2166136261u;
  for (char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash;
}

StrumPlan PlanStrum(const std::string& tuning, uint32_t seed, bool up, double maxCents) {
  StrumPlan p;
  p.tuning = tuning;
  p.midi = TuningNamed(tuning).strings;
  p.up = up;
  const size_t n = p.midi.size();
  std::mt19937 random(seed * 2654435761u + 99u);
  auto uniform = [&](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(random);
  };
  // 5 to 20 ms between strings: one pace per strum, each gap within 2 ms of it.
  double pace = uniform(0.005, 0.020);
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  if (up) std::reverse(order.begin(), order.end());
  p.startS.assign(n, LEAD_S);
  double t = LEAD_S;
  for (size_t i = 0; i < n; ++i) {
    p.startS[order[i]] = t;
    t += std::clamp(pace + uniform(-0.002, 0.002), 0.005, 0.020);
  }
  for (size_t i = 0; i < n; ++i) {
    p.cents.push_back(std::round(uniform(-maxCents, maxCents) * 100) / 100);
    p.level.push_back(uniform(0.6, 1.0));
    p.inharmonicity.push_back(MIN_B * std::pow(MAX_B / MIN_B, uniform(0.0, 1.0)));
    p.position.push_back(uniform(0.08, 0.3));
  }
  // 0 to 2 muted strings, leaving at least three ringing.
  int mutes = std::min(static_cast<int>(uniform(0.0, 3.0)), static_cast<int>(n) - 3);
  p.muted.assign(n, false);
  p.thud.assign(n, false);
  std::vector<size_t> pick(n);
  std::iota(pick.begin(), pick.end(), 0);
  std::shuffle(pick.begin(), pick.end(), random);
  for (int i = 0; i < mutes; ++i) {
    p.muted[pick[i]] = true;
    p.thud[pick[i]] = uniform(0.0, 1.0) < 0.5;
  }
  return p;
}

// The pick's knock on a string the fretting hand mutes: low noise for a few milliseconds,
// without pitch.
void AddThud(std::vector<double>& mix, double startS, double amplitude, uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  const double smoothing =
      1.0 - std::exp(-2 * std::numbers::pi * 400.0 / CORPUS_RATE);  // one pole, 400 Hz
  size_t start = static_cast<size_t>(startS * CORPUS_RATE);
  double low = 0.0;
  for (size_t i = 0; i < static_cast<size_t>(0.04 * CORPUS_RATE) && start + i < mix.size(); ++i) {
    double t = i / double(CORPUS_RATE);
    low += smoothing * (gauss(random) - low);
    double envelope = std::min(1.0, t / 0.001) * std::exp(-t / 0.006);
    mix[start + i] += 4.0 * amplitude * envelope * low;
  }
}

PluckRecipe StringRecipe(const StrumPlan& p, size_t i, double hz, uint32_t seed, double fileS) {
  PluckRecipe r;
  r.inharmonicity = p.inharmonicity[i];
  r.f0Hz = hz / std::sqrt(1.0 + r.inharmonicity);  // so that the first partial sounds at hz
  r.leadS = p.startS[i];
  r.noteS = fileS - p.startS[i];
  r.peakAmplitude = 0.25 * p.level[i];
  r.pluckPosition = p.position[i];
  r.partialSpreadDb = SPREAD_DB;
  r.seed = seed;
  return r;
}

void AddNoiseAndHum(std::vector<double>& mix, uint32_t seed) {
  // The engine tests' background: white noise 40 dB and 50 Hz hum 30 dB under the peak RMS.
  const size_t window = CORPUS_RATE / 100;
  double peakRms = 0.0;
  for (size_t start = 0; start + window <= mix.size(); start += window) {
    double sum = 0;
    for (size_t i = start; i < start + window; ++i) sum += mix[i] * mix[i];
    peakRms = std::max(peakRms, std::sqrt(sum / window));
  }
  PluckRecipe background;
  background.noiseDb = -40;
  background.humDb = -30;
  background.seed = seed;
  std::vector<float> noise = MakeBackground(background, peakRms, mix.size() / double(CORPUS_RATE));
  for (size_t i = 0; i < mix.size() && i < noise.size(); ++i) mix[i] += noise[i];
}

// String `i` of the plan as the manifest gives it, struck when planned; a muted one knocks, or
// is silent, in `mix`.
StrumString PlannedString(const StrumPlan& p, size_t i, std::vector<double>& mix, uint32_t seed) {
  StrumString s;
  s.midi = p.midi[i];
  s.startS = p.startS[i];
  s.ringing = !p.muted[i];
  if (p.muted[i] && p.thud[i]) AddThud(mix, p.startS[i], 0.25 * p.level[i], seed * 31 + i);
  return s;
}

// A single string plucked after the strum: `afterS` after its first string, the file going on for
// `ringS` after it.
struct LaterPluck {
  size_t string;
  double afterS;
  double ringS;
  bool soft = false;  // as loud as the string was in the strum (else louder)
};

std::vector<float> SynthesizedStrum(const StrumPlan& p, uint32_t seed, bool noisy,
                                    std::optional<LaterPluck> later, Manifest& m) {
  const size_t n = p.midi.size();
  double fileS = LEAD_S + STRUM_S;
  double pluckS = 0.0;
  if (later) {
    pluckS = LEAD_S + later->afterS;
    fileS = pluckS + later->ringS;
  }
  std::vector<double> mix(static_cast<size_t>(fileS * CORPUS_RATE), 0.0);
  Strum strum;
  strum.tuning = p.tuning;
  strum.startS = LEAD_S;
  for (size_t i = 0; i < n; ++i) {
    StrumString s = PlannedString(p, i, mix, seed);
    if (!s.ringing) {
      strum.strings.push_back(s);
      continue;
    }
    s.cents = p.cents[i];
    s.hz = MidiHz(p.midi[i]) * std::exp2(s.cents / 1200);
    s.inharmonicity = p.inharmonicity[i];
    Pluck pluck = MakePluck(StringRecipe(p, i, s.hz, seed * 17 + i, fileS));
    std::vector<double> alone(pluck.samples.begin(), pluck.samples.end());
    alone.resize(mix.size(), 0.0);
    size_t from = static_cast<size_t>(s.startS * CORPUS_RATE);
    s.untilS = RingsUntil(alone, from, STRUM_RING_DB);
    if (later && later->string == i) {
      // Plucked again: the pick stops what was ringing, within 5 ms.
      size_t cut = static_cast<size_t>(pluckS * CORPUS_RATE), fade = CORPUS_RATE / 200;
      for (size_t k = cut; k < alone.size(); ++k)
        alone[k] *= k < cut + fade ? 1.0 - double(k - cut) / fade : 0.0;
      s.untilS = std::min(s.untilS, pluckS);
    }
    for (size_t k = 0; k < mix.size(); ++k) mix[k] += alone[k];
    strum.strings.push_back(s);
  }
  if (later) {
    size_t i = later->string;
    double hz = strum.strings[i].hz;
    PluckRecipe r = StringRecipe(p, i, hz, seed * 17 + 50 + i, fileS);
    r.leadS = pluckS;
    r.noteS = fileS - pluckS;
    r.peakAmplitude = later->soft ? 0.25 * p.level[i] : 0.3;
    Pluck pluck = MakePluck(r);
    for (size_t k = 0; k < mix.size() && k < pluck.samples.size(); ++k) mix[k] += pluck.samples[k];
    m.notes = {{p.midi[i], pluck.pluckS, pluck.AudibleUntilS(STRUM_RING_DB), hz}};
  }
  double peak = 0.0;
  for (double v : mix) peak = std::max(peak, std::fabs(v));
  for (double& v : mix) v *= PEAK / peak;
  if (noisy) AddNoiseAndHum(mix, seed);
  m.strum = strum;
  return std::vector<float>(mix.begin(), mix.end());
}

std::string StrumName(const StrumPlan& p, int number) {
  char text[64];
  std::snprintf(text, sizeof text, "%s_%02d_%s", p.tuning.c_str(), number, p.up ? "up" : "down");
  return text;
}

// --- Sampled strums -----------------------------------------------------------------------------

struct SampledStrum {
  const char* font;  // key of SoundFonts()
  const char* instrument;
  int program;
  const char* tuning;
  uint32_t seed;
};
const SampledStrum SAMPLED[] = {
    {"fluidr3", "nylon", 24, "standard", 1},     {"fluidr3", "steel", 25, "standard", 2},
    {"fluidr3", "clean", 27, "standard", 3},     {"fluidr3", "steel", 25, "drop-d", 4},
    {"fluidr3", "nylon", 24, "dadgad", 5},       {"fluidr3", "clean", 27, "open-g", 6},
    {"fluidr3", "steel", 25, "seven-string", 7}, {"fluidr3", "finger-bass", 33, "bass", 8},
    {"timgm6mb", "nylon", 24, "standard", 9},    {"timgm6mb", "steel", 25, "open-g", 10},
    {"timgm6mb", "clean", 27, "dadgad", 11},     {"timgm6mb", "acoustic-bass", 32, "bass", 12},
    {"musescore", "steel", 25, "standard", 13},  {"musescore", "pick-bass", 34, "bass", 14},
    {"csound", "nylon", 24, "standard", 30},     {"csound", "steel", 25, "drop-d", 31},
    {"csound", "finger-bass", 33, "bass", 32},   {"csound", "clean", 27, "open-g", 33},
    {"freepats", "nylon", 24, "standard", 40},   {"freepats", "steel", 25, "drop-d", 41},
    {"freepats", "jazz", 26, "dadgad", 42},      {"freepats", "pick-bass", 34, "bass", 43},
};
constexpr double BEND_CENTS = 30.0;      // strings bent within this of their notes
constexpr int BEND_RANGE_SEMITONES = 2;  // set by RPN 0 on every channel
// The strum, then each ringing string alone. The strum's whole slot is shifted, then cut to the
// file's length: the shifted copy, shorter, still fills it.
constexpr double SLOT_S = 5.0;
constexpr double HELD_S = 2.9;  // after its string is struck

const SoundFont& FontNamed(const std::string& key) {
  for (const SoundFont& f : SoundFonts()) {
    if (key == f.key) return f;
  }
  throw std::logic_error("no soundfont " + key);
}

// Each string on its own channel, bent by its offset: the strum, then each ringing string alone
// in a slot of its own, for its level alone.
std::string StrumMidi(const StrumPlan& p, int program, const std::vector<int>& bends,
                      const std::vector<int>& velocity) {
  std::vector<MidiEvent> events;
  const size_t n = p.midi.size();
  for (size_t i = 0; i < n; ++i) {
    char c = static_cast<char>(i);  // channels 1 to 8: never the drums' 10th
    auto cc = [&](int controller, int value) {
      return std::string{static_cast<char>(0xb0 | c), static_cast<char>(controller),
                         static_cast<char>(value)};
    };
    events.push_back({0.0, std::string{static_cast<char>(0xc0 | c), static_cast<char>(program)}});
    // RPN 0, pitch bend range, then the null RPN so that no later data entry changes it.
    for (auto [controller, value] :
         {std::pair{101, 0}, std::pair{100, 0}, std::pair{6, BEND_RANGE_SEMITONES},
          std::pair{38, 0}, std::pair{101, 127}, std::pair{100, 127}})
      events.push_back({0.0, cc(controller, value)});
    events.push_back(
        {0.0, std::string{static_cast<char>(0xe0 | c), static_cast<char>(bends[i] & 0x7f),
                          static_cast<char>(bends[i] >> 7)}});
  }
  auto strike = [&](size_t i, double at) {
    char c = static_cast<char>(i), note = static_cast<char>(p.midi[i]);
    events.push_back(
        {at, std::string{static_cast<char>(0x90 | c), note, static_cast<char>(velocity[i])}});
    events.push_back({at + HELD_S, std::string{static_cast<char>(0x80 | c), note, 0x40}});
  };
  std::vector<std::pair<double, size_t>> order;
  for (size_t i = 0; i < n; ++i) {
    if (!p.muted[i]) order.emplace_back(p.startS[i], i);
  }
  std::sort(order.begin(), order.end());
  for (auto [at, i] : order) strike(i, at);
  double slot = 0.0;
  for (size_t i = 0; i < n; ++i) {
    if (p.muted[i]) continue;
    slot += SLOT_S;
    for (size_t k = 0; k < n; ++k)
      events.push_back({slot, std::string{static_cast<char>(0xb0 | k), 0x78, 0}});
    strike(i, slot + p.startS[i]);
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const MidiEvent& a, const MidiEvent& b) { return a.seconds < b.seconds; });
  return MidiFile(events, slot + SLOT_S);
}

// A folder of its own for a render's files, removed when done.
struct WorkDir {
  fs::path path;
  WorkDir() {
    char pattern[] = "/tmp/guitar-listen-strum-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("cannot make a folder in /tmp");
    path = pattern;
  }
  ~WorkDir() { fs::remove_all(path); }
};

// A string's pitch read alone by the single-note reader, from 400 ms after it is struck until it
// stops ringing, into its track, and the median into its offset; readings more than 50 cents
// from where it was bent to are another note's. False where it is not read.
bool ReadAlone(const std::vector<float>& samples, StrumString& s, double bentCents) {
  std::vector<PitchReading> readings;
  PitchEnginePtr engine = MakePitchEngine(CORPUS_RATE);
  FeedPitchEngine(*engine, samples, readings);
  std::vector<double> cents;
  for (const PitchReading& r : readings) {
    if (r.seconds < s.startS + 0.4 || r.seconds > s.untilS || r.frequencyHz <= 0) continue;
    double c = 1200 * std::log2(r.frequencyHz / MidiHz(s.midi));
    if (std::fabs(c - bentCents) > 50) continue;
    s.track.emplace_back(r.seconds, c);
    cents.push_back(c);
  }
  if (cents.size() < 5) return false;
  std::nth_element(cents.begin(), cents.begin() + cents.size() / 2, cents.end());
  s.cents = cents[cents.size() / 2];
  return true;
}

// The strum rendered by the font's sampler, scaled to its peak, filling in its manifest; then
// shifted by sox when shiftCents is not 0.
std::vector<float> SampledStrumFile(const SampledStrum& r, double shiftCents,
                                    const std::string& original, Manifest& m) {
  const SoundFont& font = FontNamed(r.font);
  if (!fs::exists(font.path)) {
    throw std::runtime_error(std::string(font.path) + " is missing (package " + font.package +
                             "; scripts/install-deps --bench installs it)");
  }
  StrumPlan p = PlanStrum(r.tuning, r.seed + 1000, r.seed % 3 == 0, BEND_CENTS);
  for (size_t i = 0; i < p.midi.size(); ++i) p.thud[i] = false;  // no knock from a sampler
  std::mt19937 random(r.seed);
  std::vector<int> bends, velocity;
  Strum strum;
  strum.tuning = p.tuning;
  strum.startS = LEAD_S;
  for (size_t i = 0; i < p.midi.size(); ++i) {
    int bend =
        8192 + static_cast<int>(std::lround(p.cents[i] / (100.0 * BEND_RANGE_SEMITONES) * 8192));
    bends.push_back(std::clamp(bend, 0, 16383));
    velocity.push_back(std::uniform_int_distribution<int>(80, 110)(random));
    StrumString s;
    s.midi = p.midi[i];
    s.ringing = !p.muted[i];
    s.startS = p.startS[i];
    if (s.ringing) {
      // The bend as the synthesizer takes it, in steps of 200/8192 cents.
      s.cents = (bends[i] - 8192) * 100.0 * BEND_RANGE_SEMITONES / 8192 + shiftCents;
      s.hz = MidiHz(s.midi) * std::exp2(s.cents / 1200);
    }
    strum.strings.push_back(s);
  }
  WorkDir work;
  std::ofstream(work.path / "strum.mid", std::ios::binary)
      << StrumMidi(p, r.program, bends, velocity);
  std::string error;
  if (!RenderMidi(font, false, (work.path / "strum.mid").string(),
                  (work.path / "render.wav").string(), 5, &error))
    throw std::runtime_error(error);
  std::vector<float> all = ReadMono((work.path / "render.wav").string());
  if (all.empty()) throw std::runtime_error("empty render: " + m.path);
  const size_t slot = static_cast<size_t>(SLOT_S * CORPUS_RATE);
  const size_t frames = static_cast<size_t>((LEAD_S + STRUM_S) * CORPUS_RATE);
  all.resize(std::max(all.size(), slot * (strum.strings.size() + 1)), 0.0f);
  std::vector<float> mix(all.begin(), all.begin() + slot);
  float peak = 0.0f;
  for (float v : mix) peak = std::max(peak, std::fabs(v));
  if (peak <= 0.0f) throw std::runtime_error("silent render: " + m.path);
  for (float& v : mix) v *= PEAK / peak;
  // Each ringing string alone, in its own slot: it rings until it falls STRUM_RING_DB under its
  // peak, or its release. A sample is seldom exactly at its key's pitch: each string's truth is
  // its own pitch, as the single-note reader hears it there, so that the strum's error is the
  // reader's own.
  size_t alone = 0;
  for (StrumString& s : strum.strings) {
    if (!s.ringing) continue;
    ++alone;
    std::vector<float> samples(all.begin() + alone * slot, all.begin() + alone * slot + frames);
    for (float& v : samples) v *= PEAK / peak;
    s.untilS = std::min(RingsUntil(std::vector<double>(samples.begin(), samples.end()),
                                   static_cast<size_t>(s.startS * CORPUS_RATE), STRUM_RING_DB),
                        s.startS + HELD_S);
    if (!ReadAlone(samples, s, s.cents - shiftCents)) {
      throw std::runtime_error("the single-note reader cannot read string " +
                               std::to_string(s.midi) + " alone in " + m.path);
    }
    s.cents += shiftCents;
    for (auto& [t, c] : s.track) c += shiftCents;
    s.hz = MidiHz(s.midi) * std::exp2(s.cents / 1200);
  }
  if (shiftCents != 0.0) {
    // Resampled by sox, as the listening benchmark's renders are: the pitch exactly by the
    // ratio, every moment sooner by it. (sox's pitch keeps the length, but on a sampler's loops
    // its splices leave stretches of a second at the unshifted pitch.)
    std::string in = (work.path / "mix.wav").string(), out = (work.path / "shifted.wav").string();
    std::string error = WriteSoundFile(in, mix, CORPUS_RATE);
    if (!error.empty()) throw std::runtime_error("cannot write " + error);
    char cents[32];
    std::snprintf(cents, sizeof cents, "%.3fc", shiftCents);
    RunResult sox = RunProgram({"sox", in, out, "speed", cents, "rate", "-v", "48000"}, "");
    std::vector<float> shifted = ReadMono(out);
    if (sox.status != 0 || shifted.empty())
      throw std::runtime_error("sox could not shift " + m.path + ": " + sox.err);
    mix = shifted;
    strum.original = original;
    strum.shiftCents = shiftCents;
    double ratio = std::exp2(shiftCents / 1200);
    strum.startS /= ratio;
    for (StrumString& g : strum.strings) {
      g.startS /= ratio;
      g.untilS /= ratio;
      for (auto& point : g.track) point.first /= ratio;
    }
  }
  mix.resize(frames, 0.0f);
  m.strum = strum;
  return mix;
}

// --- Strums of another string model --------------------------------------------------------------

// A string on 50 or 60 Hz itself is taken for mains hum, alone as in a strum.
bool OnMains(const StrumPlan& p) {
  for (size_t i = 0; i < p.midi.size(); ++i) {
    double hz = MidiHz(p.midi[i]) * std::exp2(p.cents[i] / 1200);
    if (!p.muted[i] && (std::fabs(hz / 50.0 - 1.0) < 0.01 || std::fabs(hz / 60.0 - 1.0) < 0.01))
      return true;
  }
  return false;
}

// Strums planned as the synthesized ones are, played by sox's plucked string (Karplus-Strong: a
// delay line with a low-pass in its loop), a model the reader was not built around: partials
// exactly harmonic, bright, and long-ringing. sox tunes its loop to within a fraction of a cent, so
// each string's truth is its own pitch read alone, as a sample's is.
std::vector<float> KarplusStrongStrum(const StrumPlan& p, uint32_t seed, Manifest& m) {
  const double fileS = LEAD_S + STRUM_S;
  const size_t frames = static_cast<size_t>(fileS * CORPUS_RATE);
  std::vector<double> mix(frames, 0.0);
  std::vector<std::vector<double>> alone(p.midi.size());
  Strum strum;
  strum.tuning = p.tuning;
  strum.startS = LEAD_S;
  WorkDir work;
  std::string path = (work.path / "string.wav").string();
  for (size_t i = 0; i < p.midi.size(); ++i) {
    StrumString s = PlannedString(p, i, mix, seed);
    if (!s.ringing) {
      strum.strings.push_back(s);
      continue;
    }
    double hz = MidiHz(s.midi) * std::exp2(p.cents[i] / 1200);
    char frequency[32], length[32];
    std::snprintf(frequency, sizeof frequency, "%.6f", hz);
    std::snprintf(length, sizeof length, "%.6f", fileS - s.startS);
    RunResult sox = RunProgram({"sox", "-n", "-r", std::to_string(CORPUS_RATE), "-e", "float", "-b",
                                "32", "-c", "1", path, "synth", length, "pluck", frequency},
                               "");
    std::vector<float> string = ReadMono(path);
    if (sox.status != 0 || string.empty())
      throw std::runtime_error("sox could not play a string of " + m.path + ": " + sox.err);
    alone[i].assign(frames, 0.0);
    size_t from = static_cast<size_t>(s.startS * CORPUS_RATE);
    for (size_t k = 0; k < string.size() && from + k < frames; ++k) {
      alone[i][from + k] = 0.25 * p.level[i] * string[k];
      mix[from + k] += alone[i][from + k];
    }
    s.untilS = RingsUntil(alone[i], from, STRUM_RING_DB);
    strum.strings.push_back(s);
  }
  double peak = 0.0;
  for (double v : mix) peak = std::max(peak, std::fabs(v));
  if (peak <= 0.0) throw std::runtime_error("silent strum: " + m.path);
  for (double& v : mix) v *= PEAK / peak;
  for (size_t i = 0; i < p.midi.size(); ++i) {
    StrumString& s = strum.strings[i];
    if (!s.ringing) continue;
    std::vector<float> samples(frames);
    for (size_t k = 0; k < frames; ++k) samples[k] = static_cast<float>(alone[i][k] * PEAK / peak);
    if (!ReadAlone(samples, s, p.cents[i])) {
      throw std::runtime_error("the single-note reader cannot read string " +
                               std::to_string(s.midi) + " alone in " + m.path);
    }
    s.hz = MidiHz(s.midi) * std::exp2(s.cents / 1200);
  }
  m.strum = strum;
  return std::vector<float>(mix.begin(), mix.end());
}

}  // namespace

double RingsUntil(const std::vector<double>& samples, size_t from, double db) {
  const size_t window = CORPUS_RATE / 100;
  std::vector<double> rms;
  for (size_t start = from; start + window <= samples.size(); start += window) {
    double sum = 0;
    for (size_t i = start; i < start + window; ++i) sum += samples[i] * samples[i];
    rms.push_back(std::sqrt(sum / window));
  }
  if (rms.empty()) return from / double(CORPUS_RATE);
  size_t top = std::max_element(rms.begin(), rms.end()) - rms.begin();
  double limit = rms[top] * std::pow(10.0, -db / 20);
  size_t last = top;
  while (last < rms.size() && rms[last] >= limit) ++last;
  return (from + last * window) / double(CORPUS_RATE);
}

void AddStrums(std::vector<CorpusEntry>& out, int perTuning) {
  for (const char* tuning : TUNINGS) {
    for (int k = 1; k <= perTuning; ++k) {
      // Two down-strums in three.
      uint32_t seed = NameSeed(tuning) + static_cast<uint32_t>(k);
      StrumPlan p = PlanStrum(tuning, seed, k % 3 == 0, 40.0);
      std::string name = StrumName(p, k);
      out.push_back(Generated(
          "strum/synth/" + name + ".wav", std::string("strums: ") + tuning, p.midi.front(),
          [p, seed](Manifest& m) { return SynthesizedStrum(p, seed, false, std::nullopt, m); }));
      out.push_back(Generated(
          "strum/noise/" + name + ".wav", "strums: noise and hum", p.midi.front(),
          [p, seed](Manifest& m) { return SynthesizedStrum(p, seed, true, std::nullopt, m); }));
    }
    // A guitar checked once it is nearly in tune, the commonest strum of all: every string
    // within 5 cents, so the upper strings' partials lie on the lower ones' series.
    for (int k = 1; k <= NEAR_STRUMS; ++k) {
      uint32_t seed = NameSeed(tuning) + 500u + static_cast<uint32_t>(k);
      StrumPlan p = PlanStrum(tuning, seed, k % 3 == 0, NEAR_CENTS);
      out.push_back(Generated(
          "strum/near/" + StrumName(p, k) + ".wav", "strums: nearly in tune", p.midi.front(),
          [p, seed](Manifest& m) { return SynthesizedStrum(p, seed, false, std::nullopt, m); }));
    }
  }
}

void AddKarplusStrongStrums(std::vector<CorpusEntry>& out) {
  for (const char* tuning : TUNINGS) {
    for (int k = 1; k <= KARPLUS_STRONG_STRUMS; ++k) {
      uint32_t seed = NameSeed(tuning) + 900u + static_cast<uint32_t>(k);
      StrumPlan p = PlanStrum(tuning, seed, k % 2 == 0, 40.0);  // one down, one up
      // A plan with a string on the mains is drawn again, so that each string's truth can be
      // read alone.
      while (OnMains(p)) p = PlanStrum(tuning, seed += 1000u, k % 2 == 0, 40.0);
      out.push_back(Generated("strum/karplus-strong/" + StrumName(p, k) + ".wav",
                              "strums: Karplus-Strong, by sox", p.midi.front(),
                              [p, seed](Manifest& m) { return KarplusStrongStrum(p, seed, m); }));
    }
  }
}

void AddSampledStrums(std::vector<CorpusEntry>& out) {
  for (const SampledStrum& r : SAMPLED) {
    char name[96];
    std::snprintf(name, sizeof name, "strum/sampled/%s_%s_%s", r.font, r.instrument, r.tuning);
    std::string original = std::string(name) + ".wav";
    // The copy's shift: 3 to 12 cents either way, in tenths.
    std::mt19937 random(r.seed + 77);
    double shift = std::round(std::uniform_real_distribution<double>(3.0, 12.0)(random) * 10) / 10;
    if (r.seed % 2 == 0) shift = -shift;
    std::string source = std::string("strums: sampled, ") + FontNamed(r.font).name;
    int lowest = TuningNamed(r.tuning).strings.front();
    out.push_back(Generated(original, source, lowest,
                            [r](Manifest& m) { return SampledStrumFile(r, 0.0, "", m); }));
    char copy[128];
    std::snprintf(copy, sizeof copy, "%s_shifted_%+.1fc.wav", name, shift);
    out.push_back(Generated(copy, source, lowest, [r, shift, original](Manifest& m) {
      return SampledStrumFile(r, shift, original, m);
    }));
  }
}

void AddStrumGestures(std::vector<CorpusEntry>& out) {
  // A string plucked once the strum has died away (4 s after it), or while it fades (0.8 to
  // 1.5 s after it); louder than in the strum, or soft: as loud as it was there, when the level
  // of the whole sound hardly rises.
  struct Case {
    const char* tuning;
    int number;
    double afterS;
    bool soft;
    bool noisy;
  };
  const Case cases[] = {
      {"standard", 1, 4.0, false, false}, {"standard", 2, 1.5, false, false},
      {"drop-d", 3, 4.0, false, false},   {"dadgad", 4, 1.5, false, false},
      {"open-g", 5, 4.0, false, false},   {"seven-string", 6, 1.5, false, false},
      {"bass", 7, 4.0, false, false},     {"bass", 8, 1.5, false, false},
      {"standard", 11, 0.8, true, false}, {"drop-d", 12, 1.5, true, true},
      {"open-g", 13, 1.0, false, true},   {"seven-string", 14, 0.8, true, false},
      {"bass", 15, 1.0, true, false},     {"dadgad", 16, 1.2, true, true},
      {"standard", 17, 1.5, true, true},  {"bass", 18, 1.5, false, true},
  };
  for (const Case& c : cases) {
    StrumPlan p = PlanStrum(c.tuning, 5000 + c.number, c.number % 3 == 0, 40.0);
    std::vector<size_t> ringing;
    for (size_t i = 0; i < p.midi.size(); ++i) {
      if (!p.muted[i]) ringing.push_back(i);
    }
    bool died = c.afterS >= 4.0;
    LaterPluck later{ringing[c.number % ringing.size()], c.afterS, 2.5, c.soft};
    std::string path = "strum/gestures/" + StrumName(p, c.number) + "_then_" +
                       FileNote(p.midi[later.string]) + (died ? "_after" : "_fading") +
                       (c.soft ? "_soft" : "") + (c.noisy ? "_noisy" : "") + ".wav";
    std::string source =
        died ? "strums: a string plucked after it died" : "strums: a string plucked while it fades";
    uint32_t seed = 7000 + c.number;
    bool noisy = c.noisy;
    out.push_back(
        Generated(path, source, p.midi[later.string], [p, seed, later, noisy](Manifest& m) {
          return SynthesizedStrum(p, seed, noisy, later, m);
        }));
  }
}
