// Runs a pitch detector (guitar-listen or aubio) over the corpus and sums up its judgements per
// source: shared by the corpus evaluator and the listening benchmark.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "corpus.h"

using Detector = std::function<std::vector<TimedPitch>(const std::string& path)>;
// `guitar-listen --input FILE`'s readings.
Detector ListenDetector(const std::string& program);
// aubiopitch -p yin -B 4096 -H 512 -u freq: a frequency every 512 samples, its zeros left out.
Detector AubioDetector();

struct FileResult {
  Manifest manifest;
  Judgement judgement;
  int flips = 0;  // moments its dither twin reads as another note
  bool Failed() const;
};

// Every file judged, `jobs` detector runs at a time.
std::vector<FileResult> EvaluateCorpus(const std::filesystem::path& dir,
                                       const std::vector<Manifest>& manifests,
                                       const Detector& detector, int jobs);

struct SourceFigures {
  int files = 0, readings = 0, wrong = 0, notes = 0, unread = 0, flips = 0, failing = 0;
  // Turned strings (cents): the largest of the files' medians while the pitch moves, the largest
  // error within 200 ms after it stops and from 100 ms after it, the largest of the files'
  // medians where it stands still.
  double movingMedian = -1, afterStopWorst = -1, settledWorst = -1, stillMedian = -1;
  // Turned strings: the longest wait from the stop until every reading is within 0.2 cent (ms).
  double settleMs = -1;
  // Vibratos: |reading - true pitch| in cents while the pitch swings, median and 90th percentile
  // of all the readings.
  double swingingMedian = -1, swingingP90 = -1;
  // Notes whose true pitch is known: median and largest |error| in cents over all their readings.
  double errorMedian = -1, errorWorst = -1;
};
// By source, in the order the sources first appear; the last entry is "all".
std::vector<std::pair<std::string, SourceFigures>> BySource(const std::vector<FileResult>& results);

// --- Strums -------------------------------------------------------------------------------------

// guitar-listen over a strum corpus file (or a single note), read with its tuning.
struct StrumFileResult {
  Manifest manifest;
  StrumJudgement judgement;
  std::vector<double> twinErrors;  // a shifted copy against its original
  std::string bad;                 // strum lines that stray from their format
  double soundS = 0, cpuS = 0;
};
std::vector<StrumFileResult> EvaluateStrums(const std::filesystem::path& dir,
                                            const std::vector<Manifest>& manifests,
                                            const std::string& program, int jobs);

inline constexpr double STRUM_FIRST_TARGET_S = 0.3;

struct StrumFigures {
  int files = 0, strings = 0;                // strings ringing
  double errorMedian = -1, errorWorst = -1;  // cents, against the truth, from 400 ms
  int unread = 0, mutedRead = 0, offTruth = 0, singleWrong = 0, missingLines = 0, misnamed = 0;
  double firstMedian = -1, firstLargest = -1;  // from the strum to its first strum line, s
  int noFirst = 0;                             // strums without a strum line
  int lateFirst = 0;  // strums whose first strum line comes after STRUM_FIRST_TARGET_S
  double twinMedian = -1, twinWorst = -1;  // shifted copies against their originals, cents
  int strumLines = 0;                      // single notes: all are wrong
  int afterPluck = 0;  // strum lines from 0.5 s after a single pluck that follows a strum
  double backMedian = -1, backLargest = -1;  // from that pluck to a single-note line of it, s
  int neverBack = 0, pluckWrong = 0;
  double realTime = 0;  // sound time / CPU time of the program
};
inline constexpr const char* STRUM_SINGLE_NOTES_ROW = "single notes of the corpus";
// Two strings struck together: no strum either (a strum is three or more).
inline constexpr const char* STRUM_TWO_STRINGS_ROW = "two strings together";
inline constexpr const char* STRUM_ALL_ROW = "all strums";
// A row per source of strums, one for all the single notes, and one for all the strums.
std::vector<std::pair<std::string, StrumFigures>> StrumRows(
    const std::vector<StrumFileResult>& results);
// The strum tables in Markdown, with what their figures are.
void PrintStrumTables(const std::vector<std::pair<std::string, StrumFigures>>& rows);
// The files whose judgement has a fault, with the faults.
void PrintStrumFailures(const std::vector<StrumFileResult>& results);
