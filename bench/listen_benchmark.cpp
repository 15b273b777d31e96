// Measures guitar-listen against its targets, beside aubio's pitch detectors (aubiopitch, yin and
// yinfft) on the same files: accuracy per string on clean and noisy plucks, wrong notes, first
// reading, silence on noise and hum, sampled instruments shifted by sox, the corpus (wrong notes,
// unread notes, error against the true pitch, turned strings), the strum corpus, speed and peak
// memory.
// Usage: listen_benchmark path/to/guitar-listen [--strum] [--only TEXT]... [--jobs N]
//   (bench/listen runs it)
//   --strum: the strum tables alone
//   --jobs: detector runs at a time over the corpus (default 2)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "corpus.h"
#include "corpus_eval.h"
#include "notes.h"
#include "pluck.h"
#include "process.h"
#include "reading_lines.h"
#include "sound_file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Every WAV this program synthesizes is written at this rate, and the long file's duration is
// worked out from it, so the samples must be made for the same rate.
constexpr double RATE_HZ = 48000.0;
// Readings earlier than this after the pluck are left out of the error figures in Judge, but they
// still count towards the first reading.
constexpr double MEASURE_FROM_S = 0.150;
// One limit for the synthesized plucks and the sampled renders, so both are judged down to the
// same depth of their decay.
constexpr double AUDIBLE_DB = 40.0;
const char* SOUND_FONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

// Set once in main as an absolute path, before the first run.
std::string Program;
// The scratch directory for the WAV and MIDI files. main creates it after the --strum branch, so
// nothing on that path may use it.
fs::path Work;
// Only ListenTo adds to this, on the main thread, which is why a plain double will do. The
// parallel corpus runs keep their own accounts. main sets it to 0 before each speed run.
double ListenCpuS = 0.0;  // CPU time of all guitar-listen runs

// Ends the whole benchmark on failure, because the measurements that follow would be made on a
// missing or stale file.
void WriteWav(const std::string& path, const std::vector<float>& samples) {
  std::string error = WriteSoundFile(path, samples, static_cast<int>(RATE_HZ));
  if (!error.empty()) {
    std::fprintf(stderr, "cannot write %s\n", error.c_str());
    std::exit(1);
  }
}

// usage may be null, as AubioTo passes it, when the caller has no interest in the CPU time.
std::string RunCapture(const std::vector<std::string>& command, rusage* usage) {
  Child child = Spawn(command, Output::kCapture, true);
  RunResult result = Communicate(child, "", std::chrono::minutes(5), usage);
  return result.out;
}

// The largest VmHWM (the process's own peak resident memory) seen while it runs. ru_maxrss would
// count the benchmark's pages too, shared with the child between fork and exec.
std::atomic<long> WatchedPeakKiB{0};
// Polls on a thread of its own until ListenTo sets done. VmHWM is a high-water mark that does not
// sink again, so a poll need not hit the moment of the peak; a later one still shows it.
void WatchPeak(pid_t pid, std::atomic<bool>& done) {
  std::string status = "/proc/" + std::to_string(pid) + "/status";
  while (!done) {
    // Opened afresh each round, as the kernel writes the text when it is read. Once the process
    // has ended there is no such line to find, and the round passes without effect.
    std::ifstream in(status);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmHWM:", 0) == 0) {
        // Skips the 6 characters of the label; atol passes over the blanks and stops at the unit,
        // so "VmHWM:   5120 kB" gives 5120.
        long kib = std::atol(line.c_str() + 6);
        // The comparison and the store are two separate steps. That holds because ListenTo joins
        // its watcher before it returns, so there is one writer at a time.
        if (kib > WatchedPeakKiB) WatchedPeakKiB = kib;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Runs the program once while a second thread follows its memory. Besides the readings it leaves
// two side effects, the sum in ListenCpuS and the maximum in WatchedPeakKiB, which the last table
// reports.
std::vector<Reading> ListenTo(const std::string& path) {
  rusage usage{};
  Child child = Spawn({Program, "--input", path}, Output::kCapture, true);
  std::atomic<bool> done{false};
  // std::thread copies its arguments and an atomic cannot be copied, hence std::ref. done must
  // therefore live until the join.
  std::thread watcher(WatchPeak, child.pid, std::ref(done));
  std::string out = Communicate(child, "", std::chrono::minutes(5), &usage).out;
  // Set only after Communicate has returned, so the watcher polls throughout the run. Without it
  // the join would never end.
  done = true;
  watcher.join();
  ListenCpuS += CpuSeconds(usage);
  return ParseReadings(out);
}

// aubio writes a frequency for every hop, 0 where it hears nothing.
std::vector<Reading> AubioTo(const std::string& path, const char* method) {
  // The window, hop and unit are those of AubioDetector, so the yin figures here and in the corpus
  // tables come from the same settings.
  std::string out = RunCapture(
      {"aubiopitch", "-i", path, "-p", method, "-B", "4096", "-H", "512", "-u", "freq"}, nullptr);
  std::vector<Reading> readings;
  std::istringstream in(out);
  Reading r{};
  while (in >> r.seconds >> r.hz) {
    // A zero must not get through: Cents takes a logarithm, which would give minus infinity.
    if (r.hz > 0.0) readings.push_back(r);
  }
  return readings;
}

// Signed, positive when hz is the higher one: 440 against 220 gives 1200. Both must be above zero.
double Cents(double hz, double referenceHz) { return 1200.0 * std::log2(hz / referenceHz); }

// NAN stands for a figure that no reading supports, and Figure prints it as a dash.
struct Stats {
  int count = 0;
  double median = NAN;      // of |error|, cents
  double worst = NAN;       // largest |error|, cents
  double spread = NAN;      // standard deviation of the readings, cents
  double wrongShare = 0.0;  // readings naming another note
  double firstS = NAN;      // first reading after the pluck
  double lastS = NAN;       // last reading of the note, after the pluck
};

// Compares the readings of one pluck with its known pitch. Two windows are at work: the first and
// last readings are looked for over the whole time after the pluck, the errors only between
// MEASURE_FROM_S and untilS.
Stats Judge(const std::vector<Reading>& readings, double f0Hz, double pluckS, double untilS) {
  Stats stats;
  std::vector<double> errors, signedErrors;
  int wrong = 0, all = 0;
  int expected = NearestNoteOf(f0Hz, 440.0).midi;
  for (const Reading& r : readings) {
    // The isnan test lets only the first hit set the value. Any note counts here, right or wrong,
    // whereas the last reading below must name the expected note.
    if (r.seconds >= pluckS && std::isnan(stats.firstS)) stats.firstS = r.seconds - pluckS;
    // Overwritten by each later match, so it ends up as the last one. It stands before the window
    // test because a string may be read beyond untilS.
    if (r.seconds >= pluckS && NearestNoteOf(r.hz, 440.0).midi == expected)
      stats.lastS = r.seconds - pluckS;
    // With the pluck at 0.537 s the measured part begins at 0.687 s.
    if (r.seconds < pluckS + MEASURE_FROM_S || r.seconds > untilS) continue;
    ++all;
    if (NearestNoteOf(r.hz, 440.0).midi != expected) ++wrong;
    double c = Cents(r.hz, f0Hz);
    signedErrors.push_back(c);
    errors.push_back(std::fabs(c));
  }
  stats.count = all;
  // Nothing in the window: the errors stay NAN, though firstS and lastS may already be set.
  if (all == 0) return stats;
  stats.wrongShare = static_cast<double>(wrong) / all;
  std::sort(errors.begin(), errors.end());
  stats.median = errors[errors.size() / 2];
  stats.worst = errors.back();
  double mean = 0.0;
  for (double c : signedErrors) mean += c;
  mean /= signedErrors.size();
  double var = 0.0;
  for (double c : signedErrors) var += (c - mean) * (c - mean);
  // Spread around the readings' own mean, not around the true pitch. Readings all 2 cents sharp
  // have a median error of 2 and a spread of 0.
  stats.spread = std::sqrt(var / signedErrors.size());
  return stats;
}

// Scaling NAN leaves it NAN, so callers may pass 1000 * x or 100 * x without checking for a
// missing figure first.
std::string Figure(double value, const char* format = "%.3f") {
  if (std::isnan(value)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The name is both the table's heading and the key into the summary. main looks the results up by
// the same text, so a changed name has to be changed there too, or the lookup yields a blank
// entry.
struct Condition {
  const char* name;
  bool noisy;
  Timbre timbre;
};

// Gathers the poorest figure over the pitches of one condition. Fields raised by std::max start at
// 0, and sustainS, lowered by std::min, starts at infinity.
struct Worst {
  double median = 0.0, worst = 0.0, wrong = 0.0, firstLowS = 0.0, firstHighS = 0.0;
  double sustainS = INFINITY;  // the earliest last reading of a string from A1 to E4
};

// For each condition and pitch it synthesizes a pluck, writes it, has it read by guitar-listen and
// both aubio methods, and judges the three against the same pitch and time span. Only
// guitar-listen's figures go into the summary.
void AccuracyTables(std::map<std::string, Worst>& summary) {
  const Condition conditions[] = {
      {"clean plucks", false, Timbre::Bright},
      {"clean plucks, weak fundamental", false, Timbre::WeakFundamental},
      {"inharmonic (B = 1e-4), noise -40 dB, 50 Hz hum -30 dB", true, Timbre::Bright},
      {"the same, weak fundamental", true, Timbre::WeakFundamental},
  };
  for (const Condition& condition : conditions) {
    std::printf(
        "\n%s: |error| in cents from 150 ms after the pluck while within 40 dB of its "
        "peak\n",
        condition.name);
    std::printf(
        "| note | guitar-listen median | worst | spread | wrong | first reading | last reading | "
        "yin median | worst | wrong | yinfft median | worst | wrong |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const PluckPitch& p : PLUCK_PITCHES) {
      PluckRecipe recipe;
      recipe.f0Hz = MidiHz(p.midi);
      recipe.timbre = condition.timbre;
      recipe.noteS = 4.0;
      recipe.leadS = 0.537;  // off the 50 ms grid of readings, as a player's pluck is
      recipe.sampleRate = RATE_HZ;
      if (condition.noisy) {
        recipe.inharmonicity = 1e-4;
        recipe.noiseDb = -40;
        recipe.humDb = -30;
      }
      Pluck pluck = MakePluck(recipe);
      // Named after the note alone, so the next condition overwrites the file. The three detectors
      // have read it by then.
      std::string path = (Work / (std::string(p.name) + ".wav")).string();
      WriteWav(path, pluck.samples);
      double until = pluck.AudibleUntilS(AUDIBLE_DB);
      Stats ours = Judge(ListenTo(path), recipe.f0Hz, pluck.pluckS, until);
      Stats yin = Judge(AubioTo(path, "yin"), recipe.f0Hz, pluck.pluckS, until);
      Stats yinfft = Judge(AubioTo(path, "yinfft"), recipe.f0Hz, pluck.pluckS, until);
      std::printf("| %s | %s | %s | %s | %s | %s ms | %s s | %s | %s | %s | %s | %s | %s |\n",
                  p.name, Figure(ours.median).c_str(), Figure(ours.worst).c_str(),
                  Figure(ours.spread).c_str(), Figure(100 * ours.wrongShare, "%.0f%%").c_str(),
                  Figure(1000 * ours.firstS, "%.0f").c_str(), Figure(ours.lastS, "%.2f").c_str(),
                  Figure(yin.median, "%.2f").c_str(), Figure(yin.worst, "%.2f").c_str(),
                  Figure(100 * yin.wrongShare, "%.0f%%").c_str(),
                  Figure(yinfft.median, "%.2f").c_str(), Figure(yinfft.worst, "%.2f").c_str(),
                  Figure(100 * yinfft.wrongShare, "%.0f%%").c_str());
      Worst& w = summary[condition.name];
      // The order of the arguments matters. A comparison with NAN is false, so std::max keeps its
      // first argument: a note without readings leaves the figure as it was, whereas the other
      // order would let NAN in.
      w.median = std::max(w.median, ours.median);
      w.worst = std::max(w.worst, ours.worst);
      w.wrong = std::max(w.wrong, ours.wrongShare);
      // Low and high notes have targets of their own. A2 at 110 Hz counts as high, E2 at about
      // 82.4 Hz as low.
      double& first = recipe.f0Hz > 100.0 ? w.firstHighS : w.firstLowS;
      first = std::max(first, ours.firstS);
      // MIDI 33 to 64 is A1 to E4. A string never read as itself has a NAN here, which std::min
      // would pass over, so it is turned into 0, the poorest value possible.
      if (p.midi >= 33 && p.midi <= 64)
        w.sustainS = std::min(w.sustainS, std::isnan(ours.lastS) ? 0.0 : ours.lastS);
    }
  }
}

// For sounds that hold no note, where each reading is a false one and its pitch is of no interest.
int CountReadings(const std::vector<float>& samples, const char* name) {
  std::string path = (Work / (std::string(name) + ".wav")).string();
  WriteWav(path, samples);
  return static_cast<int>(ListenTo(path).size());
}

// A tiny standard MIDI file: one note of a General MIDI program, `seconds` long.
std::string OneNoteMidi(int program, int note, double seconds) {
  // Three channel messages: program change, note on, note off. Program and note are data bytes and
  // must stay within 0 to 127. The extra second at the end leaves room for the release: a note of
  // 2.5 s ends a file of 3.5 s.
  return MidiFile({{0.0, std::string("\xc0", 1) + static_cast<char>(program)},
                   {0.0, std::string("\x90", 1) + static_cast<char>(note) + '\x64'},
                   {seconds, std::string("\x80", 1) + static_cast<char>(note) + '\x40'}},
                  seconds + 1.0);
}

// The render's reading at time t, interpolated between its readings on either side; NAN outside
// them, across a gap, or where the pitch moves by more than STEADY_CENTS between them (a sampler
// jumps in pitch where its sample's loop starts and at the release, and the copy, shorter by the
// shift, meets those moments elsewhere between its readings).
constexpr double STEADY_CENTS = 0.3;
double ReadingAt(const std::vector<Reading>& readings, double t, double gapS) {
  // The search relies on the readings being in order of time. It finds the first one at or after
  // t.
  auto after = std::lower_bound(readings.begin(), readings.end(), t,
                                [](const Reading& r, double s) { return r.seconds < s; });
  // An interpolation needs a neighbour on both sides, so a t at or before the first reading gives
  // NAN, as does one after the last.
  if (after == readings.begin() || after == readings.end()) return NAN;
  auto before = after - 1;
  double gap = after->seconds - before->seconds;
  if (gap > gapS || std::fabs(Cents(after->hz, before->hz)) > STEADY_CENTS) return NAN;
  // lower_bound guarantees before < t <= after, so gap is above zero and w lies between 0 and 1.
  double w = (t - before->seconds) / gap;
  // Interpolates the ratio, not the difference, which is linear in cents: halfway between two
  // readings gives their geometric mean.
  return before->hz * std::pow(after->hz / before->hz, w);
}

// Differences between the readings of a render and of its shifted copy, minus the shift, in
// cents, with readings matched by time (the copy is faster by the same ratio), from `fromS`
// after the render's first reading until `untilS` in the render.
std::vector<double> ShiftErrors(const std::vector<Reading>& original,
                                const std::vector<Reading>& shifted, double shiftCents,
                                double fromS, double untilS = INFINITY) {
  std::vector<double> errors;
  if (original.empty()) return errors;
  // Cents to a frequency ratio: 1200 gives 2, and 7.3 gives about 1.0042.
  double ratio = std::exp2(shiftCents / 1200);
  double start = original.front().seconds + fromS;
  for (const Reading& r : shifted) {
    // Brings a time in the copy back to the render's clock. For a shift of 7.3 cents, 1.000 s in
    // the copy is about 1.0042 s in the render.
    double t = r.seconds * ratio;
    // Readings come 50 ms apart, and the extra millisecond allows for rounding. A single skipped
    // reading makes the gap 100 ms, and that moment is left out.
    double hz = ReadingAt(original, t, 0.051);
    if (t < start || t >= untilS || std::isnan(hz)) continue;
    errors.push_back(std::fabs(Cents(r.hz, hz) - shiftCents));
  }
  return errors;
}

// Returns two table cells with the bar between them. The empty case must therefore hold two
// dashes, or the row would lose a column.
std::string MedianWorst(std::vector<double> errors) {
  if (errors.empty()) return "- | -";
  std::sort(errors.begin(), errors.end());
  return Figure(errors[errors.size() / 2]) + " | " + Figure(errors.back());
}

// The three results are only ever raised, so they have to be initialized by the caller, and they
// keep those values when the tools or the sound font are missing.
void Renders(double& worstMedian, double& worstLate, double& wrongShare) {
  if (!fs::exists(SOUND_FONT) || std::system("command -v fluidsynth sox >/dev/null") != 0) {
    std::printf("\n(renders skipped: fluidsynth, fluid-soundfont-gm or sox missing)\n");
    return;
  }
  struct Render {
    const char* name;
    int program;
    int midi;
    double shiftCents;
  };
  const Render renders[] = {
      {"nylon guitar E2", 24, 40, 7.3},  {"steel guitar E2", 25, 40, -12.6},
      {"steel guitar G3", 25, 55, 3.1},  {"jazz guitar A2", 26, 45, 7.3},
      {"clean guitar E4", 27, 64, -4.4}, {"clean guitar B3", 27, 59, 9.9},
      {"acoustic bass E1", 32, 28, 7.3}, {"finger bass A1", 33, 33, -9.8},
      {"pick bass B0", 34, 23, 5.5},     {"pick bass D2", 34, 38, 14.2},
  };
  std::printf(
      "\nfluidsynth renders (FluidR3_GM) and copies shifted by sox: |difference - shift| "
      "in cents, each reading of the copy against the render's at the same moment of the "
      "note where the render's pitch holds within 0.3 cent; every reading, and from 0.6 s after "
      "the first while the render rings (within 40 dB of its peak RMS, as the plucks are "
      "judged: further down, a 16-bit render's tail reaches its last bits, where the copy's "
      "own dither is what differs)\n");
  std::printf(
      "| render | shift | guitar-listen median | worst | ringing, from 0.6 s median | worst | "
      "wrong notes | yin median | worst | wrong | yinfft median | worst | wrong |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Render& r : renders) {
    std::string mid = (Work / "note.mid").string();
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before fluidsynth opens it.
    std::ofstream(mid, std::ios::binary) << OneNoteMidi(r.program, r.midi, 2.5);
    std::string a = (Work / "render.wav").string(), b = (Work / "shifted.wav").string();
    // Chorus and reverb are switched off (-C 0, -R 0), so that the detectors read the sampled note
    // without effects. The rate is that of the synthesized plucks.
    RunProgram({"fluidsynth", "-ni", "-C", "0", "-R", "0", "-r", "48000", "-F", a, SOUND_FONT, mid},
               "");
    char shift[32];
    // sox reads a trailing c as cents, so the text is "7.3c" or "-12.6c".
    std::snprintf(shift, sizeof shift, "%.1fc", r.shiftCents);
    // speed changes pitch and duration together, which is why ShiftErrors scales the times as
    // well. The rate effect resamples the result back to 48000 Hz.
    RunProgram({"sox", a, b, "speed", shift, "rate", "-v", "48000"}, "");
    std::vector<Reading> ra = ListenTo(a), rb = ListenTo(b);
    std::vector<float> rendered = ReadMono(a);
    double ringsUntilS =
        RingsUntil(std::vector<double>(rendered.begin(), rendered.end()), 0, AUDIBLE_DB);
    int expected = r.midi;
    // The note the copy should be read as. The shifts in the list stay far below 50 cents, so it
    // equals the render's note; a larger shift would move it to a neighbour.
    int shiftedMidi = NearestNoteOf(MidiHz(r.midi) * std::exp2(r.shiftCents / 1200), 440).midi;
    int wrong = 0;
    for (const Reading& x : ra) wrong += NearestNoteOf(x.hz, 440).midi != expected;
    for (const Reading& x : rb) wrong += NearestNoteOf(x.hz, 440).midi != shiftedMidi;
    // Both files share one count of wrong notes. The check avoids dividing by zero when neither
    // gave a reading.
    double share = ra.size() + rb.size() ? double(wrong) / (ra.size() + rb.size()) : 0.0;
    wrongShare = std::max(wrongShare, share);
    std::vector<double> all = ShiftErrors(ra, rb, r.shiftCents, 0.0);
    // Leaves out the first 0.6 s and the faded tail. This list supplies worstLate, while
    // worstMedian comes from the full one.
    std::vector<double> late = ShiftErrors(ra, rb, r.shiftCents, 0.6, ringsUntilS);
    if (!all.empty()) {
      std::vector<double> sorted = all;
      std::sort(sorted.begin(), sorted.end());
      worstMedian = std::max(worstMedian, sorted[sorted.size() / 2]);
    }
    // max_element may not be dereferenced for an empty list, and a render without late readings
    // must not alter the result.
    if (!late.empty()) worstLate = std::max(worstLate, *std::max_element(late.begin(), late.end()));
    std::string aubio;
    // Adds three cells per method to one string, each group beginning with its own bar. The printf
    // below therefore places it directly after the last percentage.
    for (const char* method : {"yin", "yinfft"}) {
      std::vector<Reading> xa = AubioTo(a, method), xb = AubioTo(b, method);
      // aubio's hops are not on a common grid: match the copy's hop to the nearest of the render.
      std::vector<double> errors;
      int aubioWrong = 0, aubioAll = 0;
      double ratio = std::exp2(r.shiftCents / 1200);
      double start = xa.empty() ? 0.0 : xa.front().seconds + 0.15;
      for (const Reading& x : xb) {
        double t = x.seconds * ratio;
        // One hop of 512 samples at 48000 Hz is about 10.7 ms, so 11 ms lets only adjacent hops
        // through; one dropped hop makes 21.3 ms and is refused. ReadingAt interpolates between
        // the two hops.
        double hz = ReadingAt(xa, t, 0.011);
        if (t < start || std::isnan(hz)) continue;
        errors.push_back(std::fabs(Cents(x.hz, hz) - r.shiftCents));
        ++aubioAll;
        aubioWrong += NearestNoteOf(x.hz, 440).midi != shiftedMidi;
      }
      // Without a single matched reading the share is NAN, shown as a dash, since 0% would look
      // like a perfect result.
      aubio += " | " + MedianWorst(errors) + " | " +
               Figure(aubioAll ? 100.0 * aubioWrong / aubioAll : NAN, "%.0f%%");
    }
    std::printf("| %s | %+.1f | %s | %s | %s%s |\n", r.name, r.shiftCents, MedianWorst(all).c_str(),
                MedianWorst(late).c_str(), Figure(100 * share, "%.0f%%").c_str(), aubio.c_str());
  }
}

// The corpus (tests/corpus.*), made into the build's corpus/ where missing: per source, the
// readings, those naming another note, the notes read too rarely as themselves, the moments a
// copy with other dither reads otherwise, and the error where the true pitch is known; for
// guitar-listen and for aubio's yin on the same files.
struct CorpusTotals {
  // Carries the rows that the last table needs out of CorpusTables. If the corpus is skipped, the
  // counts stay 0 and the cents figures -1.
  SourceFigures ours, yin;
  SourceFigures turnedOurs, turnedYin;
  // Vibratos, by kind: the source's name, guitar-listen's figures and yin's.
  std::vector<std::tuple<std::string, SourceFigures, SourceFigures>> vibratos;
};

std::string Count(int value) { return std::to_string(value); }
// Joins the two conventions for a missing figure: the corpus code uses -1, Figure expects NAN. It
// has to be applied where a figure from corpus_eval is printed through Figure.
double Known(double value) { return value < 0 ? NAN : value; }  // -1: no such reading
// Fills two cells, so the missing case has two dashes, as in MedianWorst.
std::string Error(double median, double worst) {
  return median < 0 ? "- | -" : Figure(median, "%.2f") + " | " + Figure(worst, "%.2f");
}

// Filled by --only; empty means no filter. StrumTables does not look at it.
std::vector<std::string> CorpusOnly;
int Jobs = 2;  // detector runs at a time over the corpus

// Renders what is missing of the corpus, runs both detectors over the same manifests, prints the
// tables by source and returns the rows that main judges.
CorpusTotals CorpusTables() {
  CorpusTotals totals;
  // Found from the running binary and not from the working directory: a binary in build/bench
  // leads to build/corpus.
  fs::path dir = fs::canonical("/proc/self/exe").parent_path().parent_path() / "corpus";
  std::vector<CorpusEntry> entries = FullCorpus();
  if (!CorpusOnly.empty()) {
    // An entry stays if its path contains at least one of the texts, so several --only options
    // widen the selection.
    std::erase_if(entries, [](const CorpusEntry& e) {
      return std::none_of(CorpusOnly.begin(), CorpusOnly.end(), [&](const std::string& text) {
        return e.manifest.path.find(text) != std::string::npos;
      });
    });
  }
  std::string error;
  // On failure the totals go back with their starting values, and the benchmark carries on with
  // its other parts.
  if (!RenderCorpus(dir, entries, Jobs, &error)) {
    std::printf("\n(corpus skipped: %s)\n", error.c_str());
    return totals;
  }
  std::vector<Manifest> manifests;
  // Has to come after RenderCorpus, because the result is dereferenced at once and each manifest
  // must be loadable by then.
  for (const CorpusEntry& e : entries) manifests.push_back(*LoadManifest(dir, e.manifest.path));
  auto ours = BySource(EvaluateCorpus(dir, manifests, ListenDetector(Program), Jobs));
  auto yin = BySource(EvaluateCorpus(dir, manifests, AubioDetector(), Jobs));
  std::printf(
      "\nThe corpus (%zu files in %s): readings; wrong = readings naming a note that does not "
      "sound; unread = notes ringing 0.5 s or more read fewer than 10 times as themselves (0.25 "
      "to 0.5 s: never); flips = moments that a copy with other dither reads as another note; "
      "error = |reading - true pitch| in cents, median and worst, where it is known\n",
      manifests.size(), dir.c_str());
  std::printf(
      "| source | files | notes | guitar-listen readings | wrong | unread | flips | error median "
      "| worst | yin readings | wrong | unread | flips | error median | worst |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  // Pairs the two detectors by index. That works because BySource orders its rows by the
  // manifests, and both lists were made from the same ones.
  for (size_t i = 0; i < ours.size(); ++i) {
    const SourceFigures& a = ours[i].second;
    const SourceFigures& b = yin[i].second;
    std::printf("| %s | %d | %d | %d | %d | %d | %d | %s | %d | %d | %d | %d | %s |\n",
                ours[i].first.c_str(), a.files, a.notes, a.readings, a.wrong, a.unread, a.flips,
                Error(a.errorMedian, a.errorWorst).c_str(), b.readings, b.wrong, b.unread, b.flips,
                Error(b.errorMedian, b.errorWorst).c_str());
    if (ours[i].first == "all") {
      totals.ours = a;
      totals.yin = b;
    }
    // Matches the source's name as it is written in the corpus manifests. If the filter leaves
    // none of them, both figures keep -1 and the next table shows dashes.
    if (ours[i].first == "turned strings") {
      totals.turnedOurs = a;
      totals.turnedYin = b;
    }
    // Each kind of vibrato is a source of its own, so the common prefix collects them in the order
    // of the corpus.
    if (ours[i].first.starts_with("vibrato")) totals.vibratos.emplace_back(ours[i].first, a, b);
  }
  std::printf(
      "\nStrings turned while they ring (B0 to E4, 10 to 40 cents over 0.3 to 2 s): |reading - "
      "true pitch at its time| in cents; the largest of the strings' medians while the pitch "
      "moves, the largest error within 200 ms after it stops, and from 100 ms after it, the "
      "longest wait from the stop until every reading is within 0.2 cent, the largest median "
      "where it stands still\n");
  std::printf(
      "| detector | moving: median | after the stop: worst | from 100 ms after it: worst | within "
      "0.2 cent after (ms) | still: median |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (auto [name, f] :
       {std::pair{"guitar-listen", totals.turnedOurs}, std::pair{"aubio yin", totals.turnedYin}}) {
    std::printf(
        "| %s | %s | %s | %s | %s | %s |\n", name, Figure(Known(f.movingMedian), "%.2f").c_str(),
        Figure(Known(f.afterStopWorst), "%.2f").c_str(),
        Figure(Known(f.settledWorst), "%.2f").c_str(), Figure(Known(f.settleMs), "%.0f").c_str(),
        Figure(Known(f.stillMedian), "%.2f").c_str());
  }
  if (!totals.vibratos.empty()) {
    std::printf(
        "\nStrings with a vibrato (A1 to E5, from 0.6 s after the pluck): |reading - true pitch at "
        "its time| in cents from 150 ms after the swings start, median and 90th percentile of "
        "all the readings\n");
    std::printf("| vibrato | guitar-listen: median | 90%% | yin: median | 90%% |\n");
    std::printf("|---|---|---|---|---|\n");
    for (const auto& [name, a, b] : totals.vibratos) {
      std::printf("| %s | %s | %s | %s | %s |\n", name.c_str(),
                  Figure(Known(a.swingingMedian), "%.2f").c_str(),
                  Figure(Known(a.swingingP90), "%.2f").c_str(),
                  Figure(Known(b.swingingMedian), "%.2f").c_str(),
                  Figure(Known(b.swingingP90), "%.2f").c_str());
    }
  }
  return totals;
}

// The strum corpus (tests/corpus_strums.cpp), made into the build's corpus/ where missing: every
// tuning, noise and hum, sampled strums against their shifted copies, plucks after a strum and
// single notes.
std::map<std::string, StrumFigures> StrumTables() {
  fs::path dir = fs::canonical("/proc/self/exe").parent_path().parent_path() / "corpus";
  std::vector<CorpusEntry> entries = StrumCorpus();
  std::string error;
  if (!RenderCorpus(dir, entries, Jobs, &error)) {
    std::printf("\n(strums skipped: %s)\n", error.c_str());
    return {};
  }
  std::vector<Manifest> manifests;
  for (const CorpusEntry& e : entries) manifests.push_back(*LoadManifest(dir, e.manifest.path));
  std::printf("\nThe strum corpus: %zu files in %s\n", manifests.size(), dir.c_str());
  std::vector<std::pair<std::string, StrumFigures>> rows =
      StrumRows(EvaluateStrums(dir, manifests, Program, Jobs));
  // Printed from the vector, which has the order of the corpus; the map returned below sorts the
  // rows by name.
  PrintStrumTables(rows);
  return std::map<std::string, StrumFigures>(rows.begin(), rows.end());
}

}  // namespace

// Checks the arguments, then measures plucks, background sounds, a glide, renders, both corpora
// and speed in turn, each part printing its own tables or keeping its figures. The last table
// compares them with the targets. Missed targets do not alter the exit status.
int main(int argc, char** argv) {
  // --only TEXT (repeated): the corpus tables hold only the files whose path contains one of them.
  bool strumOnly = false, usage = argc < 2 || argv[1][0] == '-';
  // Starts at 2 because argv[1] is the program to measure. An option that lacks its value matches
  // no branch and falls through to the usage text.
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--strum") {
      strumOnly = true;
    } else if (arg == "--only" && i + 1 < argc) {
      CorpusOnly.push_back(argv[++i]);
    } else if (arg == "--jobs" && i + 1 < argc) {
      // atoi gives 0 for text that is not a number, and the lower bound turns that into 1.
      Jobs = std::max(1, std::atoi(argv[++i]));
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::fprintf(stderr, "usage: %s path/to/guitar-listen [--strum] [--only TEXT]... [--jobs N]\n",
                 argv[0]);
    return 2;
  }
  Program = fs::absolute(argv[1]).string();
  // Checked before anything is measured, so that a mistyped path is reported as such and not as a
  // program that hears nothing.
  if (access(Program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "listen_benchmark: cannot run %s\n", Program.c_str());
    return 2;
  }
  // Leaves before the scratch directory is made, as the strum corpus has a place of its own.
  if (strumOnly) {
    StrumTables();
    return 0;
  }
  // An array and not a pointer to a literal, since mkdtemp writes the chosen name over the X's.
  char pattern[] = "/tmp/guitar-listen-bench-XXXXXX";
  Work = mkdtemp(pattern);

  std::map<std::string, Worst> summary;
  AccuracyTables(summary);

  // Background alone: noise and hum of the noisy plucks (against a note of 0.15 RMS), silence,
  // a click.
  PluckRecipe background;
  background.noiseDb = -40;
  background.humDb = -30;
  // quiet adds up the readings of four files of 10 s each, the 40 s named in the last table. The
  // expected total is 0.
  int quiet = CountReadings(MakeBackground(background, 0.15, 10.0), "noise_hum");
  background.humHz = 60.0;
  quiet += CountReadings(MakeBackground(background, 0.15, 10.0), "noise_hum60");
  std::vector<float> silence(static_cast<size_t>(10 * RATE_HZ), 0.0f);
  quiet += CountReadings(silence, "silence");
  // Reuses the silent buffer, which has been written and read by now: one sample in the middle is
  // raised, giving a click at 5 s.
  silence[silence.size() / 2] = 0.9f;
  quiet += CountReadings(silence, "click");

  // A turned peg: A2 moving up by 30 cents over 0.5 s, 1 s after the pluck. The largest lag while
  // it moves, and how long after it stops until every reading is within 1 cent of the new pitch.
  PluckRecipe glide;
  glide.f0Hz = MidiHz(45);
  glide.glideCents = 30.0;
  glide.glideStartS = 1.0;
  glide.glideS = 0.5;
  Pluck moving = MakePluck(glide);
  std::string glidePath = (Work / "glide.wav").string();
  WriteWav(glidePath, moving.samples);
  double lagCents = 0.0, settleS = 0.0;
  for (const Reading& r : ListenTo(glidePath)) {
    double noteS = r.seconds - moving.pluckS;
    // The error is taken against the pitch at that very moment, with the time counted from the
    // pluck as the recipe's glide is. While the peg turns, a detector that lags behind shows up
    // here.
    double error = std::fabs(Cents(r.hz, glide.f0Hz * glide.PitchRatioAt(noteS)));
    double end = glide.glideStartS + glide.glideS;
    if (noteS > glide.glideStartS && noteS <= end) lagCents = std::max(lagCents, error);
    // Each late reading that is still off overwrites the value, so it ends as the time of the last
    // one. With the stop at 1.5 s, a last bad reading at 1.58 s gives 0.08; with none it stays 0.
    if (noteS > end && error > 1.0) settleS = noteS - end;
  }

  double renderMedian = 0.0, renderLate = 0.0, renderWrong = 0.0;
  Renders(renderMedian, renderLate, renderWrong);
  CorpusTotals corpus = CorpusTables();
  std::map<std::string, StrumFigures> strums = StrumTables();

  // Speed and memory on one long file: 60 plucks of 5 s over noise and hum.
  std::vector<float> long_;
  for (int i = 0; i < 60; ++i) {
    PluckRecipe recipe;
    // 7 and 48 share no factor, so the notes run through all 48 values from 23 to 70 before one
    // repeats: 23, 30, 37 and so on, with the eighth at 24.
    recipe.f0Hz = MidiHz(23 + (i * 7) % 48);
    recipe.noiseDb = -40;
    recipe.humDb = -30;
    recipe.leadS = 0.5;
    recipe.noteS = 4.5;
    // Seeds run from 1 to 60, a different one for each pluck.
    recipe.seed = i + 1;
    Pluck p = MakePluck(recipe);
    long_.insert(long_.end(), p.samples.begin(), p.samples.end());
  }
  std::string longPath = (Work / "long.wav").string();
  WriteWav(longPath, long_);
  double longS = long_.size() / RATE_HZ;
  // Read three times: the machine is shared, and the fastest run is the nearest to the program's
  // own cost. The slowest is shown beside it.
  constexpr int SPEED_RUNS = 3;
  double cpuS = INFINITY, slowestCpuS = 0.0, wallS = INFINITY;
  for (int run = 0; run < SPEED_RUNS; ++run) {
    // ListenTo adds to the sum, so it is cleared to hold this run alone. By now it also contains
    // the runs of the earlier parts.
    ListenCpuS = 0.0;
    auto start = Clock::now();
    ListenTo(longPath);
    // The wall time covers starting the program, passing its output on and parsing it, so it is
    // more than the program's own work.
    wallS = std::min(wallS, std::chrono::duration<double>(Clock::now() - start).count());
    cpuS = std::min(cpuS, ListenCpuS);
    slowestCpuS = std::max(slowestCpuS, ListenCpuS);
  }
  auto aubioStart = Clock::now();
  AubioTo(longPath, "yin");
  double aubioWallS = std::chrono::duration<double>(Clock::now() - aubioStart).count();

  std::printf("\n| measure | this run | target | met |\n|---|---|---|---|\n");
  // A figure without a target shows no verdict.
  auto row = [](const char* name, const std::string& value, const char* target, bool met) {
    const char* verdict = std::string(target) == "-" ? "-" : met ? "yes" : "no";
    std::printf("| %s | %s | %s | %s |\n", name, value.c_str(), target, verdict);
  };
  // The keys must match the condition names in AccuracyTables letter for letter. References into a
  // std::map stay valid when later lookups add entries.
  const Worst& clean = summary["clean plucks"];
  const Worst& cleanWeak = summary["clean plucks, weak fundamental"];
  const Worst& noisy = summary["inharmonic (B = 1e-4), noise -40 dB, 50 Hz hum -30 dB"];
  const Worst& noisyWeak = summary["the same, weak fundamental"];
  double cleanMedian = std::max(clean.median, cleanWeak.median);
  double cleanWorst = std::max(clean.worst, cleanWeak.worst);
  row("1. clean plucks: largest median error of a note (cents)", Figure(cleanMedian), "<= 0.05",
      cleanMedian <= 0.05);
  row("1. clean plucks: worst reading (cents)", Figure(cleanWorst), "<= 0.2", cleanWorst <= 0.2);
  row("2. noisy, inharmonic plucks: largest median error (cents)", Figure(noisy.median), "<= 0.5",
      noisy.median <= 0.5);
  row("2. the same, weak fundamental: largest median error (cents)", Figure(noisyWeak.median),
      "<= 0.5", noisyWeak.median <= 0.5);
  // The exact comparison with 0 below is sound: a share is a count divided by a total, so it is 0
  // only when no reading was wrong.
  double wrong = std::max({clean.wrong, cleanWeak.wrong, noisy.wrong, noisyWeak.wrong});
  row("3. readings naming another note, plucks", Figure(100 * wrong, "%.1f%%"), "0", wrong == 0.0);
  row("3. readings naming another note, renders", Figure(100 * renderWrong, "%.1f%%"), "0",
      renderWrong == 0.0);
  row("4. readings on noise + hum (50 and 60 Hz), silence, a click: 40 s", std::to_string(quiet),
      "0", quiet == 0);
  row("a turned peg (A2, +30 cents in 0.5 s): largest lag while it moves (cents)",
      Figure(lagCents, "%.1f"), "-", true);
  row("the same: from its stop until every reading is within 1 cent (ms)",
      Figure(1000 * settleS, "%.0f"), "-", true);
  double firstLow = std::max({clean.firstLowS, cleanWeak.firstLowS});
  double firstHigh = std::max({clean.firstHighS, cleanWeak.firstHighS});
  row("5. first reading after the pluck, above 100 Hz, clean (ms)",
      Figure(1000 * firstHigh, "%.0f"), "<= 100", firstHigh <= 0.100);
  row("5. first reading after the pluck, below 100 Hz, clean (ms)", Figure(1000 * firstLow, "%.0f"),
      "<= 200", firstLow <= 0.200);
  double noisyHigh = std::max(noisy.firstHighS, noisyWeak.firstHighS);
  double noisyLow = std::max(noisy.firstLowS, noisyWeak.firstLowS);
  row("5. the same, noisy: above 100 Hz / below (ms)",
      Figure(1000 * noisyHigh, "%.0f") + " / " + Figure(1000 * noisyLow, "%.0f"), "100 / 200",
      noisyHigh <= 0.100 && noisyLow <= 0.200);
  // The smaller of the two, since a longer sustain is better and the poorer condition has to meet
  // the target.
  double sustain = std::min(noisy.sustainS, noisyWeak.sustainS);
  row("5. noisy plucks, strings A1 to E4: earliest last reading after the pluck (s)",
      Figure(sustain, "%.2f"), ">= 1.8", sustain >= 1.8);
  row("6. renders vs sox-shifted copies: largest median of difference minus shift (cents)",
      Figure(renderMedian), "<= 0.2", renderMedian <= 0.2);
  row("6. the same, worst reading from 0.6 s after the first, while it rings (cents)",
      Figure(renderLate), "<= 0.2", renderLate <= 0.2);
  char speed[96];
  // The buffer is used again for the next row. row receives a std::string made from it and prints
  // at once, so the earlier text is no longer needed.
  std::snprintf(speed, sizeof speed, "%.0fx (%.2f s CPU for %.0f s; slowest of %d runs %.2f s)",
                longS / cpuS, cpuS, longS, SPEED_RUNS, slowestCpuS);
  // For 300 s of sound the target allows 1.5 s of CPU time.
  row("7. speed on one core: sound time / CPU time, 300 s file, fastest run", speed, ">= 200x",
      longS / cpuS >= 200);
  std::snprintf(speed, sizeof speed, "%.0fx / %.0fx", longS / wallS, longS / aubioWallS);
  row("7. the same by wall clock; aubiopitch -p yin on the same file", speed, "-", true);
  // Covers the runs made through ListenTo, which are the ones with a watcher. The figure is in
  // KiB, so 10 MiB is 10 * 1024.
  row("7. peak resident memory of any run (VmHWM, MiB)", Figure(WatchedPeakKiB / 1024.0, "%.2f"),
      "<= 10", WatchedPeakKiB <= 10 * 1024);
  row("8. corpus: readings naming a note that does not sound",
      Count(corpus.ours.wrong) + " of " + Count(corpus.ours.readings) + " (yin " +
          Count(corpus.yin.wrong) + " of " + Count(corpus.yin.readings) + ")",
      "0", corpus.ours.wrong == 0);
  row("8. corpus: unread notes (< 10 readings as themselves; under 0.5 s: none)",
      Count(corpus.ours.unread) + " of " + Count(corpus.ours.notes) + " (yin " +
          Count(corpus.yin.unread) + ")",
      "0", corpus.ours.unread == 0);
  row("8. corpus: moments read as another note in a copy with other dither",
      Count(corpus.ours.flips) + " (yin " + Count(corpus.yin.flips) + ")", "0",
      corpus.ours.flips == 0);
  const SourceFigures& turned = corpus.turnedOurs;
  // The test for >= 0 is needed because a missing figure is -1, which would meet an upper limit by
  // itself. Without turned strings the row shows a dash and "no".
  row("9. turned strings: largest median error while the pitch moves (cents)",
      Figure(Known(turned.movingMedian), "%.2f"), "<= 1",
      turned.movingMedian >= 0 && turned.movingMedian <= 1.0);
  // The first readings after the stop carry the move's last few ms, which nothing that hears only
  // what came before can tell from the move going on: what a player waits for is the settling.
  row("9. turned strings: worst reading within 200 ms after it stops (cents)",
      Figure(Known(turned.afterStopWorst), "%.2f"), "-", true);
  row("9. the same, from 100 ms after it stops (cents)", Figure(Known(turned.settledWorst), "%.2f"),
      "-", true);
  row("9. turned strings: from the stop until every reading is within 0.2 cent, longest (ms)",
      Figure(Known(turned.settleMs), "%.0f"), "<= 200",
      turned.settleMs >= 0 && turned.settleMs <= 200);
  row("9. turned strings: largest median where it stands still (cents)",
      Figure(Known(turned.stillMedian), "%.3f"), "-", true);
  // The map is empty when the strum corpus was skipped; looking up rows in it would create blank
  // ones.
  if (!strums.empty()) {
    const StrumFigures& all = strums[STRUM_ALL_ROW];
    row("10. strums: median / worst error of ringing strings from 400 ms (cents)",
        Figure(Known(all.errorMedian), "%.2f") + " / " + Figure(Known(all.errorWorst), "%.2f"), "-",
        true);
    row("10. strums: readings of ringing strings given -", Count(all.unread), "-", true);
    row("10. strums: readings giving a muted string a value", Count(all.mutedRead), "0",
        all.mutedRead == 0);
    // Three conditions must hold: a first line was measured, the slowest came within the target,
    // and no strum went without one. The tolerance is the one StrumFiguresOf uses to count late
    // strums, so both agree at exactly 300 ms.
    row("10. strums: first strum line, largest (ms); strums without one",
        Figure(1000 * Known(all.firstLargest), "%.0f") + "; " + Count(all.noFirst), "<= 300; 0",
        all.firstLargest >= 0 && all.firstLargest <= STRUM_FIRST_TARGET_S + 1e-9 &&
            all.noFirst == 0);
    // Judged by the worst single difference, which is stricter than PrintStrumFailures, where a
    // file is listed by its median.
    row("10. strums: shifted copies, worst of difference minus shift (cents)",
        Figure(Known(all.twinWorst), "%.2f"), "<= 0.5", all.twinWorst >= 0 && all.twinWorst <= 0.5);
    row("10. strum lines from single notes", Count(strums[STRUM_SINGLE_NOTES_ROW].strumLines), "0",
        strums[STRUM_SINGLE_NOTES_ROW].strumLines == 0);
    row("10. strum lines from two strings struck together",
        Count(strums[STRUM_TWO_STRINGS_ROW].strumLines), "0",
        strums[STRUM_TWO_STRINGS_ROW].strumLines == 0);
  }
  // The generated sounds go only here, after the last run has read them. The corpus directory lies
  // elsewhere and is kept for the next run.
  fs::remove_all(Work);
  return 0;
}
