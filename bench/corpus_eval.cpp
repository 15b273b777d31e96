// Detectors run over the corpus, their judgements summed up per source.
#include "corpus_eval.h"

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include "notes.h"
#include "process.h"
#include "reading_lines.h"

namespace {

double Median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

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
    while (in >> r.seconds >> r.hz) {
      if (r.hz > 0.0) out.push_back(r);
    }
    return out;
  };
}

bool FileResult::Failed() const { return judgement.wrong > 0 || judgement.unread > 0 || flips > 0; }

std::vector<FileResult> EvaluateCorpus(const std::filesystem::path& dir,
                                       const std::vector<Manifest>& manifests,
                                       const Detector& detector, int jobs) {
  std::vector<std::vector<TimedPitch>> readings(manifests.size());
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next++) < manifests.size();)
      readings[i] = detector((dir / manifests[i].path).string());
  };
  std::vector<std::thread> threads;
  for (int j = 0; j < std::max(1, jobs); ++j) threads.emplace_back(worker);
  for (std::thread& t : threads) t.join();

  std::map<std::string, size_t> index;
  for (size_t i = 0; i < manifests.size(); ++i) index[manifests[i].path] = i;
  std::vector<FileResult> results;
  for (size_t i = 0; i < manifests.size(); ++i) {
    FileResult result{manifests[i], Judge(manifests[i], readings[i]), 0};
    auto twin = index.find(manifests[i].twin);
    if (!manifests[i].twin.empty() && twin != index.end()) {
      result.flips = DecisionFlips(readings[i], readings[twin->second], 0.005);
    }
    results.push_back(result);
  }
  return results;
}

namespace {

SourceFigures Figures(const std::vector<const FileResult*>& results) {
  SourceFigures s;
  std::vector<double> errors;
  for (const FileResult* r : results) {
    const Judgement& j = r->judgement;
    ++s.files;
    s.readings += j.readings;
    s.wrong += j.wrong;
    s.notes += j.notes;
    s.unread += j.unread;
    s.flips += r->flips;
    s.failing += r->Failed();
    s.movingMedian = std::max(s.movingMedian, Median(j.moving));
    if (!j.afterStop.empty())
      s.afterStopWorst =
          std::max(s.afterStopWorst, *std::max_element(j.afterStop.begin(), j.afterStop.end()));
    s.stillMedian = std::max(s.stillMedian, Median(j.still));
    errors.insert(errors.end(), j.errors.begin(), j.errors.end());
  }
  if (!errors.empty()) {
    s.errorMedian = Median(errors);
    s.errorWorst = *std::max_element(errors.begin(), errors.end());
  }
  return s;
}

}  // namespace

std::vector<std::pair<std::string, SourceFigures>> BySource(
    const std::vector<FileResult>& results) {
  std::vector<std::pair<std::string, std::vector<const FileResult*>>> sources;
  std::vector<const FileResult*> all;
  for (const FileResult& r : results) {
    auto found = std::find_if(sources.begin(), sources.end(),
                              [&](const auto& entry) { return entry.first == r.manifest.source; });
    if (found == sources.end()) {
      sources.emplace_back(r.manifest.source, std::vector<const FileResult*>{});
      found = sources.end() - 1;
    }
    found->second.push_back(&r);
    all.push_back(&r);
  }
  std::vector<std::pair<std::string, SourceFigures>> out;
  for (const auto& [source, list] : sources) out.emplace_back(source, Figures(list));
  out.emplace_back("all", Figures(all));
  return out;
}
