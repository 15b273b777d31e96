// Detectors run over the corpus, their judgements summed up per source.
#include "corpus_eval.h"

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <sstream>
#include <thread>

#include "notes.h"
#include "process.h"
#include "reading_lines.h"

namespace {

// Nearest rank over a sorted copy, with no interpolation. Eleven values at share 0.9 give 0.9 * 10
// + 0.5 = 9.5, cut to index 9, the tenth smallest. The share has to lie between 0 and 1, or the
// index leaves the vector. With no values it gives -1, which no absolute error can be.
double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(share * (values.size() - 1) + 0.5)];
}

// For an even count this is the upper of the two middle values: {1, 2, 3, 4} gives index 2, so 3.
// The -1 for an empty vector is below any real figure, so a std::max over several medians passes
// it by.
double Median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

// The lambda holds its own copy of the program's path, so the detector may outlive the argument.
// EvaluateCorpus calls it from several threads at once; each call works on its own locals.
Detector ListenDetector(const std::string& program) {
  return [program](const std::string& path) {
    RunResult run = RunProgram({program, "--input", path}, "", std::chrono::minutes(5));
    std::vector<TimedPitch> out;
    for (const Reading& r : ParseReadings(run.out)) out.push_back({r.seconds, r.hz});
    return out;
  };
}

Detector AubioDetector() {
  return [](const std::string& path) {
    RunResult run =
        RunProgram({"aubiopitch", "-i", path, "-p", "yin", "-B", "4096", "-H", "512", "-u", "freq"},
                   "", std::chrono::minutes(5));
    std::vector<TimedPitch> out;
    std::istringstream in(run.out);
    TimedPitch r{};
    // Reads the output as pairs of numbers and ends at the first text that is not a number, or at
    // the end of the output.
    while (in >> r.seconds >> r.hz) {
      if (r.hz > 0.0) out.push_back(r);
    }
    return out;
  };
}

// The size of the cents errors plays no part here: a file fails on a wrong note, an unread note or
// a flip. Figures counts these files per source.
bool FileResult::Failed() const { return judgement.wrong > 0 || judgement.unread > 0 || flips > 0; }

std::vector<FileResult> EvaluateCorpus(const std::filesystem::path& dir,
                                       const std::vector<Manifest>& manifests,
                                       const Detector& detector, int jobs) {
  // One slot per manifest, made before the threads start. Each worker writes only to the slot
  // whose index it drew, so the vector needs no lock, and it must not be resized while they run.
  std::vector<std::vector<TimedPitch>> readings(manifests.size());
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // The atomic increment hands each index to one worker. With 3 files and 2 workers, 0, 1 and 2
    // are handed out, then each worker draws a number past the end and stops.
    for (size_t i; (i = next++) < manifests.size();)
      readings[i] = detector((dir / manifests[i].path).string());
  };
  std::vector<std::thread> threads;
  // A job count of 0 or less still starts one worker, without which the files would get no
  // readings.
  for (int j = 0; j < std::max(1, jobs); ++j) threads.emplace_back(worker);
  // The workers hold references to these locals, and the judging below reads their slots, so they
  // must be finished first.
  for (std::thread& t : threads) t.join();

  // Twins are looked up by path and may stand later in the list than the file they belong to,
  // which is why judging waits until the detector has read all the files.
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < manifests.size(); ++i) index[manifests[i].path] = i;
  std::vector<FileResult> results;
  for (size_t i = 0; i < manifests.size(); ++i) {
    FileResult result{manifests[i], Judge(manifests[i], readings[i]), 0};
    auto twin = index.find(manifests[i].twin);
    // A twin can be named yet absent from the list, for example when the caller kept only some
    // paths. The flips then stay at 0.
    if (!manifests[i].twin.empty() && twin != index.end()) {
      result.flips = DecisionFlips(readings[i], readings[twin->second], 0.005);
    }
    // Results follow the order of the manifests, not the order in which the threads finished, so
    // two detectors run over one list give matching lists.
    results.push_back(result);
  }
  return results;
}

namespace {

// Mixes two ways of summing up. The moving and still figures are the largest of the files' own
// medians: files at 0.2 and 0.5 give 0.5. The swinging and error figures pool the readings of the
// files first, so a file with more readings weighs more.
SourceFigures Figures(const std::vector<const FileResult*>& results) {
  SourceFigures s;
  std::vector<double> errors, swinging;
  for (const FileResult* r : results) {
    const Judgement& j = r->judgement;
    ++s.files;
    s.readings += j.readings;
    s.wrong += j.wrong;
    s.notes += j.notes;
    s.unread += j.unread;
    s.flips += r->flips;
    // The bool counts as 0 or 1.
    s.failing += r->Failed();
    s.movingMedian = std::max(s.movingMedian, Median(j.moving));
    // max_element on an empty vector returns its end, which must not be dereferenced. Skipping the
    // file leaves the figure at -1 if no other file sets it.
    if (!j.afterStop.empty())
      s.afterStopWorst =
          std::max(s.afterStopWorst, *std::max_element(j.afterStop.begin(), j.afterStop.end()));
    if (!j.settled.empty())
      s.settledWorst =
          std::max(s.settledWorst, *std::max_element(j.settled.begin(), j.settled.end()));
    s.stillMedian = std::max(s.stillMedian, Median(j.still));
    s.settleMs = std::max(s.settleMs, j.settleMs);
    swinging.insert(swinging.end(), j.swinging.begin(), j.swinging.end());
    errors.insert(errors.end(), j.errors.begin(), j.errors.end());
  }
  s.swingingMedian = Median(swinging);
  s.swingingP90 = Percentile(swinging, 0.9);
  if (!errors.empty()) {
    s.errorMedian = Median(errors);
    s.errorWorst = *std::max_element(errors.begin(), errors.end());
  }
  return s;
}

}  // namespace

// A linear search keeps the sources in order of first appearance, which a map would not. Callers
// can therefore pair the rows of two detectors by index, provided both ran over the same
// manifests.
std::vector<std::pair<std::string, SourceFigures>> BySource(
    const std::vector<FileResult>& results) {
  std::vector<std::pair<std::string, std::vector<const FileResult*>>> sources;
  std::vector<const FileResult*> all;
  for (const FileResult& r : results) {
    auto found = std::find_if(sources.begin(), sources.end(),
                              [&](const auto& entry) { return entry.first == r.manifest.source; });
    if (found == sources.end()) {
      sources.emplace_back(r.manifest.source, std::vector<const FileResult*>{});
      // emplace_back may move the vector's storage and leave the old iterator dangling, so it is
      // taken again from the end.
      found = sources.end() - 1;
    }
    // r is a reference, so this is the address of the element in results, which stays put during
    // the call. A loop by value would store pointers to a variable that is gone.
    found->second.push_back(&r);
    all.push_back(&r);
  }
  std::vector<std::pair<std::string, SourceFigures>> out;
  for (const auto& [source, list] : sources) out.emplace_back(source, Figures(list));
  // This row is added even for an empty list, so the output has at least one entry.
  out.emplace_back("all", Figures(all));
  return out;
}

// --- Strums -------------------------------------------------------------------------------------

std::vector<StrumFileResult> EvaluateStrums(const std::filesystem::path& dir,
                                            const std::vector<Manifest>& manifests,
                                            const std::string& program, int jobs) {
  // What one run of the program leaves for the judging after the join. A shifted copy needs its
  // original's strums too, so the workers only collect.
  struct Run {
    std::vector<StrumReading> strums;
    std::vector<TimedPitch> singles;
    std::string bad;
    double cpuS = 0, soundS = 0;
  };
  std::vector<Run> runs(manifests.size());
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next++) < manifests.size();) {
      std::string path = (dir / manifests[i].path).string();
      // Spawn and Communicate are used apart here because the child's resource usage is wanted
      // along with its output.
      Child child = Spawn({program, "--input", path, "--tuning", TuningOf(manifests[i])},
                          Output::kCapture, true);
      rusage usage{};
      RunResult run = Communicate(child, "", std::chrono::minutes(5), &usage);
      Run& r = runs[i];
      // The same output is parsed twice: once for the strum lines, with the malformed ones
      // gathered in bad, and once for the single-note lines.
      r.strums = ParseStrumReadings(run.out, &r.bad);
      for (const Reading& x : ParseReadings(run.out)) r.singles.push_back({x.seconds, x.hz});
      r.cpuS = CpuSeconds(usage);
      // libsndfile wants the format field at zero when a file is opened for reading, so the struct
      // is cleared first.
      SF_INFO info{};
      if (SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info)) {
        // Frames count one sample per channel, so the length does not depend on the channel count:
        // 96000 frames at 48000 Hz are 2 s. If the file does not open, soundS stays 0.
        r.soundS = static_cast<double>(info.frames) / info.samplerate;
        sf_close(file);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int j = 0; j < std::max(1, jobs); ++j) threads.emplace_back(worker);
  for (std::thread& t : threads) t.join();

  std::map<std::string, size_t> index;
  for (size_t i = 0; i < manifests.size(); ++i) index[manifests[i].path] = i;
  std::vector<StrumFileResult> results;
  for (size_t i = 0; i < manifests.size(); ++i) {
    const Manifest& m = manifests[i];
    StrumFileResult result{m,
                           JudgeStrum(m, runs[i].strums, runs[i].singles),
                           {},
                           runs[i].bad,
                           runs[i].soundS,
                           runs[i].cpuS};
    // twinErrors is filled only under this condition, so a result that has any also has a strum
    // with a named original. PrintStrumFailures leans on that.
    if (m.strum && !m.strum->original.empty()) {
      auto original = index.find(m.strum->original);
      if (original != index.end())
        result.twinErrors = StrumTwinErrors(m, runs[original->second].strums, runs[i].strums);
    }
    results.push_back(result);
  }
  return results;
}

namespace {

// Takes strum files and single-note files alike. The latter add only to the file count, the times
// and strumLines; the figures below the continue belong to strums.
StrumFigures StrumFiguresOf(const std::vector<const StrumFileResult*>& results) {
  StrumFigures f;
  std::vector<double> errors, firsts, twins, backs;
  double soundS = 0, cpuS = 0;
  for (const StrumFileResult* r : results) {
    const StrumJudgement& j = r->judgement;
    ++f.files;
    soundS += r->soundS;
    cpuS += r->cpuS;
    // A strum line in a file without a strum is a false one. Strum files add 0 here, as such lines
    // are expected of them.
    f.strumLines += r->manifest.strum ? 0 : j.strumLines;
    if (!r->manifest.strum) continue;
    f.strings += j.stringsRinging;
    errors.insert(errors.end(), j.errors.begin(), j.errors.end());
    twins.insert(twins.end(), r->twinErrors.begin(), r->twinErrors.end());
    f.unread += j.unread;
    f.mutedRead += j.mutedRead;
    f.offTruth += j.offTruth;
    f.singleWrong += j.singleWrong;
    f.missingLines += j.missingLines;
    f.misnamed += j.misnamed;
    if (j.firstLineS >= 0) {
      firsts.push_back(j.firstLineS);
      // The tolerance absorbs rounding: 1.3 - 1.0 comes out slightly above 0.3 in doubles and
      // would otherwise count as late. The benchmark's verdict on the first line uses the same
      // 1e-9.
      f.lateFirst += j.firstLineS > STRUM_FIRST_TARGET_S + 1e-9;
    } else {
      ++f.noFirst;
    }
    // Notes beside a strum mean a string plucked after it. A negative backS stands for a pluck
    // that never got a line of its own.
    if (!r->manifest.notes.empty()) {
      f.afterPluck += j.strumLinesAfterPluck;
      f.pluckWrong += j.pluckWrong;
      if (j.backS >= 0) {
        backs.push_back(j.backS);
      } else {
        ++f.neverBack;
      }
    }
  }
  auto largest = [](const std::vector<double>& v) {
    return v.empty() ? -1.0 : *std::max_element(v.begin(), v.end());
  };
  f.errorMedian = Median(errors);
  f.errorWorst = largest(errors);
  f.firstMedian = Median(firsts);
  f.firstLargest = largest(firsts);
  f.twinMedian = Median(twins);
  f.twinWorst = largest(twins);
  f.backMedian = Median(backs);
  f.backLargest = largest(backs);
  // Total sound over total CPU time, not a mean of ratios: 10 s in 0.1 s and 100 s in 0.4 s give
  // 110 / 0.5 = 220. With no CPU time measured it is 0 instead of a division by zero.
  f.realTime = cpuS > 0 ? soundS / cpuS : 0;
  return f;
}

// Any negative value prints as a dash, so a missing figure may be scaled before it gets here: 1000
// * -1 still shows "-".
std::string Value(double value, const char* format) {
  if (value < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

std::vector<std::pair<std::string, StrumFigures>> StrumRows(
    const std::vector<StrumFileResult>& results) {
  std::vector<std::pair<std::string, std::vector<const StrumFileResult*>>> rows;
  std::vector<const StrumFileResult*> strums;
  for (const StrumFileResult& r : results) {
    // The strum is tested first, so a file with one is listed under its source whatever its
    // together flag says.
    std::string row = r.manifest.strum      ? r.manifest.source
                      : r.manifest.together ? STRUM_TWO_STRINGS_ROW
                                            : STRUM_SINGLE_NOTES_ROW;
    auto found = std::find_if(rows.begin(), rows.end(),
                              [&](const auto& entry) { return entry.first == row; });
    if (found == rows.end()) {
      rows.emplace_back(row, std::vector<const StrumFileResult*>{});
      found = rows.end() - 1;
    }
    found->second.push_back(&r);
    // The closing row sums up strums only; single notes and string pairs would add to its file
    // count and speed.
    if (r.manifest.strum) strums.push_back(&r);
  }
  std::vector<std::pair<std::string, StrumFigures>> out;
  for (const auto& [row, list] : rows) out.emplace_back(row, StrumFiguresOf(list));
  out.emplace_back(STRUM_ALL_ROW, StrumFiguresOf(strums));
  return out;
}

void PrintStrumTables(const std::vector<std::pair<std::string, StrumFigures>>& rows) {
  std::printf(
      "\nStrums, read with --tuning NAME: strings ringing; |reading - truth| in cents of ringing "
      "strings from 400 ms after the strum until each falls 30 dB under its peak (sampled: the "
      "truth is each string's own pitch, read alone in its own slot of the render), median and "
      "worst; readings "
      "of ringing strings given \"-\"; readings given to muted strings; readings more than 5 "
      "cents off (another string's partial); single-note lines naming a note that no ringing "
      "string is (before any single pluck); 50 ms steps without a strum line while three "
      "strings or more ring; first strum line after the strum, median and largest, strums "
      "whose first comes after 300 ms (the target), and strums without one; shifted copies: |copy "
      "- original - shift| at the same moments; "
      "sound time over the program's CPU time\n");
  std::printf(
      "| source | files | strings | error median | worst | ringing read - | muted read | off "
      "> 5 cents | single lines, no string's note | lines missing | first strum line median | "
      "largest | > 300 ms | none | shifted copy median | worst | x real time |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& [row, f] : rows) {
    // row is a std::string, so this compares text with the constants and not pointers.
    if (row == STRUM_SINGLE_NOTES_ROW || row == STRUM_TWO_STRINGS_ROW) continue;
    std::printf(
        "| %s | %d | %d | %s | %s | %d | %d | %d | %d | %d | %s | %s | %d | %d | %s | %s | %.0fx "
        "|\n",
        row.c_str(), f.files, f.strings, Value(f.errorMedian, "%.2f").c_str(),
        Value(f.errorWorst, "%.2f").c_str(), f.unread, f.mutedRead, f.offTruth, f.singleWrong,
        f.missingLines, Value(1000 * f.firstMedian, "%.0f ms").c_str(),
        Value(1000 * f.firstLargest, "%.0f ms").c_str(), f.lateFirst, f.noFirst,
        Value(f.twinMedian, "%.2f").c_str(), Value(f.twinWorst, "%.2f").c_str(), f.realTime);
  }
  std::printf(
      "\nA single string plucked after a strum (4 s after it, or 1.5 s while it fades), and "
      "single notes of the corpus (every synthesized timbre, FluidR3's open strings, plain and "
      "through the effects) and FluidR3's two strings together: strum lines (of a single note or "
      "two strings: all; after a pluck: from 0.5 s after it); from the pluck to the "
      "first single-note line of its note, median and largest (never: plucks not read); "
      "single-note lines naming another note from 150 ms after the pluck\n");
  std::printf(
      "| source | files | strum lines | back to single notes: median | largest | never | other "
      "notes | x real time |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const auto& [row, f] : rows) {
    // neverBack is needed as well as the median: if none of a source's plucks was read back, the
    // median is -1 and the row would drop out just where it matters.
    bool gesture = f.backMedian >= 0 || f.neverBack > 0;
    bool alone = row == STRUM_SINGLE_NOTES_ROW || row == STRUM_TWO_STRINGS_ROW;
    if (!alone && !gesture) continue;
    // The third column depends on the row: for files without a strum it is their strum lines in
    // total, for the others only those that follow the pluck.
    std::printf("| %s | %d | %d | %s | %s | %d | %d | %.0fx |\n", row.c_str(), f.files,
                alone ? f.strumLines : f.afterPluck, Value(1000 * f.backMedian, "%.0f ms").c_str(),
                Value(1000 * f.backLargest, "%.0f ms").c_str(), f.neverBack, f.pluckWrong,
                f.realTime);
  }
}

void PrintStrumFailures(const std::vector<StrumFileResult>& results) {
  for (const StrumFileResult& r : results) {
    // Judged by the median, so a few stray readings do not list a copy. Median gives -1 for no
    // errors, but the check for empty keeps the intent plain.
    bool twinOff = !r.twinErrors.empty() && Median(r.twinErrors) > 0.5;
    if (r.judgement.faults.empty() && r.bad.empty() && !twinOff) continue;
    std::printf("FAIL %s (--tuning %s)\n", r.manifest.path.c_str(), TuningOf(r.manifest).c_str());
    for (const std::string& fault : r.judgement.faults) std::printf("     %s\n", fault.c_str());
    if (twinOff) {
      std::printf("     against %s: median |difference - shift| %.2f cents\n",
                  r.manifest.strum->original.c_str(), Median(r.twinErrors));
    }
    // No newline is added after the text, so bad has to end its own lines.
    if (!r.bad.empty()) std::printf("     lines that stray from the format:\n%s", r.bad.c_str());
  }
}
