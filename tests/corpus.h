// The listener's corpus: sampled guitars and basses from the General MIDI soundfonts that Debian
// packages, the same through a laptop microphone's roll-off and through effects (a compressor, a
// room, an overdrive, an echo), synthesized timbres, strings turned while they ring and gestures
// where a new pitch comes without a new attack. Each file has a manifest saying which note sounds
// when. The files are made on first use into a folder of the build (never committed) and judged
// from the readings of any pitch detector.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "reading_lines.h"

struct SoundFont {
  const char* key;   // folder name in the corpus
  const char* name;  // as the tables show it
  const char* path;
  const char* package;  // Debian's
  // A timidity configuration of GUS patches rather than a soundfont: another sampler, rendered
  // by timidity instead of fluidsynth.
  bool patches = false;
};
std::span<const SoundFont> SoundFonts();

// Renders `midiPath` into `wavPath` (48 kHz, reverb off, chorus as asked) with the font's
// sampler. False, with a message, when the sampler fails.
bool RenderMidi(const SoundFont& font, bool chorus, const std::string& midiPath,
                const std::string& wavPath, int timeoutMinutes, std::string* error);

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

// A string with a vibrato: its pitch swings by +-cents about f0, rateHz times a second, from
// startS after the pluck (a sine, from f0 upwards).
struct Vibrato {
  double f0Hz = 0.0;
  double pluckS = 0.0;  // in the file
  double startS = 0.0;  // after the pluck
  double cents = 0.0;
  double rateHz = 0.0;
  double TrueHzAt(double fileS) const;
};

// A string of a strum: struck at startS and ringing, or muted (silent, or a dead thud).
struct StrumString {
  int midi = 0;  // its note in the tuning
  bool ringing = true;
  double cents = 0.0;  // its true offset from the note at A4 = 440 (the sounding fundamental's)
  double hz = 0.0;     // that fundamental: the first partial as it sounds
  double inharmonicity = 0.0;  // B: partial k at k f0 sqrt(1 + B k^2), and hz = f0 sqrt(1 + B)
  double startS = 0.0;         // when it is struck
  double untilS = 0.0;         // rings until its RMS falls STRUM_RING_DB under its peak
  // A sampled string's pitch moment by moment (seconds, cents), where it was read alone; `cents`
  // holds between these moments.
  std::vector<std::pair<double, double>> track;
};

// All the strings of a tuning struck at once.
struct Strum {
  std::string tuning;                // as --tuning takes it
  double startS = 0.0;               // the first string struck
  std::vector<StrumString> strings;  // lowest first
  // A copy shifted by sox (resampled: faster by the same ratio, so its times here are the
  // original's divided by it): its readings are those of `original` plus shiftCents.
  std::string original;
  double shiftCents = 0.0;
};
// A string rings, for the strum's judge, until it falls this far under its own peak.
inline constexpr double STRUM_RING_DB = 30.0;
// Until when (seconds from the start) a sound at CORPUS_RATE stays within `db` of its peak RMS
// (10 ms windows from sample `from` on), after its peak.
double RingsUntil(const std::vector<double>& samples, size_t from, double db);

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
  std::optional<Vibrato> vibrato;
  // A strum; with notes, the single string plucked after it.
  std::optional<Strum> strum;
  // The notes are two strings struck together: a reading of either is right, and they are read
  // where they are read, between them, as often as one note must be.
  bool together = false;
};

// How a file is made: a soundfont's note cut from a fluidsynth render, or generated here; then
// through an effect and the microphone roll-off if asked, and written as 16-bit PCM with TPDF
// dither.
struct CorpusEntry {
  Manifest manifest;  // a sampled note's times are filled in when it is rendered
  const SoundFont* font = nullptr;
  int program = 0;  // General MIDI, from 0
  int velocity = 100;
  // A second string struck with the note, as hard (MIDI; -1: none): the two sampled alone and
  // mixed, each at the level it has alone.
  int with = -1;
  bool chorus = false;
  bool rollOff = false;
  std::vector<std::string> effect;  // a sox effect and its arguments, before the roll-off
  uint32_t ditherSeed = 1;
  // Generated files: the samples at 48 kHz, filling in the manifest's notes.
  std::function<std::vector<float>(Manifest&)> make;
};

inline constexpr int CORPUS_RATE = 48000;

// Everything the benchmark measures, and the tests' slice of it.
std::vector<CorpusEntry> FullCorpus();
std::vector<CorpusEntry> CorpusSlice();

// The strums: synthesized in every tuning, clean and in noise and hum, sampled with their shifted
// copies, a string plucked after a strum; and single notes of the corpus, which must give no strum
// reading. The tests' slice of them.
std::vector<CorpusEntry> StrumCorpus();
std::vector<CorpusEntry> StrumSlice();
// The tuning a file is read with: its strum's, else bass or standard by its source.
std::string TuningOf(const Manifest& manifest);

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
  // stops, and of those, from 100 ms after it (once the frames of all but the lowest strings have
  // left the move behind); where it stands still (from 150 ms after the pluck).
  std::vector<double> moving, afterStop, settled, still;
  // A vibrato: |reading - true pitch at the reading's time| in cents, from 150 ms after the
  // swings start while the string rings.
  std::vector<double> swinging;
  // Turned strings: ms from the stop to the last reading more than 0.2 cent off the true pitch
  // while the string rings (0 when none is), the time a player waits for the needle to settle.
  double settleMs = -1;
  // Notes whose true pitch is known, from 150 ms after they start: |reading - it| in cents.
  std::vector<double> errors;
};
// A note that sounds 0.5 s or more must be read at least 10 times as itself; one that sounds
// 0.25 to 0.5 s at least once.
Judgement Judge(const Manifest& manifest, const std::vector<TimedPitch>& readings);
// Moments (rounded to `slotS`) that both read but as different notes.
int DecisionFlips(const std::vector<TimedPitch>& a, const std::vector<TimedPitch>& b, double slotS);

// A file's strum readings (and single-note readings) against its manifest. Without a strum in the
// manifest only strumLines counts: a single note gives none.
struct StrumJudgement {
  int strumLines = 0;
  int stringsRinging = 0;
  // Ringing strings from STRUM_JUDGED_S after the strum until each stops ringing (and the single
  // pluck, if any): |reading - truth| in cents, values read, "-" read.
  std::vector<double> errors;
  int unread = 0;
  int offTruth = 0;        // values more than STRUM_OFF_CENTS off: another string's partial
  int mutedRead = 0;       // values given to a muted string, at any time
  int missingLines = 0;    // 50 ms steps without a strum line while three strings or more ring
  double firstLineS = -1;  // from the strum to its first strum line; -1: none
  // After a single pluck: strum lines from STRUM_BACK_S after it, the time from it to the first
  // single-note line of its note (-1: none), single-note lines naming another note.
  int strumLinesAfterPluck = 0;
  double backS = -1;
  int pluckWrong = 0;
  // Single-note lines before any single pluck naming a note that no ringing string is (the
  // strings' common root, a partial, or the background before the strum).
  int singleWrong = 0;
  int misnamed = 0;                 // fields naming another string than the tuning's
  std::vector<std::string> faults;  // each saying where
};
inline constexpr double STRUM_JUDGED_S = 0.4;
inline constexpr double STRUM_OFF_CENTS = 5.0;
inline constexpr double STRUM_BACK_S = 0.5;
StrumJudgement JudgeStrum(const Manifest& manifest, const std::vector<StrumReading>& strums,
                          const std::vector<TimedPitch>& singles);
// A shifted copy's readings against its original's at the same moments of the sound (the copy's
// t is the original's t times the speed ratio): |difference - shift| in cents for each ringing
// string read in both, from STRUM_JUDGED_S after the strum.
std::vector<double> StrumTwinErrors(const Manifest& shifted,
                                    const std::vector<StrumReading>& original,
                                    const std::vector<StrumReading>& copy);

// Levels in dB of partials 1 to 6 of `f0Hz` (and of f0/2, first) against the strongest of them,
// from 0.3 to 1.3 s: "f0/2 -61, 110 -10, 220 0, 330 -4, ...".
std::string PartialLevels(const std::vector<float>& samples, int rate, double f0Hz);

std::string NoteNameOf(int midi);  // "-" for -1
// What was read: "read A3 x53, A4 x2", or "no reading".
std::string ReadCounts(const Judgement& judgement);
