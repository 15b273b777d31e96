// The corpus's generated files, each with the notes it plays and when.
#include "corpus_generated.h"

#include <cmath>
#include <cstdio>
#include <random>

#include "notes.h"
#include "pluck.h"
#include "tone_samples.h"

namespace {

constexpr double LEAD_S = 0.537;   // background before a pluck, off the 50 ms grid of readings
constexpr double CHANGE_S = 0.15;  // after a change of note, either may be read

// The notes of the synthesized timbres and turned strings, B0 to E5.
const int SYNTH_NOTES[] = {23, 28, 33, 38, 40, 45, 50, 55, 59, 64, 76};

struct TimbreCase {
  const char* key;
  const char* source;
  Timbre timbre;
  double fundamentalDb;
  std::vector<double> partialDb = {};
  double oddDecayRatio = 1.0;
  double beatHz = 0.0;
};
const TimbreCase TIMBRES[] = {
    {"fundamental-0db", "synthesized, fundamental 0 dB", Timbre::Controlled, 0.0},
    {"fundamental-10db", "synthesized, fundamental -10 dB", Timbre::Controlled, -10.0},
    {"fundamental-20db", "synthesized, fundamental -20 dB", Timbre::Controlled, -20.0},
    {"fundamental-30db", "synthesized, fundamental -30 dB", Timbre::Controlled, -30.0},
    {"missing-fundamental", "synthesized, missing fundamental", Timbre::Controlled, -INFINITY},
    {"odd-only", "synthesized, odd partials only", Timbre::OddOnly, 0.0},
    // The spectra of sampled notes that are read an octave or a twelfth off.
    {"strong-2nd",
     "synthesized, strong 2nd and 3rd",
     Timbre::Listed,
     0.0,
     {-10, 0, -3, -4, -18, -18}},
    {"strong-3rd", "synthesized, strongest 3rd", Timbre::Listed, 0.0, {-9, -7, 0, -3, -19, -23}},
    {"weak-4th",
     "synthesized, weak 4th, strong 5th and 6th",
     Timbre::Listed,
     0.0,
     {0, -3, -12, -33, -22, -20}},
    {"weak-upper",
     "synthesized, weak upper partials",
     Timbre::Listed,
     0.0,
     {0, -9, -23, -28, -25, -29}},
    // A string plucked a third of its length from the bridge, as a note at the 12th fret is when
    // plucked where the open string is: no 3rd, 6th or 9th partial, and a fundamental 16 dB
    // under its 2nd.
    {"third-missing",
     "synthesized, plucked at a third",
     Timbre::Listed,
     0.0,
     {-16, 0, -120, -19, -22, -120, -30, -32, -120}},
    // A recorded acoustic guitar's E2 (its levels 0.3 s after the pluck), whose odd partials die
    // away first: late in the note its 2nd partial stands 30 dB and more over the rest. And the
    // same with each partial's second plane of motion 1.5 Hz over it, 10 dB under, beating.
    {"odd-fading",
     "synthesized, odd partials fading",
     Timbre::Listed,
     0.0,
     {-16, 0, -6, -19, -16, -20, -21, -23},
     3.0},
    {"odd-fading-beating",
     "synthesized, odd fading, beating",
     Timbre::Listed,
     0.0,
     {-16, 0, -6, -19, -16, -20, -21, -23},
     3.0,
     1.5},
};

// A pluck and its manifest: the note rings from the pluck until 40 dB under its peak.
std::vector<float> PluckFile(const PluckRecipe& recipe, int midi, Manifest& m) {
  Pluck pluck = MakePluck(recipe);
  double hz = recipe.glideCents == 0.0 ? recipe.f0Hz : 0.0;
  m.notes = {{midi, pluck.pluckS, pluck.AudibleUntilS(RING_DB), hz}};
  return pluck.samples;
}

}  // namespace

CorpusEntry Generated(const std::string& path, const std::string& source, int midi,
                      std::function<std::vector<float>(Manifest&)> make) {
  CorpusEntry e;
  e.manifest.path = path;
  e.manifest.source = source;
  e.manifest.midi = midi;
  e.make = std::move(make);
  return e;
}

void AddSynthesized(std::vector<CorpusEntry>& out) {
  for (const TimbreCase& t : TIMBRES) {
    for (int midi : SYNTH_NOTES) {
      std::string path = std::string("synth/") + t.key + "/" + FileNote(midi) + ".wav";
      out.push_back(Generated(path, t.source, midi, [t, midi](Manifest& m) {
        PluckRecipe recipe;
        recipe.f0Hz = MidiHz(midi);
        recipe.timbre = t.timbre;
        recipe.fundamentalDb = t.fundamentalDb;
        recipe.partialDb = t.partialDb;
        recipe.oddDecayRatio = t.oddDecayRatio;
        recipe.beatHz = t.beatHz;
        recipe.leadS = LEAD_S;
        recipe.noteS = 3.0;
        recipe.seed = static_cast<uint32_t>(midi);
        std::vector<float> samples = PluckFile(recipe, midi, m);
        // A string that beats has no one pitch to judge its readings by.
        if (t.beatHz > 0.0) m.notes[0].hz = 0.0;
        return samples;
      }));
    }
  }
}

// Strings plucked off pitch, held, turned by 10 to 40 cents over 0.3 to 2 s, and held again;
// the pitch stays within 35 cents of the note throughout.
namespace {

struct Turn {
  double offsetCents;  // at the pluck
  double cents;
  double lengthS;
};
const Turn TURNS[] = {{-5, 10, 0.3}, {12, -25, 1.0}, {-20, 40, 2.0}};
constexpr double TURN_START_S = 0.6;  // after the pluck

}  // namespace

void AddTurned(std::vector<CorpusEntry>& out) {
  for (int midi : SYNTH_NOTES) {
    if (midi > 64) continue;  // B0 to E4
    for (const Turn& turn : TURNS) {
      char name[64];
      std::snprintf(name, sizeof name, "turned/%s_%+.0fc_%.1fs.wav", FileNote(midi).c_str(),
                    turn.cents, turn.lengthS);
      out.push_back(Generated(name, "turned strings", midi, [turn, midi](Manifest& m) {
        PluckRecipe recipe;
        recipe.f0Hz = MidiHz(midi) * std::exp2(turn.offsetCents / 1200);
        recipe.leadS = LEAD_S;
        recipe.noteS = std::max(3.0, TURN_START_S + turn.lengthS + 1.5);
        recipe.glideCents = turn.cents;
        recipe.glideStartS = TURN_START_S;
        recipe.glideS = turn.lengthS;
        recipe.seed = static_cast<uint32_t>(midi + 100);
        std::vector<float> samples = PluckFile(recipe, midi, m);
        m.glide = Glide{recipe.f0Hz, m.notes.front().fromS, TURN_START_S, turn.lengthS, turn.cents};
        return samples;
      }));
    }
  }
}

// Strings with a vibrato from 0.6 s after the pluck: a finger's (+-10 cents, 5.5 times a
// second), a slow and wide one (+-25 cents, 2.5 times) and a wide and quick one (+-25, 5 times, a
// tremolo arm's); the pitch stays within 25 cents of the note.
namespace {

struct Swing {
  double cents;
  double rateHz;
};
const Swing SWINGS[] = {{10, 5.5}, {25, 2.5}, {25, 5.0}};
const int VIBRATO_NOTES[] = {33, 40, 45, 50, 55, 59, 64, 76};  // A1 to E5
constexpr double VIBRATO_START_S = 0.6;                        // after the pluck

}  // namespace

void AddVibrato(std::vector<CorpusEntry>& out) {
  for (int midi : VIBRATO_NOTES) {
    for (const Swing& swing : SWINGS) {
      char name[64];
      std::snprintf(name, sizeof name, "vibrato/%s_%.0fc_%.1fHz.wav", FileNote(midi).c_str(),
                    swing.cents, swing.rateHz);
      char source[64];
      std::snprintf(source, sizeof source, "vibrato: +-%.0f cents, %.1f a second", swing.cents,
                    swing.rateHz);
      out.push_back(Generated(name, source, midi, [swing, midi](Manifest& m) {
        PluckRecipe recipe;
        recipe.f0Hz = MidiHz(midi);
        recipe.leadS = LEAD_S;
        recipe.noteS = 3.0;
        recipe.vibratoCents = swing.cents;
        recipe.vibratoHz = swing.rateHz;
        recipe.vibratoStartS = VIBRATO_START_S;
        recipe.seed = static_cast<uint32_t>(midi + 500);
        Pluck pluck = MakePluck(recipe);
        m.notes = {{midi, pluck.pluckS, pluck.AudibleUntilS(RING_DB), 0.0}};
        m.vibrato = Vibrato{recipe.f0Hz, pluck.pluckS, VIBRATO_START_S, swing.cents, swing.rateHz};
        return pluck.samples;
      }));
    }
  }
}

namespace {

std::string Name(const char* format, int a, int b) {
  char text[96];
  std::snprintf(text, sizeof text, format, FileNote(a).c_str(), FileNote(b).c_str());
  return text;
}

// A string whose pitch changes while it rings: a hammer-on (a step), or a slide (a glide of some
// semitones in 100 ms); the level goes on falling as before.
CorpusEntry PitchChange(const char* kind, const char* source, int midi, int semitones,
                        double lengthS) {
  std::string path =
      Name((std::string("gestures/") + kind + "_%s_to_%s.wav").c_str(), midi, midi + semitones);
  return Generated(path, source, midi, [=](Manifest& m) {
    PluckRecipe recipe;
    recipe.f0Hz = MidiHz(midi);
    recipe.leadS = LEAD_S;
    recipe.noteS = 3.5;
    recipe.glideCents = 100.0 * semitones;
    recipe.glideStartS = 0.8;
    recipe.glideS = lengthS;
    recipe.seed = static_cast<uint32_t>(midi + 200);
    Pluck pluck = MakePluck(recipe);
    double change = pluck.pluckS + recipe.glideStartS;
    double end = std::max(pluck.AudibleUntilS(RING_DB), change + lengthS + 1.0);
    m.notes = {{midi, pluck.pluckS, change, recipe.f0Hz},
               {midi + semitones, change + lengthS, end, MidiHz(midi + semitones)}};
    m.dontCare = {{change, change + lengthS + CHANGE_S}};
    return pluck.samples;
  });
}

// A second string plucked while the first rings, its peak no louder than the first's by then:
// the level hardly rises. Both sound on; the new one must be read.
CorpusEntry SecondString(int first, int second) {
  std::string path = Name("gestures/second-string_%s_then_%s.wav", first, second);
  return Generated(path, "gestures: second string, soft", first, [=](Manifest& m) {
    constexpr double AFTER_S = 1.2;
    PluckRecipe a;
    a.f0Hz = MidiHz(first);
    a.leadS = LEAD_S;
    a.noteS = 3.5;
    a.seed = static_cast<uint32_t>(first + 300);
    Pluck one = MakePluck(a);
    PluckRecipe b = a;
    b.f0Hz = MidiHz(second);
    b.leadS = LEAD_S + AFTER_S;
    b.noteS = a.noteS - AFTER_S;
    b.seed = static_cast<uint32_t>(second + 400);
    // The first's RMS then, as a peak.
    b.peakAmplitude = one.envelope[static_cast<size_t>(AFTER_S * 100)] * std::sqrt(2.0);
    Pluck two = MakePluck(b);
    std::vector<float> samples = one.samples;
    for (size_t i = 0; i < samples.size() && i < two.samples.size(); ++i)
      samples[i] += two.samples[i];
    m.notes = {{first, one.pluckS, one.AudibleUntilS(RING_DB), a.f0Hz},
               {second, two.pluckS, two.AudibleUntilS(RING_DB), b.f0Hz}};
    m.dontCare = {{two.pluckS, two.pluckS + CHANGE_S}};
    return samples;
  });
}

// A string plucked again and again while it rings, every `everyS`: the pick stops it for 2 ms
// and lets it go again, from another spot along it, as loud as the first pluck (a tremolo) or
// only as loud as it still rings (a player plucking again while tuning). The pitch holds; the
// phases start afresh, and the level rises little or not at all.
CorpusEntry PluckedAgain(int midi, double everyS, bool asLoud) {
  char path[64];
  std::snprintf(path, sizeof path, "gestures/plucked-again_%s_every_%.0fms%s.wav",
                FileNote(midi).c_str(), 1000 * everyS, asLoud ? "" : "_soft");
  const char* source = asLoud ? "gestures: tremolo" : "gestures: plucked again, soft";
  return Generated(path, source, midi, [=](Manifest& m) {
    constexpr double NOTE_S = 3.5;
    const size_t stop = CORPUS_RATE / 500;
    std::vector<float> samples(static_cast<size_t>((LEAD_S + NOTE_S) * CORPUS_RATE), 0.0f);
    double end = 0.0;
    int n = 0;
    for (double at = LEAD_S; at < LEAD_S + NOTE_S - 0.5; at += everyS, ++n) {
      size_t from = static_cast<size_t>(at * CORPUS_RATE);
      PluckRecipe recipe;
      recipe.f0Hz = MidiHz(midi);
      recipe.leadS = 0.0;
      recipe.noteS = LEAD_S + NOTE_S - at;
      recipe.seed = static_cast<uint32_t>(midi * 100 + n + 500);
      recipe.pluckPosition = 0.12 + 0.03 * (n % 4);
      if (n > 0 && !asLoud) {
        double sum = 0.0;
        for (size_t i = from - CORPUS_RATE / 100; i < from; ++i) sum += samples[i] * samples[i];
        recipe.peakAmplitude = std::sqrt(2.0 * sum / (CORPUS_RATE / 100));
      }
      Pluck pluck = MakePluck(recipe);
      for (size_t i = from; i < samples.size(); ++i)
        samples[i] *= i < from + stop ? 1.0f - float(i - from) / stop : 0.0f;
      for (size_t i = 0; i < pluck.samples.size() && from + i < samples.size(); ++i)
        samples[from + i] += pluck.samples[i];
      end = at + pluck.AudibleUntilS(RING_DB);
    }
    m.notes = {{midi, LEAD_S, end, MidiHz(midi)}};
    return samples;
  });
}

// Tones exactly as the tuner plays them, back to back from 0.5 s, then 0.5 s of silence.
std::vector<float> TunerTones(const std::vector<uint32_t>& hz, uint32_t toneMs, Manifest& m) {
  const size_t lead = CORPUS_RATE / 2;
  uint64_t frames = ToneFrames(toneMs);
  std::vector<float> samples(lead + hz.size() * frames + CORPUS_RATE / 2, 0.0f);
  for (size_t t = 0; t < hz.size(); ++t) {
    double start = (lead + t * frames) / double(CORPUS_RATE);
    double end = start + frames / double(CORPUS_RATE);
    // Above the listener's range (about 1500 Hz) no reading is right.
    int midi = hz[t] > 1500 ? -1 : NearestNoteOf(hz[t], DEFAULT_A4_HZ).midi;
    m.notes.push_back({midi, start, end, midi < 0 ? 0.0 : double(hz[t])});
    if (t > 0) m.dontCare.emplace_back(start, start + CHANGE_S);
    for (uint64_t i = 0; i < frames; ++i)
      samples[lead + t * frames + i] = ToneSample(hz[t], frames, i) / 32768.0f;
  }
  return samples;
}

}  // namespace

void AddGestures(std::vector<CorpusEntry>& out) {
  const int hammers[][2] = {{28, 2}, {40, 2}, {45, 1}, {50, 2}, {55, 2}, {59, 1}, {64, 2}};
  for (auto [midi, up] : hammers)
    out.push_back(PitchChange("hammer-on", "gestures: hammer-on", midi, up, 0.005));
  const int slides[][2] = {{33, 5}, {40, 5}, {45, 5}, {50, 7}, {55, -3}, {64, -5}};
  for (auto [midi, by] : slides)
    out.push_back(PitchChange("slide", "gestures: slide", midi, by, 0.1));
  const int pairs[][2] = {{28, 33}, {40, 45}, {45, 50}, {50, 55}, {55, 59}, {59, 64}};
  for (auto [first, second] : pairs) out.push_back(SecondString(first, second));
  for (int midi : {40, 45, 50, 55, 59, 64}) out.push_back(PluckedAgain(midi, 0.2, true));
  for (int midi : {33, 40, 45, 50, 55, 64}) out.push_back(PluckedAgain(midi, 0.7, false));
}

void AddTunerTones(std::vector<CorpusEntry>& out) {
  // The open strings, as the tuner's "s" plays them.
  const std::vector<uint32_t> strum = {82, 110, 147, 196, 247, 330};
  for (uint32_t ms : {1000u, 400u}) {
    std::string path = "tuner/strum_" + std::to_string(ms) + "ms.wav";
    out.push_back(Generated(path, "tuner tones: strum", 40,
                            [=](Manifest& m) { return TunerTones(strum, ms, m); }));
  }
  // Random tones as "R" plays them, up to the top of the listener's range, each within 40 cents
  // of a note so that the nearest note is not in doubt.
  std::mt19937 random(7);
  std::uniform_int_distribution<uint32_t> draw(37, 1500);
  std::vector<uint32_t> tones;
  while (tones.size() < 12) {
    uint32_t hz = draw(random);
    if (std::fabs(NearestNoteOf(hz, DEFAULT_A4_HZ).cents) <= 40) tones.push_back(hz);
  }
  for (uint32_t ms : {1000u, 400u}) {
    std::string path = "tuner/random_" + std::to_string(ms) + "ms.wav";
    int first = NearestNoteOf(tones.front(), DEFAULT_A4_HZ).midi;
    out.push_back(Generated(path, "tuner tones: random", first,
                            [=](Manifest& m) { return TunerTones(tones, ms, m); }));
  }
  // Above the range: a tuner's tone and plucks. No reading is right.
  for (uint32_t hz : {1760u, 2500u}) {
    std::string path = "above/tone_" + std::to_string(hz) + "hz.wav";
    out.push_back(Generated(path, "above the range", -1,
                            [=](Manifest& m) { return TunerTones({hz}, 1000, m); }));
  }
  for (double hz : {1865.0, 2093.0}) {
    char path[64];
    std::snprintf(path, sizeof path, "above/pluck_%.0fhz.wav", hz);
    out.push_back(Generated(path, "above the range", -1, [=](Manifest& m) {
      PluckRecipe recipe;
      recipe.f0Hz = hz;
      recipe.leadS = LEAD_S;
      recipe.noteS = 2.0;
      Pluck pluck = MakePluck(recipe);
      m.notes = {{-1, pluck.pluckS, pluck.AudibleUntilS(RING_DB), 0.0}};
      return pluck.samples;
    }));
  }
}
