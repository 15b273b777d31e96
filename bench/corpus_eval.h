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
  // error within 200 ms after it stops, the largest of the files' medians where it stands still.
  double movingMedian = -1, afterStopWorst = -1, stillMedian = -1;
  // Notes whose true pitch is known: median and largest |error| in cents over all their readings.
  double errorMedian = -1, errorWorst = -1;
};
// By source, in the order the sources first appear; the last entry is "all".
std::vector<std::pair<std::string, SourceFigures>> BySource(const std::vector<FileResult>& results);
