// The corpus's files: what is in it, how each file is made, its manifest, and how readings are
// judged against it.
#include "corpus.h"

#include <kiss_fftr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <numbers>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "corpus_generated.h"
#include "notes.h"
#include "process.h"
#include "reading_lines.h"
#include "sound_file.h"

namespace fs = std::filesystem;

namespace {

constexpr double PI = std::numbers::pi;

const SoundFont SOUND_FONTS[] = {
    {"fluidr3", "FluidR3", "/usr/share/sounds/sf2/FluidR3_GM.sf2", "fluid-soundfont-gm"},
    {"fluidr3mono", "FluidR3Mono", "/usr/share/sounds/sf3/FluidR3Mono_GM.sf3",
     "fluidr3mono-gm-soundfont"},
    {"musescore", "MuseScore Lite", "/usr/share/sounds/sf3/MuseScore_General_Lite.sf3",
     "musescore-general-soundfont-small"},
    {"musescore-full", "MuseScore Full", "/usr/share/sounds/sf3/MuseScore_General_Full.sf3",
     "musescore-general-soundfont"},
    {"timgm6mb", "TimGM6mb", "/usr/share/sounds/sf2/TimGM6mb.sf2", "timgm6mb-soundfont"},
    {"csound", "csound GM bank", "/usr/share/sounds/sf2/sf_GMbank.sf2", "csound-soundfont"},
    // Not samples: an FM synthesizer's guitars and basses, whose partials need not be a string's.
    {"opl3", "OPL-3 FM", "/usr/share/sounds/sf2/OPL-3_FM_128M.sf2", "opl3-soundfont"},
    // Samples of their own, played by another sampler.
    {"freepats", "freepats", "/etc/timidity/freepats.cfg", "freepats and timidity", true},
};

struct Program {
  int number;
  const char* key;
  bool bass;
};
const Program PROGRAMS[] = {
    {24, "nylon", false},      {25, "steel", false},        {26, "jazz", false},
    {27, "clean", false},      {28, "muted", false},        {29, "overdriven", false},
    {30, "distortion", false}, {32, "acoustic-bass", true}, {33, "finger-bass", true},
    {34, "pick-bass", true},   {35, "fretless-bass", true}, {36, "slap-bass-1", true},
    {37, "slap-bass-2", true},
};

// Effects a player's sound meets on its way, made by sox: a compressor (a pedal's, or the automatic
// gain of a laptop's microphone, which lifts a note's tail out of the quiet), a room, an overdrive
// pedal, a slapback echo.
struct Effect {
  const char* key;
  const char* name;
  std::vector<std::string> sox;
};
const Effect EFFECTS[] = {
    {"compressor", "compressor", {"compand", "0.01,0.2", "-60,-60,-30,-10,0,-5"}},
    {"reverb", "room reverb", {"reverb", "60"}},
    {"overdrive", "overdrive", {"overdrive", "25"}},
    {"echo", "echo", {"echo", "0.8", "0.7", "60", "0.4"}},
};
// The soundfonts whose loud notes go through every effect.
const char* const EFFECT_FONTS[] = {"fluidr3", "musescore", "timgm6mb", "opl3", "freepats"};

// Open strings, then notes up the neck: frets 5, 7 and 12 of several strings and the 1st string's
// 17th and 19th frets for guitars, up to the G string's 12th fret for basses.
const int GUITAR_OPEN[] = {40, 45, 50, 55, 59, 64};
const int GUITAR_UP[] = {47, 52, 57, 60, 62, 66, 67, 69, 71, 76, 81, 83};
const int BASS_OPEN[] = {23, 28, 33, 38, 43};
const int BASS_UP[] = {30, 35, 40, 45, 48, 50, 55};
// Two strings struck together, a fifth or a fourth apart (a power chord, two strings compared
// by ear) and a third: each pair's notes lie on the series of a root under both.
const std::pair<int, int> GUITAR_PAIRS[] = {{40, 47}, {45, 52}, {50, 57}, {55, 62},
                                            {57, 64}, {59, 66}, {40, 45}, {45, 50},
                                            {50, 55}, {59, 64}, {64, 69}, {55, 59}};
const std::pair<int, int> BASS_PAIRS[] = {{38, 45}, {43, 50}, {23, 28},
                                          {28, 33}, {33, 38}, {38, 43}};
constexpr int LOUD_VELOCITY = 100;
constexpr int SOFT_VELOCITY = 45;

// Each note of a render gets a slot this long; it is held, then released, and the file is cut
// from the start of its slot. The slot's last half second is left out, where the release's tail
// may still sound.
constexpr double SLOT_S = 4.0;
constexpr double HELD_S = 2.5;
constexpr double FILE_S = 3.5;
// Files made by an older recipe (another version in their manifest) are made again.
constexpr int SAMPLED_VERSION = 2;
constexpr int GENERATED_VERSION = 5;

std::string SampledPath(const SoundFont& font, const Program& program, int midi, int velocity,
                        bool chorus, bool rollOff, uint32_t seed, const Effect* effect = nullptr) {
  std::string path = std::string(font.key) + "/" + program.key + "/" + FileNote(midi) + "_v" +
                     std::to_string(velocity);
  if (chorus) path += "_chorus";
  if (effect) path += std::string("_") + effect->key;
  if (rollOff) path += "_hp";
  if (seed != 1) path += "_d" + std::to_string(seed);
  return path + ".wav";
}

void AddSampled(std::vector<CorpusEntry>& out, const SoundFont& font, const Program& program,
                int midi, int velocity, bool chorus, bool rollOff, uint32_t seed,
                const std::string& twin = "", const Effect* effect = nullptr) {
  CorpusEntry e;
  e.font = &font;
  e.program = program.number;
  e.velocity = velocity;
  e.chorus = chorus;
  e.rollOff = rollOff;
  e.ditherSeed = seed;
  if (effect) e.effect = effect->sox;
  e.manifest.path = SampledPath(font, program, midi, velocity, chorus, rollOff, seed, effect);
  e.manifest.source = std::string(font.name) + (program.bass ? " basses" : " guitars") +
                      (chorus ? ", chorus" : "") + (rollOff ? ", roll-off" : "") +
                      (effect ? std::string(", ") + effect->name : "");
  e.manifest.midi = midi;
  e.manifest.twin = twin;
  out.push_back(e);
}

// Two strings together, as they are and through the roll-off.
void AddTwoStrings(std::vector<CorpusEntry>& out, const SoundFont& font, const Program& program,
                   int lower, int upper) {
  for (bool rollOff : {false, true}) {
    CorpusEntry e;
    e.font = &font;
    e.program = program.number;
    e.velocity = LOUD_VELOCITY;
    e.with = upper;
    e.rollOff = rollOff;
    e.manifest.path = std::string(font.key) + "/" + program.key + "/" + FileNote(lower) + "+" +
                      FileNote(upper) + "_v" + std::to_string(LOUD_VELOCITY) +
                      (rollOff ? "_hp" : "") + ".wav";
    e.manifest.source = std::string("two strings together: ") +
                        (program.bass ? "basses" : "guitars") + (rollOff ? ", roll-off" : "");
    e.manifest.midi = lower;
    e.manifest.together = true;
    out.push_back(e);
  }
}

// A note as it is, through the roll-off, and through the roll-off again with other dither.
void AddSampledNote(std::vector<CorpusEntry>& out, const SoundFont& font, const Program& program,
                    int midi, int velocity) {
  AddSampled(out, font, program, midi, velocity, false, false, 1);
  std::string twin = SampledPath(font, program, midi, velocity, false, true, 2);
  AddSampled(out, font, program, midi, velocity, false, true, 1, twin);
  AddSampled(out, font, program, midi, velocity, false, true, 2);
}

void AddSampledCorpus(std::vector<CorpusEntry>& out) {
  for (const SoundFont& font : SOUND_FONTS) {
    bool effects = std::any_of(std::begin(EFFECT_FONTS), std::end(EFFECT_FONTS),
                               [&](const char* key) { return font.key == std::string(key); });
    for (const Program& program : PROGRAMS) {
      std::span<const int> open = program.bass ? std::span<const int>(BASS_OPEN) : GUITAR_OPEN;
      std::span<const int> up = program.bass ? std::span<const int>(BASS_UP) : GUITAR_UP;
      for (int midi : open) AddSampledNote(out, font, program, midi, LOUD_VELOCITY);
      for (int midi : up) AddSampledNote(out, font, program, midi, LOUD_VELOCITY);
      for (int midi : open) AddSampledNote(out, font, program, midi, SOFT_VELOCITY);
      // Chorus doubles the note with detuned copies.
      for (int midi : open) AddSampled(out, font, program, midi, LOUD_VELOCITY, true, false, 1);
      for (const Effect& effect :
           effects ? std::span<const Effect>(EFFECTS) : std::span<const Effect>()) {
        for (int midi : open)
          AddSampled(out, font, program, midi, LOUD_VELOCITY, false, false, 1, "", &effect);
        for (int midi : up)
          AddSampled(out, font, program, midi, LOUD_VELOCITY, false, false, 1, "", &effect);
      }
    }
  }
  for (const SoundFont& font : SOUND_FONTS) {
    for (const Program& program : PROGRAMS) {
      for (auto [lower, upper] :
           program.bass ? std::span<const std::pair<int, int>>(BASS_PAIRS) : GUITAR_PAIRS)
        AddTwoStrings(out, font, program, lower, upper);
    }
  }
}

// --- Making the files ---------------------------------------------------------------------------

// A note of a render: program, MIDI note, velocity.
using SlotNote = std::tuple<int, int, int>;

// A MIDI file that plays the notes one after another, each at the start of its slot.
std::string NotesInSlotsMidi(const std::vector<SlotNote>& notes) {
  std::vector<MidiEvent> events;
  for (size_t i = 0; i < notes.size(); ++i) {
    auto [program, midi, velocity] = notes[i];
    double start = i * SLOT_S;
    char note = static_cast<char>(midi);
    events.push_back({start, std::string("\xc0", 1) + static_cast<char>(program)});
    events.push_back({start, std::string("\x90", 1) + note + static_cast<char>(velocity)});
    events.push_back({start + HELD_S, std::string("\x80", 1) + note + '\x40'});
    // All sound off: no tail reaches the next slot.
    events.push_back({start + SLOT_S, std::string("\xb0\x78\x00", 3)});
  }
  return MidiFile(events, notes.size() * SLOT_S);
}

struct Biquad {
  double b0, b1, b2, a1, a2;
};

// The RBJ cookbook's high-pass, as sox makes it.
Biquad HighPass(double hz, double q, double rate) {
  double w = 2 * PI * hz / rate;
  double alpha = std::sin(w) / (2 * q);
  double c = std::cos(w);
  double a0 = 1 + alpha;
  return {(1 + c) / 2 / a0, -(1 + c) / a0, (1 + c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0};
}

void Filter(std::vector<double>& x, const Biquad& f) {
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (double& v : x) {
    double y = f.b0 * v + f.b1 * x1 + f.b2 * x2 - f.a1 * y1 - f.a2 * y2;
    x2 = x1;
    x1 = v;
    y2 = y1;
    y1 = y;
    v = y;
  }
}

// Triangular dither of one 16-bit step, from its own seed.
std::vector<float> Dither(const std::vector<float>& samples, uint32_t seed) {
  std::mt19937 random(seed * 2654435761u + 12345u);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<float> out(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    out[i] = static_cast<float>(samples[i] + (uniform(random) - uniform(random)) / 32767.0);
  }
  return out;
}

std::string Format(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

int Version(const CorpusEntry& e) { return e.font ? SAMPLED_VERSION : GENERATED_VERSION; }

// Written under a name of this process first and then renamed, so that an interrupted run leaves
// no half file and two runs making the same file do not mix their writes.
std::string PartName(const fs::path& path) {
  return path.string() + "." + std::to_string(getpid()) + ".part";
}

void WriteManifest(const fs::path& dir, const Manifest& m, int version) {
  fs::path path = dir / (m.path + ".txt");
  std::ofstream out(PartName(path));
  out << "# guitar-listen corpus manifest; times in seconds from the file's first sample\n";
  out << "# note: MIDI, name, sounds from, to, true Hz where known exactly (else 0)\n";
  out << "version " << version << "\n";
  out << "file " << m.path << "\n";
  out << "source " << m.source << "\n";
  out << "midi " << m.midi << " " << NoteNameOf(m.midi) << "\n";
  for (const ExpectedNote& n : m.notes) {
    out << "note " << n.midi << " " << NoteNameOf(n.midi) << " " << Format(n.fromS) << " "
        << Format(n.toS) << " " << std::to_string(n.hz) << "\n";
  }
  for (auto [from, to] : m.dontCare)
    out << "dontcare " << Format(from) << " " << Format(to) << "\n";
  if (!m.twin.empty()) out << "twin " << m.twin << "\n";
  if (m.together) out << "together\n";
  if (m.glide) {
    char text[160];
    std::snprintf(text, sizeof text, "glide %.6f %.6f %.6f %.6f %.6f\n", m.glide->f0Hz,
                  m.glide->pluckS, m.glide->startS, m.glide->lengthS, m.glide->cents);
    out << "# glide: f0 Hz, pluck in the file, turning starts after it, lasts, cents\n" << text;
  }
  if (m.vibrato) {
    char text[160];
    std::snprintf(text, sizeof text, "vibrato %.6f %.6f %.6f %.6f %.6f\n", m.vibrato->f0Hz,
                  m.vibrato->pluckS, m.vibrato->startS, m.vibrato->cents, m.vibrato->rateHz);
    out << "# vibrato: f0 Hz, pluck in the file, swings start after it, +-cents, swings a second\n"
        << text;
  }
  if (m.strum) {
    const Strum& s = *m.strum;
    out << "# strum: tuning, first string struck\n";
    out << "strum " << s.tuning << " " << Format(s.startS) << "\n";
    out << "# string: MIDI, name, ringing or muted, true cents from the note and Hz (of the "
           "sounding\n"
        << "# fundamental), inharmonicity B, struck at, rings until\n";
    for (const StrumString& g : s.strings) {
      char text[200];
      std::snprintf(text, sizeof text, "string %d %s %s %.4f %.6f %.3g %.4f %.3f\n", g.midi,
                    NoteNameOf(g.midi).c_str(), g.ringing ? "ringing" : "muted", g.cents, g.hz,
                    g.inharmonicity, g.startS, g.untilS);
      out << text;
    }
    out << "# track: a string (lowest 0) and its pitch alone, seconds and cents, moment by "
           "moment\n";
    for (size_t i = 0; i < s.strings.size(); ++i) {
      if (s.strings[i].track.empty()) continue;
      out << "track " << i;
      for (auto [t, c] : s.strings[i].track) out << " " << Format(t) << " " << Format(c);
      out << "\n";
    }
    if (!s.original.empty()) {
      out << "# shifted: the file it copies, and by how many cents\n";
      out << "shifted " << s.original << " " << Format(s.shiftCents) << "\n";
    }
  }
  out.close();
  fs::rename(PartName(path), path);
}

// The note through a sox effect, as long as it was and at the same peak.
std::vector<float> ThroughEffect(const fs::path& path, const std::vector<std::string>& effect,
                                 const std::vector<float>& samples, std::string* error) {
  std::string in = PartName(path) + ".dry.wav", out = PartName(path) + ".wet.wav";
  std::string written = WriteSoundFile(in, samples, CORPUS_RATE);
  std::vector<std::string> command = {"sox", "-V1", in, "-b", "32", "-e", "floating-point", out};
  command.insert(command.end(), effect.begin(), effect.end());
  RunResult sox = RunProgram(command, "");
  std::vector<float> wet = ReadMono(out);
  fs::remove(in);
  fs::remove(out);
  if (!written.empty() || sox.status != 0 || wet.empty()) {
    *error = "sox could not make " + path.string() + ": " + written + sox.err;
    return {};
  }
  wet.resize(samples.size(), 0.0f);
  float dryPeak = 0.0f, wetPeak = 0.0f;
  for (float v : samples) dryPeak = std::max(dryPeak, std::fabs(v));
  for (float v : wet) wetPeak = std::max(wetPeak, std::fabs(v));
  if (wetPeak > 0.0f) {
    for (float& v : wet) v *= dryPeak / wetPeak;
  }
  return wet;
}

// Effect, roll-off, dither, file and manifest: the last steps of every file.
bool Finish(const fs::path& dir, const CorpusEntry& e, const Manifest& m,
            const std::vector<float>& samples, std::string* error) {
  fs::path path = dir / m.path;
  fs::create_directories(path.parent_path());
  std::vector<float> heard = samples;
  if (!e.effect.empty()) {
    heard = ThroughEffect(path, e.effect, samples, error);
    if (heard.empty()) return false;
  }
  // A laptop's microphone hears the guitar from afar: 20 dB quieter, so that the dither weighs
  // as it does in such a recording.
  if (e.rollOff) {
    for (float& v : heard) v *= 0.1f;
    heard = MicrophoneRollOff(heard);
  }
  std::string partial = PartName(path);
  if (!WriteSoundFile(partial, ToPcm16(Dither(heard, e.ditherSeed)), CORPUS_RATE).empty()) {
    *error = "cannot write " + path.string();
    return false;
  }
  fs::rename(partial, path);
  // The manifest last: a file counts as made once its manifest is there.
  WriteManifest(dir, m, Version(e));
  return true;
}

// Ringing: from the first 10 ms window within RING_DB of the peak to the first one after the peak
// that falls under it, or to the release. The peak is the note's, before the release: a muted
// guitar's release noise, two strings' at once, may stand louder than their attack.
void FillRing(Manifest& m, const std::vector<float>& note, double releaseS) {
  size_t window = CORPUS_RATE / 100;
  std::vector<double> rms;
  for (size_t start = 0; start + window <= note.size(); start += window) {
    double sum = 0;
    for (size_t i = start; i < start + window; ++i) sum += double(note[i]) * note[i];
    rms.push_back(std::sqrt(sum / window));
  }
  size_t released = std::min(rms.size(), static_cast<size_t>(releaseS * 100));
  size_t top = std::max_element(rms.begin(), rms.begin() + released) - rms.begin();
  double limit = rms[top] * std::pow(10.0, -RING_DB / 20);
  size_t first = 0;
  while (first < top && rms[first] < limit) ++first;
  size_t last = top;
  while (last < rms.size() && rms[last] >= limit) ++last;
  m.notes = {{m.midi, first / 100.0, std::min(last / 100.0, releaseS)}};
}

bool RenderSampled(const fs::path& dir, const SoundFont& font, bool chorus,
                   const std::vector<const CorpusEntry*>& entries, std::string* error) {
  // One render holds each note (program, note, velocity) once, however many files it makes.
  std::vector<SlotNote> notes;
  std::map<SlotNote, size_t> slot;
  for (const CorpusEntry* e : entries) {
    for (int midi : {e->manifest.midi, e->with}) {
      SlotNote key{e->program, midi, e->velocity};
      if (midi >= 0 && slot.emplace(key, notes.size()).second) notes.push_back(key);
    }
  }
  fs::path work = dir / "renders";
  fs::create_directories(work);
  std::string stem =
      (work / (std::string(font.key) + (chorus ? "_chorus" : "") + "_" + std::to_string(getpid())))
          .string();
  std::ofstream(stem + ".mid", std::ios::binary) << NotesInSlotsMidi(notes);
  bool rendered = RenderMidi(font, chorus, stem + ".mid", stem + ".wav", 20, error);
  std::vector<float> all = ReadMono(stem + ".wav");
  fs::remove(stem + ".mid");
  fs::remove(stem + ".wav");
  if (!rendered) return false;
  if (all.empty()) {
    *error = std::string("empty render of ") + font.path;
    return false;
  }
  size_t slotFrames = static_cast<size_t>(SLOT_S * CORPUS_RATE);
  size_t fileFrames = static_cast<size_t>(FILE_S * CORPUS_RATE);
  // A note cut from its slot, peaking at `target`; empty where it is silent.
  auto cut = [&](const CorpusEntry& e, int midi, float target) {
    size_t i = slot[SlotNote{e.program, midi, e.velocity}];
    std::vector<float> note(fileFrames, 0.0f);
    for (size_t n = 0; n < fileFrames && i * slotFrames + n < all.size(); ++n)
      note[n] = all[i * slotFrames + n];
    float peak = 0.0f;
    for (float v : note) peak = std::max(peak, std::fabs(v));
    if (peak <= 0.0f) return std::vector<float>();
    for (float& v : note) v *= target / peak;
    return note;
  };
  for (const CorpusEntry* e : entries) {
    // Each note at a set level: the loud velocity peaks at -6 dBFS, the soft one 12 dB lower.
    float target = e->velocity >= LOUD_VELOCITY ? 0.5f : 0.125f;
    std::vector<float> note = cut(*e, e->manifest.midi, target);
    // Two strings struck as hard, each as loud as it would be alone, and the two at that level.
    if (e->with >= 0 && !note.empty()) {
      std::vector<float> other = cut(*e, e->with, target);
      if (other.empty()) note.clear();
      for (size_t n = 0; n < note.size(); ++n) note[n] += other[n];
      float peak = 0.0f;
      for (float v : note) peak = std::max(peak, std::fabs(v));
      for (float& v : note) v *= target / peak;
    }
    if (note.empty()) {
      *error = "silent render: " + e->manifest.path;
      return false;
    }
    Manifest m = e->manifest;
    FillRing(m, note, HELD_S);
    if (e->with >= 0) m.notes.push_back({e->with, m.notes[0].fromS, m.notes[0].toS});
    if (!Finish(dir, *e, m, note, error)) return false;
  }
  return true;
}

}  // namespace

std::span<const SoundFont> SoundFonts() { return SOUND_FONTS; }

bool RenderMidi(const SoundFont& font, bool chorus, const std::string& midiPath,
                const std::string& wavPath, int timeoutMinutes, std::string* error) {
  auto timeout = std::chrono::minutes(timeoutMinutes);
  RunResult render;
  if (font.patches) {
    // timidity drops the silence before the first note unless told not to: a strum's lead-in
    // would go.
    render = RunProgram({"timidity", "-c", font.path, "-Ow", "--output-24bit", "--output-mono",
                         "--preserve-silence", "-s", "48000", "-EFreverb=d",
                         chorus ? "-EFchorus=n" : "-EFchorus=d", "-o", wavPath, midiPath},
                        "", timeout);
  } else {
    render = RunProgram({"fluidsynth", "-ni", "-C", chorus ? "1" : "0", "-R", "0", "-r", "48000",
                         "-O", "float", "-T", "wav", "-F", wavPath, font.path, midiPath},
                        "", timeout);
  }
  if (render.status == 0) return true;
  *error = std::string(font.patches ? "timidity" : "fluidsynth") + " could not render " + midiPath +
           " with " + font.path + ": " + render.err;
  return false;
}

std::string FileNote(int midi) {
  std::string name = NoteName(midi);
  std::replace(name.begin(), name.end(), '#', 's');
  return name;
}

double Glide::TrueHzAt(double fileS) const {
  double moved = std::clamp((fileS - pluckS - startS) / lengthS, 0.0, 1.0);
  return f0Hz * std::exp2(cents * moved / 1200.0);
}

double Vibrato::TrueHzAt(double fileS) const {
  double t = fileS - pluckS - startS;
  return f0Hz * std::exp2(t > 0.0 ? cents * std::sin(2 * PI * rateHz * t) / 1200.0 : 0.0);
}

std::string NoteNameOf(int midi) { return midi < 0 ? "-" : NoteName(midi); }

std::string MidiFile(const std::vector<MidiEvent>& events, double endS) {
  auto varlen = [](uint32_t value) {
    std::string bytes(1, static_cast<char>(value & 0x7f));
    while (value >>= 7) bytes.insert(bytes.begin(), static_cast<char>(0x80 | (value & 0x7f)));
    return bytes;
  };
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  auto ticks = [](double seconds) { return static_cast<uint32_t>(std::lround(seconds * 960)); };
  std::string track;
  uint32_t now = 0;
  for (const MidiEvent& e : events) {
    uint32_t at = std::max(now, ticks(e.seconds));
    track += varlen(at - now) + e.bytes;
    now = at;
  }
  track += varlen(std::max(now, ticks(endS)) - now) + std::string("\xff\x2f\x00", 3);
  return std::string("MThd") + be32(6) + std::string("\x00\x00\x00\x01\x01\xe0", 6) + "MTrk" +
         be32(static_cast<uint32_t>(track.size())) + track;
}

std::vector<float> MicrophoneRollOff(const std::vector<float>& samples) {
  std::vector<double> x(samples.begin(), samples.end());
  Filter(x, HighPass(150.0, 0.5412, CORPUS_RATE));
  Filter(x, HighPass(150.0, 1.3066, CORPUS_RATE));
  return std::vector<float>(x.begin(), x.end());
}

std::vector<CorpusEntry> FullCorpus() {
  std::vector<CorpusEntry> out;
  AddSampledCorpus(out);
  AddSynthesized(out);
  AddTurned(out);
  AddVibrato(out);
  AddGestures(out);
  AddTunerTones(out);
  return out;
}

std::vector<CorpusEntry> CorpusSlice() {
  // Every soundfont and family, low and high notes, soft and chorused ones, the roll-off with its
  // dither twin, every effect, and the notes the listener was seen to get wrong; two strings a
  // fifth and a fourth apart, plain and through the roll-off, muted among them; a few of each
  // generated kind.
  const std::set<std::string> chosen = {
      "fluidr3/nylon/A4_v100.wav",
      "fluidr3/nylon/A2_v100_hp.wav",
      "fluidr3/nylon/D3_v100_hp.wav",
      "musescore/nylon/A2_v45_hp.wav",
      "musescore/nylon/E2_v100.wav",
      "fluidr3/steel/E4_v100.wav",
      "fluidr3/steel/B3_v100.wav",
      "fluidr3/jazz/E2_v100.wav",
      "fluidr3/overdriven/B2_v100.wav",
      "fluidr3/distortion/E5_v100.wav",
      "fluidr3/acoustic-bass/E1_v100.wav",
      "fluidr3/acoustic-bass/G2_v100.wav",
      "fluidr3/acoustic-bass/D2_v45_hp.wav",
      "fluidr3/finger-bass/D2_v100.wav",
      "fluidr3mono/clean/B5_v100.wav",
      "fluidr3mono/pick-bass/B0_v100.wav",
      "fluidr3/pick-bass/A2_v100_hp.wav",
      "musescore/pick-bass/E1_v100_hp.wav",
      "musescore/pick-bass/B0_v100_hp.wav",
      "fluidr3/slap-bass-1/E1_v100.wav",
      "fluidr3/slap-bass-1/E1_v100_hp.wav",
      "musescore/muted/G3_v100.wav",
      "musescore/fretless-bass/A1_v100_hp.wav",
      "musescore/slap-bass-1/D2_v100.wav",
      "timgm6mb/nylon/E4_v45.wav",
      "timgm6mb/steel/D3_v100_hp.wav",
      "timgm6mb/clean/A2_v100_chorus.wav",
      "timgm6mb/finger-bass/B0_v100.wav",
      "timgm6mb/fretless-bass/B0_v100_hp.wav",
      "timgm6mb/slap-bass-2/G2_v100.wav",
      "csound/overdriven/E2_v100.wav",
      "csound/distortion/A2_v100_hp.wav",
      "csound/acoustic-bass/E1_v45.wav",
      "csound/pick-bass/C3_v100_hp.wav",
      "opl3/nylon/A2_v100.wav",
      "opl3/nylon/G3_v100.wav",
      "opl3/nylon/A5_v100_hp.wav",
      "opl3/clean/E2_v100_hp.wav",
      "opl3/fretless-bass/A2_v100_hp.wav",
      "opl3/fretless-bass/D3_v100.wav",
      "opl3/nylon/G4_v100_compressor.wav",
      "opl3/pick-bass/B0_v100_overdrive.wav",
      "fluidr3/finger-bass/Fs1_v100_reverb.wav",
      "musescore/muted/Fs4_v100_reverb.wav",
      "fluidr3/steel/G3_v100_echo.wav",
      "fluidr3/slap-bass-2/G2_v100_reverb.wav",
      "opl3/finger-bass/E1_v100_overdrive.wav",
      "opl3/fretless-bass/G3_v100_hp.wav",
      "timgm6mb/acoustic-bass/Fs1_v100_reverb.wav",
      "opl3/nylon/A5_v100_echo.wav",
      "musescore/slap-bass-1/A2_v100_overdrive.wav",
      "opl3/nylon/A2_v100_reverb.wav",
      "fluidr3/overdriven/E4_v100_overdrive.wav",
      "timgm6mb/slap-bass-2/E1_v100_echo.wav",
      "fluidr3/nylon/A2+E3_v100.wav",
      "fluidr3/jazz/E2+B2_v100_hp.wav",
      "fluidr3/nylon/E4+A4_v100_hp.wav",
      "timgm6mb/steel/A2+D3_v100.wav",
      "fluidr3/finger-bass/D2+A2_v100.wav",
      "csound/pick-bass/G2+D3_v100_hp.wav",
      "fluidr3/muted/A2+E3_v100.wav",
      "freepats/jazz/G3+D4_v100.wav",
      "csound/steel/B3+E4_v100_hp.wav",
      "freepats/nylon/B3+Fs4_v100.wav",
      "synth/fundamental-30db/B0.wav",
      "synth/fundamental-20db/E1.wav",
      "synth/missing-fundamental/A2.wav",
      "synth/odd-only/E5.wav",
      "synth/strong-3rd/E4.wav",
      "synth/odd-fading/E2.wav",
      "synth/odd-fading/G3.wav",
      "synth/odd-fading-beating/D2.wav",
      "synth/third-missing/E4.wav",
      "synth/third-missing/E5.wav",
      "turned/B0_+10c_0.3s.wav",
      "turned/D3_-25c_1.0s.wav",
      "turned/A2_+40c_2.0s.wav",
      "turned/E4_+40c_2.0s.wav",
      "vibrato/G3_10c_5.5Hz.wav",
      "vibrato/D3_25c_2.5Hz.wav",
      "vibrato/A1_10c_5.5Hz.wav",
      "gestures/hammer-on_A2_to_As2.wav",
      "gestures/slide_E2_to_A2.wav",
      "gestures/second-string_G3_then_B3.wav",
      "gestures/second-string_D3_then_G3.wav",
      "gestures/plucked-again_D3_every_200ms.wav",
      "gestures/plucked-again_B3_every_200ms.wav",
      "gestures/plucked-again_A2_every_700ms_soft.wav",
      "tuner/strum_1000ms.wav",
      "tuner/strum_400ms.wav",
      "tuner/random_1000ms.wav",
      "above/tone_1760hz.wav",
      "above/pluck_1865hz.wav",
      "above/pluck_2093hz.wav",
  };
  std::vector<CorpusEntry> all = FullCorpus(), out;
  std::set<std::string> twins, found;
  for (const CorpusEntry& e : all) {
    if (chosen.count(e.manifest.path)) {
      out.push_back(e);
      found.insert(e.manifest.path);
      if (!e.manifest.twin.empty()) twins.insert(e.manifest.twin);
    }
  }
  for (const std::string& path : chosen) {
    if (!found.count(path)) throw std::logic_error("the corpus has no " + path);
  }
  for (const CorpusEntry& e : all) {
    if (twins.count(e.manifest.path)) out.push_back(e);
  }
  return out;
}

std::vector<CorpusEntry> StrumCorpus() {
  std::vector<CorpusEntry> out;
  AddStrums(out, 10);
  AddSampledStrums(out);
  AddKarplusStrongStrums(out);
  AddStrumGestures(out);
  // Single notes: every synthesized timbre, and FluidR3's open strings, loud and soft and
  // through the effects, whose partials fall on other strings of the tuning (E2's 3rd and 4th on
  // B3 and E4), muted ones among them (a knock, and the body's resonances); and FluidR3's two
  // strings together, each pair's lower an open string.
  std::vector<CorpusEntry> all = FullCorpus();
  std::set<int> open = {23, 28, 33, 38, 40, 43, 45, 50, 55, 59, 64};
  for (const CorpusEntry& e : all) {
    const std::string& path = e.manifest.path;
    bool sampled =
        path.rfind("fluidr3/", 0) == 0 && !e.chorus && !e.rollOff && open.count(e.manifest.midi);
    if (path.rfind("synth/", 0) == 0 || sampled) out.push_back(e);
  }
  return out;
}

std::vector<CorpusEntry> StrumSlice() {
  // Two strums of each tuning (one up), a few in noise, FluidR3's steel strum with its copy
  // shifted by sox, its clean strum (a D3 whose weak fundamental hides under the E2's 2nd
  // partial) and its steel drop-d strum (a D3 that has no partial of its own), MuseScore's pick
  // bass strum, TimGM6mb's clean dadgad strum (a muted D4), an open-g strum whose D3 has partials
  // of its own only from the 7th up, two of sox's Karplus-Strong strums (bright, harmonic
  // strings), a string plucked after a strum has died
  // and three while it fades (two of them plucked about as loud as they rang, their partials
  // rising 6 dB or less), two strums nearly in tune (upper strings on the lower ones' series),
  // and single open strings (a muted one among them, and an overdriven D3 whose attack holds a
  // stray peak near A2).
  const std::set<std::string> chosen = {
      "strum/synth/standard_01_down.wav",
      "strum/synth/standard_03_up.wav",
      "strum/synth/drop-d_02_down.wav",
      "strum/synth/drop-d_03_up.wav",
      "strum/synth/dadgad_01_down.wav",
      "strum/synth/dadgad_03_up.wav",
      "strum/synth/open-g_02_down.wav",
      "strum/synth/open-g_06_up.wav",
      "strum/synth/open-g_10_down.wav",
      "strum/synth/seven-string_01_down.wav",
      "strum/synth/seven-string_03_up.wav",
      "strum/synth/bass_01_down.wav",
      "strum/synth/bass_03_up.wav",
      "strum/near/standard_01_down.wav",
      "strum/near/open-g_01_down.wav",
      "strum/noise/standard_02_down.wav",
      "strum/noise/seven-string_02_down.wav",
      "strum/noise/bass_02_down.wav",
      "strum/sampled/fluidr3_steel_standard.wav",
      "strum/sampled/fluidr3_clean_standard.wav",
      "strum/sampled/fluidr3_steel_drop-d.wav",
      "strum/sampled/musescore_pick-bass_bass.wav",
      "strum/sampled/timgm6mb_clean_dadgad.wav",
      "strum/sampled/csound_clean_open-g.wav",
      "strum/karplus-strong/standard_02_up.wav",
      "strum/karplus-strong/bass_01_down.wav",
      "strum/gestures/seven-string_14_down_then_D3_fading_soft.wav",
      "strum/gestures/bass_15_up_then_G2_fading_soft.wav",
      "synth/fundamental-0db/E2.wav",
      "synth/weak-upper/A2.wav",
      "fluidr3/steel/E2_v100.wav",
      "fluidr3/nylon/A2_v45.wav",
      "fluidr3/finger-bass/E1_v100.wav",
      "fluidr3/muted/E4_v100.wav",
      "fluidr3/overdriven/D3_v100.wav",
  };
  std::vector<CorpusEntry> all = StrumCorpus(), out;
  std::set<std::string> found;
  for (const CorpusEntry& e : all) {
    const std::string& path = e.manifest.path;
    // A sampled strum's shifted copy comes with it; the plucks after a strum are named by the
    // string plucked.
    bool copy = path.rfind("strum/sampled/fluidr3_steel_standard_shifted", 0) == 0;
    bool gesture = path.rfind("strum/gestures/standard_0", 0) == 0;
    if (chosen.count(path) || copy || gesture) {
      out.push_back(e);
      found.insert(path);
    }
  }
  for (const std::string& path : chosen) {
    if (!found.count(path)) throw std::logic_error("the strum corpus has no " + path);
  }
  return out;
}

std::string TuningOf(const Manifest& m) {
  if (m.strum) return m.strum->tuning;
  return m.source.find("bass") != std::string::npos ? "bass" : "standard";
}

bool RenderCorpus(const fs::path& dir, const std::vector<CorpusEntry>& entries, int jobs,
                  std::string* error) {
  // The work: a render per soundfont and chorus setting that has missing files, and each
  // missing generated file on its own.
  std::map<std::pair<const SoundFont*, bool>, std::vector<const CorpusEntry*>> renders;
  std::vector<const CorpusEntry*> generated;
  std::set<std::string> seen;
  for (const CorpusEntry& e : entries) {
    if (!seen.insert(e.manifest.path).second) continue;
    std::optional<Manifest> made = LoadManifest(dir, e.manifest.path);
    if (made && made->version == Version(e) && fs::exists(dir / e.manifest.path)) continue;
    if (e.font) {
      if (!fs::exists(e.font->path)) {
        *error = std::string(e.font->path) + " is missing (package " + e.font->package +
                 "; scripts/install-deps --bench installs it)";
        return false;
      }
      renders[{e.font, e.chorus}].push_back(&e);
    } else {
      generated.push_back(&e);
    }
  }
  std::vector<std::function<bool(std::string*)>> tasks;
  for (auto& render : renders) {
    tasks.push_back([&dir, &render](std::string* message) {
      return RenderSampled(dir, *render.first.first, render.first.second, render.second, message);
    });
  }
  for (const CorpusEntry* e : generated) {
    tasks.push_back([&dir, e](std::string* message) {
      Manifest m = e->manifest;
      std::vector<float> samples;
      try {
        samples = e->make(m);
      } catch (const std::exception& failure) {
        *message = failure.what();
        return false;
      }
      return Finish(dir, *e, m, samples, message);
    });
  }
  if (tasks.empty()) return true;
  std::fprintf(stderr, "corpus: making %zu renders and %zu generated files in %s\n", renders.size(),
               generated.size(), dir.c_str());
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  std::mutex lock;
  auto worker = [&] {
    for (size_t i; ok && (i = next++) < tasks.size();) {
      std::string message;
      if (!tasks[i](&message)) {
        std::lock_guard<std::mutex> guard(lock);
        ok = false;
        *error = message;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int j = 0; j < std::max(1, jobs); ++j) threads.emplace_back(worker);
  for (std::thread& t : threads) t.join();
  return ok;
}

std::optional<Manifest> LoadManifest(const fs::path& dir, const std::string& path) {
  std::ifstream in(dir / (path + ".txt"));
  if (!in) return std::nullopt;
  Manifest m;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, name;
    words >> key;
    if (key == "version") {
      words >> m.version;
    } else if (key == "file") {
      words >> m.path;
    } else if (key == "source") {
      std::getline(words >> std::ws, m.source);
    } else if (key == "midi") {
      words >> m.midi;
    } else if (key == "note") {
      ExpectedNote n{};
      words >> n.midi >> name >> n.fromS >> n.toS;
      if (!(words >> n.hz)) n.hz = 0.0;
      m.notes.push_back(n);
    } else if (key == "dontcare") {
      double from = 0, to = 0;
      words >> from >> to;
      m.dontCare.emplace_back(from, to);
    } else if (key == "twin") {
      words >> m.twin;
    } else if (key == "together") {
      m.together = true;
    } else if (key == "glide") {
      Glide g;
      words >> g.f0Hz >> g.pluckS >> g.startS >> g.lengthS >> g.cents;
      m.glide = g;
    } else if (key == "vibrato") {
      Vibrato v;
      words >> v.f0Hz >> v.pluckS >> v.startS >> v.cents >> v.rateHz;
      m.vibrato = v;
    } else if (key == "strum") {
      m.strum.emplace();
      words >> m.strum->tuning >> m.strum->startS;
    } else if (key == "string" && m.strum) {
      StrumString g;
      std::string state;
      words >> g.midi >> name >> state >> g.cents >> g.hz >> g.inharmonicity >> g.startS >>
          g.untilS;
      g.ringing = state == "ringing";
      m.strum->strings.push_back(g);
    } else if (key == "track" && m.strum) {
      size_t i = 0;
      double t, c;
      if (words >> i && i < m.strum->strings.size()) {
        while (words >> t >> c) m.strum->strings[i].track.emplace_back(t, c);
      }
    } else if (key == "shifted" && m.strum) {
      words >> m.strum->original >> m.strum->shiftCents;
    }
  }
  return m;
}

// --- Judging ------------------------------------------------------------------------------------

Judgement Judge(const Manifest& m, const std::vector<TimedPitch>& readings) {
  Judgement j;
  // Wrong readings are reported as stretches: the same note read where the same note sounds.
  struct Stretch {
    int expected, read;
    double from, to;
    int count;
  };
  std::vector<Stretch> stretches;
  for (const TimedPitch& r : readings) {
    ++j.readings;
    int midi = NearestNoteOf(r.hz, DEFAULT_A4_HZ).midi;
    ++j.readNotes[midi];
    bool careless = std::any_of(m.dontCare.begin(), m.dontCare.end(), [&](auto span) {
      return r.seconds >= span.first && r.seconds <= span.second;
    });
    if (careless) continue;
    bool allowed = false, sounding = false;
    int expected = -1;
    for (const ExpectedNote& n : m.notes) {
      if (r.seconds >= n.fromS && r.seconds <= n.toS) {
        sounding = true;
        if (n.midi == midi) allowed = true;
        if (expected < 0 || n.midi == midi) expected = n.midi;
      }
    }
    if (!sounding) {
      // After the notes, the last to end may still die away.
      const ExpectedNote* last = nullptr;
      for (const ExpectedNote& n : m.notes)
        if (n.toS < r.seconds && (!last || n.toS > last->toS)) last = &n;
      if (last) {
        expected = last->midi;
        allowed = last->midi == midi && midi >= 0;
        // ...and two strings struck together die away together.
        for (const ExpectedNote& n : m.notes)
          if (m.together && n.toS == last->toS && n.midi == midi) allowed = true;
      }
    }
    if (allowed) continue;
    ++j.wrong;
    if (!stretches.empty() && stretches.back().expected == expected &&
        stretches.back().read == midi && r.seconds - stretches.back().to < 0.11) {
      stretches.back().to = r.seconds;
      ++stretches.back().count;
    } else {
      stretches.push_back({expected, midi, r.seconds, r.seconds, 1});
    }
  }
  for (const Stretch& s : stretches) {
    char text[160];
    std::snprintf(text, sizeof text, "read %s x%d where %s sounds (%.2f to %.2f s)",
                  NoteName(s.read).c_str(), s.count,
                  s.expected < 0 ? "no note in range" : NoteName(s.expected).c_str(), s.from, s.to);
    j.faults.push_back(text);
  }
  for (const ExpectedNote& n : m.notes) {
    double length = n.toS - n.fromS;
    if (n.midi < 0 || length < 0.25) continue;
    // Two strings together are one thing heard: their readings count between them.
    if (m.together && &n != &m.notes.front()) continue;
    ++j.notes;
    int itself = 0;
    for (const TimedPitch& r : readings) {
      int midi = NearestNoteOf(r.hz, DEFAULT_A4_HZ).midi;
      bool named = m.together ? std::any_of(m.notes.begin(), m.notes.end(),
                                            [&](const ExpectedNote& o) { return o.midi == midi; })
                              : midi == n.midi;
      if (r.seconds >= n.fromS && r.seconds <= n.toS && named) ++itself;
    }
    int needed = length >= 0.5 ? 10 : 1;
    if (itself < needed) {
      ++j.unread;
      char text[160];
      std::snprintf(text, sizeof text, "unread: %s sounds %.2f to %.2f s, read %d times as itself",
                    NoteName(n.midi).c_str(), n.fromS, n.toS, itself);
      j.faults.push_back(text);
    }
  }
  for (const ExpectedNote& n : m.notes) {
    if (n.hz <= 0) continue;
    for (const TimedPitch& r : readings) {
      bool careless = std::any_of(m.dontCare.begin(), m.dontCare.end(), [&](auto span) {
        return r.seconds >= span.first && r.seconds <= span.second;
      });
      if (careless || r.seconds < n.fromS + 0.15 || r.seconds > n.toS ||
          NearestNoteOf(r.hz, DEFAULT_A4_HZ).midi != n.midi)
        continue;
      j.errors.push_back(std::fabs(1200 * std::log2(r.hz / n.hz)));
    }
  }
  if (m.glide) {
    const Glide& g = *m.glide;
    double ringEnd = m.notes.empty() ? 1e9 : m.notes.front().toS;
    double stopS = g.pluckS + g.startS + g.lengthS;
    j.settleMs = 0;
    for (const TimedPitch& r : readings) {
      if (r.seconds < g.pluckS + 0.15 || r.seconds > ringEnd) continue;
      double error = std::fabs(1200 * std::log2(r.hz / g.TrueHzAt(r.seconds)));
      if (r.seconds > stopS && error > 0.2)
        j.settleMs = std::max(j.settleMs, 1000 * (r.seconds - stopS));
      if (r.seconds > g.pluckS + g.startS && r.seconds <= stopS) {
        j.moving.push_back(error);
      } else if (r.seconds > stopS && r.seconds <= stopS + 0.2) {
        j.afterStop.push_back(error);
        if (r.seconds > stopS + 0.1) j.settled.push_back(error);
      } else {
        j.still.push_back(error);
      }
    }
  }
  if (m.vibrato) {
    const Vibrato& v = *m.vibrato;
    double ringEnd = m.notes.empty() ? 1e9 : m.notes.front().toS;
    for (const TimedPitch& r : readings) {
      if (r.seconds < v.pluckS + v.startS + 0.15 || r.seconds > ringEnd) continue;
      j.swinging.push_back(std::fabs(1200 * std::log2(r.hz / v.TrueHzAt(r.seconds))));
    }
  }
  return j;
}

int DecisionFlips(const std::vector<TimedPitch>& a, const std::vector<TimedPitch>& b,
                  double slotS) {
  std::map<long, int> first;
  for (const TimedPitch& r : a)
    first[std::lround(r.seconds / slotS)] = NearestNoteOf(r.hz, DEFAULT_A4_HZ).midi;
  int flips = 0;
  for (const TimedPitch& r : b) {
    auto found = first.find(std::lround(r.seconds / slotS));
    if (found != first.end() && found->second != NearestNoteOf(r.hz, DEFAULT_A4_HZ).midi) ++flips;
  }
  return flips;
}

std::string PartialLevels(const std::vector<float>& samples, int rate, double f0Hz) {
  size_t from = static_cast<size_t>(0.3 * rate);
  size_t count =
      std::min(static_cast<size_t>(rate), samples.size() > from ? samples.size() - from : 0);
  if (count < 1024 || f0Hz <= 0) return "(too short for a spectrum)";
  // Zero-padded to a power of two: the transform stays fast whatever the file's length.
  size_t size = 1;
  while (size < count) size *= 2;
  std::vector<float> in(size, 0.0f);
  std::vector<kiss_fft_cpx> out(size / 2 + 1);
  for (size_t i = 0; i < count; ++i)
    in[i] = samples[from + i] * static_cast<float>(0.5 - 0.5 * std::cos(2 * PI * i / count));
  kiss_fftr_cfg plan = kiss_fftr_alloc(static_cast<int>(size), 0, nullptr, nullptr);
  kiss_fftr(plan, in.data(), out.data());
  kiss_fftr_free(plan);
  double binHz = static_cast<double>(rate) / size;
  auto level = [&](double hz) {
    // The strongest bin within a quarter tone (at least two bins) of the partial.
    double width = std::max(2 * binHz, hz * 0.0145);
    long lo = std::max(1L, std::lround((hz - width) / binHz));
    long hi = std::min(static_cast<long>(size / 2), std::lround((hz + width) / binHz));
    double best = 1e-20;
    for (long k = lo; k <= hi; ++k)
      best = std::max(best, std::hypot(double(out[k].r), double(out[k].i)));
    return 20 * std::log10(best);
  };
  std::vector<double> levels = {level(f0Hz / 2)};
  for (int k = 1; k <= 6; ++k) levels.push_back(k * f0Hz < rate / 2.0 ? level(k * f0Hz) : -400);
  double strongest = *std::max_element(levels.begin() + 1, levels.end());
  std::string text;
  char part[64];
  std::snprintf(part, sizeof part, "f0/2 %.0f", levels[0] - strongest);
  text += part;
  for (int k = 1; k <= 6; ++k) {
    if (levels[k] < -300) break;
    std::snprintf(part, sizeof part, ", %.0f Hz %.0f", k * f0Hz, levels[k] - strongest);
    text += part;
  }
  return text + " dB";
}

std::string ReadCounts(const Judgement& judgement) {
  if (judgement.readNotes.empty()) return "no reading";
  std::vector<std::pair<int, int>> counts(judgement.readNotes.begin(), judgement.readNotes.end());
  std::sort(counts.begin(), counts.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string text = "read";
  for (size_t i = 0; i < counts.size(); ++i) {
    text += (i ? ", " : " ") + NoteName(counts[i].first) + " x" + std::to_string(counts[i].second);
  }
  return text;
}

// --- Judging strums -----------------------------------------------------------------------------

namespace {

// Faults of one string as stretches: the same kind of fault at readings 50 ms apart, with the
// cents read (NAN: none).
struct StringFault {
  std::string what;
  double from, to;
  int count;
  double low, high;
};
void AddFault(std::vector<StringFault>& faults, const std::string& what, double seconds,
              double cents = NAN) {
  if (!faults.empty() && faults.back().what == what && seconds - faults.back().to < 0.11) {
    StringFault& f = faults.back();
    f.to = seconds;
    ++f.count;
    f.low = std::fmin(f.low, cents);
    f.high = std::fmax(f.high, cents);
  } else {
    faults.push_back({what, seconds, seconds, 1, cents, cents});
  }
}

std::string Describe(const StringFault& f) {
  char text[160];
  if (std::isnan(f.low)) {
    std::snprintf(text, sizeof text, "%s x%d (%.2f to %.2f s)", f.what.c_str(), f.count, f.from,
                  f.to);
  } else {
    std::snprintf(text, sizeof text, "%s %+.1f to %+.1f cents x%d (%.2f to %.2f s)", f.what.c_str(),
                  f.low, f.high, f.count, f.from, f.to);
  }
  return text;
}

// A string's true offset at a moment: a sampled string's own pitch there as read alone (the
// nearest reading within one step), else its offset.
double TruthAt(const StrumString& s, double seconds) {
  double best = READING_INTERVAL_S, cents = s.cents;
  for (auto [t, c] : s.track) {
    if (std::fabs(t - seconds) < best) {
      best = std::fabs(t - seconds);
      cents = c;
    }
  }
  return cents;
}

std::string Signed(double cents) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.1f", cents);
  return text;
}

}  // namespace

StrumJudgement JudgeStrum(const Manifest& m, const std::vector<StrumReading>& strums,
                          const std::vector<TimedPitch>& singles) {
  StrumJudgement j;
  j.strumLines = static_cast<int>(strums.size());
  if (!m.strum) {
    if (!strums.empty()) {
      char text[120];
      std::snprintf(text, sizeof text, "%zu strum lines from a single note, the first at %.3f s",
                    strums.size(), strums.front().seconds);
      j.faults.push_back(text);
    }
    return j;
  }
  const Strum& s = *m.strum;
  const size_t count = s.strings.size();
  const double pluckS = m.notes.empty() ? INFINITY : m.notes.front().fromS;
  // The strum is one while three strings or more ring, and until a single string is plucked.
  std::vector<double> ends;
  for (const StrumString& g : s.strings) {
    if (g.ringing) ends.push_back(g.untilS);
  }
  j.stringsRinging = static_cast<int>(ends.size());
  std::sort(ends.rbegin(), ends.rend());
  double strumEnd = std::min(ends.size() >= 3 ? ends[2] : s.startS, pluckS);

  std::vector<std::vector<StringFault>> faults(count);
  std::vector<StringFault> lineFaults;
  for (const StrumReading& r : strums) {
    if (r.seconds < s.startS) {
      AddFault(lineFaults, "strum line before the strum", r.seconds);
      continue;
    }
    if (j.firstLineS < 0) j.firstLineS = r.seconds - s.startS;
    if (r.seconds >= pluckS + STRUM_BACK_S) {
      ++j.strumLinesAfterPluck;
      AddFault(lineFaults, "strum line after the single pluck", r.seconds);
    }
    if (r.strings.size() != count) {
      ++j.misnamed;
      AddFault(lineFaults, std::to_string(r.strings.size()) + " strings in a strum line",
               r.seconds);
      continue;
    }
    for (size_t i = 0; i < count; ++i) {
      const StrumStringReading& field = r.strings[i];
      const StrumString& truth = s.strings[i];
      if (field.note != NoteName(truth.midi)) {
        ++j.misnamed;
        AddFault(faults[i], "named " + field.note, r.seconds);
        continue;
      }
      if (!truth.ringing) {
        if (field.ringing) {
          ++j.mutedRead;
          AddFault(faults[i], "muted, read", r.seconds, field.cents);
        }
        continue;
      }
      if (r.seconds < s.startS + STRUM_JUDGED_S || r.seconds > std::min(truth.untilS, pluckS))
        continue;
      if (!field.ringing) {
        ++j.unread;
        AddFault(faults[i], "ringing, read -", r.seconds);
        continue;
      }
      double error = field.cents - TruthAt(truth, r.seconds);
      j.errors.push_back(std::fabs(error));
      if (std::fabs(error) > STRUM_OFF_CENTS) {
        ++j.offTruth;
        AddFault(faults[i], "read off by", r.seconds, error);
      }
    }
  }
  // The 50 ms steps of readings while the strum rings, each with its strum line.
  for (long step = std::lround(std::ceil((s.startS + STRUM_JUDGED_S) / READING_INTERVAL_S));
       step * READING_INTERVAL_S <= strumEnd; ++step) {
    double t = step * READING_INTERVAL_S;
    bool found = std::any_of(strums.begin(), strums.end(), [&](const StrumReading& r) {
      return std::fabs(r.seconds - t) < READING_INTERVAL_S / 2;
    });
    if (!found) {
      ++j.missingLines;
      AddFault(lineFaults, "no strum line", t);
    }
  }
  if (j.firstLineS < 0) j.faults.push_back("no strum line at all");
  for (const StringFault& f : lineFaults) j.faults.push_back(Describe(f));
  for (size_t i = 0; i < count; ++i) {
    const StrumString& truth = s.strings[i];
    std::string where = "string " + std::to_string(count - i) + " " + NoteName(truth.midi) + " (" +
                        (truth.ringing ? "true " + Signed(truth.cents) : "muted") + "): ";
    for (const StringFault& f : faults[i]) j.faults.push_back(where + Describe(f));
  }
  std::map<int, int> strangers;
  for (const TimedPitch& r : singles) {
    if (r.seconds >= pluckS) continue;
    int midi = NearestNoteOf(r.hz, DEFAULT_A4_HZ).midi;
    bool ringing = std::any_of(s.strings.begin(), s.strings.end(),
                               [&](const StrumString& g) { return g.ringing && g.midi == midi; });
    if (!ringing) {
      ++j.singleWrong;
      ++strangers[midi];
    }
  }
  for (auto [midi, times] : strangers) {
    j.faults.push_back("single-note lines naming " + NoteName(midi) + ", which no string is: x" +
                       std::to_string(times));
  }
  if (!m.notes.empty()) {
    // Back to single notes: the plucked string's, and no other.
    const ExpectedNote& n = m.notes.front();
    std::map<int, int> others;
    for (const TimedPitch& r : singles) {
      if (r.seconds < n.fromS) continue;
      int midi = NearestNoteOf(r.hz, DEFAULT_A4_HZ).midi;
      if (midi == n.midi && j.backS < 0) j.backS = r.seconds - n.fromS;
      if (midi != n.midi && r.seconds > n.fromS + 0.15 && r.seconds <= n.toS) {
        ++j.pluckWrong;
        ++others[midi];
      }
    }
    if (j.backS < 0) {
      j.faults.push_back("the single pluck of " + NoteName(n.midi) + " at " + Format(n.fromS) +
                         " s is never read as a single note");
    }
    for (auto [midi, times] : others) {
      j.faults.push_back("after the single pluck of " + NoteName(n.midi) + ": read " +
                         NoteName(midi) + " x" + std::to_string(times));
    }
  }
  return j;
}

std::vector<double> StrumTwinErrors(const Manifest& shifted,
                                    const std::vector<StrumReading>& original,
                                    const std::vector<StrumReading>& copy) {
  std::vector<double> errors;
  if (!shifted.strum) return errors;
  const Strum& s = *shifted.strum;
  const size_t count = s.strings.size();
  // The copy is faster by the ratio: its moment t is the original's t * ratio, read between the
  // original's two readings around it where both hold the string within 0.3 cent (a sampler's
  // pitch jumps where its loop starts, and the copy meets such moments between readings).
  const double ratio = std::exp2(s.shiftCents / 1200);
  for (const StrumReading& r : copy) {
    if (r.seconds < s.startS + STRUM_JUDGED_S || r.strings.size() != count) continue;
    double t = r.seconds * ratio;
    auto after = std::lower_bound(original.begin(), original.end(), t,
                                  [](const StrumReading& x, double at) { return x.seconds < at; });
    if (after == original.begin() || after == original.end()) continue;
    auto before = after - 1;
    double gap = after->seconds - before->seconds;
    if (gap > 1.5 * READING_INTERVAL_S || before->strings.size() != count ||
        after->strings.size() != count)
      continue;
    for (size_t i = 0; i < count; ++i) {
      const StrumStringReading &a = before->strings[i], &b = after->strings[i];
      if (!s.strings[i].ringing || r.seconds > s.strings[i].untilS || !r.strings[i].ringing ||
          !a.ringing || !b.ringing || std::fabs(a.cents - b.cents) > 0.3)
        continue;
      double was = a.cents + (b.cents - a.cents) * (t - before->seconds) / gap;
      errors.push_back(std::fabs(r.strings[i].cents - was - s.shiftCents));
    }
  }
  return errors;
}
