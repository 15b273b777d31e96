// The listener's corpus: sampled guitars and basses from the General MIDI soundfonts that Debian
// packages, the same through a laptop microphone's roll-off, synthesized timbres, strings turned
// while they ring and gestures where a new pitch comes without a new attack. Each file has a
// manifest saying which note sounds when. The files are made on first use into a folder of the
// build (never committed) and judged from the readings of any pitch detector.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct SoundFont {
  const char* key;   // folder name in the corpus
  const char* name;  // as the tables show it
  const char* path;
  const char* package;  // Debian's
};
std::span<const SoundFont> SoundFonts();

// A note that sounds from fromS to toS (seconds in the file). midi -1: a pitch above the
// listener's range sounds, where no reading is right.
struct ExpectedNote {
  int midi;
  double fromS;
  double toS;
  double hz = 0.0;  // its true pitch where it is known exactly (generated notes), else 0
};

// A string turned while it rings: its true pitch at any moment.
struct Glide {
  double f0Hz = 0.0;    // before it is turned
  double pluckS = 0.0;  // in the file
  double startS = 0.0;  // after the pluck
  double lengthS = 0.0;
  double cents = 0.0;
  double TrueHzAt(double fileS) const;
};

struct Manifest {
  int version = 0;     // of the recipes that made the file
  std::string path;    // under the corpus folder
  std::string source;  // the row of the tables it counts in
  int midi = -1;       // the note played (a gesture's first): its partials are shown when it fails
  std::vector<ExpectedNote> notes;
  // Just after a change of note either note may be read, or none.
  std::vector<std::pair<double, double>> dontCare;
  std::string twin;  // the same file with other dither: the same note decisions are expected
  std::optional<Glide> glide;
};

// How a file is made: a soundfont's note cut from a fluidsynth render, or generated here; then
// through the microphone roll-off if asked, and written as 16-bit PCM with TPDF dither.
struct CorpusEntry {
  Manifest manifest;  // a sampled note's times are filled in when it is rendered
  const SoundFont* font = nullptr;
  int program = 0;  // General MIDI, from 0
  int velocity = 100;
  bool chorus = false;
  bool rollOff = false;
  uint32_t ditherSeed = 1;
  // Generated files: the samples at 48 kHz, filling in the manifest's notes.
  std::function<std::vector<float>(Manifest&)> make;
};

inline constexpr int CORPUS_RATE = 48000;

// Everything the benchmark measures, and the tests' slice of it.
std::vector<CorpusEntry> FullCorpus();
std::vector<CorpusEntry> CorpusSlice();

// Makes every file (and its manifest) that is missing from `dir`, `jobs` at a time. False, with a
// message, when a soundfont is missing or a tool fails.
bool RenderCorpus(const std::filesystem::path& dir, const std::vector<CorpusEntry>& entries,
                  int jobs, std::string* error);
std::optional<Manifest> LoadManifest(const std::filesystem::path& dir, const std::string& path);

// A MIDI message (or meta event) at a moment, in seconds from the start.
struct MidiEvent {
  double seconds;
  std::string bytes;  // "\x90\x28\x64": note on, channel 1, E2, velocity 100
};
// A standard MIDI file of one track that plays `events` (in time order) and ends at `endS`; 960
// ticks a second (480 a quarter at the default 120 bpm), what fluidsynth renders.
std::string MidiFile(const std::vector<MidiEvent>& events, double endS);

// 4th-order Butterworth high-pass at 150 Hz, as a laptop's microphone hears: two biquads (Q 0.5412
// and 1.3066), the ones sox's `highpass -2 150 Q` makes.
std::vector<float> MicrophoneRollOff(const std::vector<float>& samples);

// What a pitch detector said: a frequency at a moment.
struct TimedPitch {
  double seconds;
  double hz;
};

// A file's readings against its manifest.
struct Judgement {
  int readings = 0;
  int wrong = 0;  // readings naming a note that does not sound then (any reading where none should)
  int notes = 0;  // notes of the manifest that sound 0.25 s or more
  int unread = 0;                   // of them, read too rarely as themselves (see kReadsNeeded)
  std::map<int, int> readNotes;     // MIDI note read: how many times
  std::vector<std::string> faults;  // each wrong stretch or unread note, saying where
  // Turned strings, |reading - true pitch| in cents: while the pitch moves; within 200 ms after it
  // stops; where it stands still (from 150 ms after the pluck).
  std::vector<double> moving, afterStop, still;
  // Notes whose true pitch is known, from 150 ms after they start: |reading - it| in cents.
  std::vector<double> errors;
};
// A note that sounds 0.5 s or more must be read at least 10 times as itself; one that sounds
// 0.25 to 0.5 s at least once.
Judgement Judge(const Manifest& manifest, const std::vector<TimedPitch>& readings);
// Moments (rounded to `slotS`) that both read but as different notes.
int DecisionFlips(const std::vector<TimedPitch>& a, const std::vector<TimedPitch>& b, double slotS);

// Levels in dB of partials 1 to 6 of `f0Hz` (and of f0/2, first) against the strongest of them,
// from 0.3 to 1.3 s: "f0/2 -61, 110 -10, 220 0, 330 -4, ...".
std::string PartialLevels(const std::vector<float>& samples, int rate, double f0Hz);

std::string NoteNameOf(int midi);  // "-" for -1
// What was read: "read A3 x53, A4 x2", or "no reading".
std::string ReadCounts(const Judgement& judgement);
