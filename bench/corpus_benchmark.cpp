// The corpus evaluator: runs guitar-listen (and, in full, aubio's yin) over every file of the
// corpus, making the files first where they are missing, and prints what went wrong per file
// (with the played note's partials) and a line of figures per source.
// With --strum, the strum corpus instead: strums in every tuning, sampled strums and their shifted
// copies, plucks after a strum, and single notes, which must give no strum reading.
// Usage: corpus_benchmark [--quick] [--strum] [--slice] [--corpus DIR] [--only TEXT] [--jobs N]
//                         path/to/guitar-listen
//        corpus_benchmark --make [--strum] [--slice] [--corpus DIR] [--only TEXT] [--jobs N]
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "corpus.h"
#include "corpus_eval.h"
#include "notes.h"
#include "sound_file.h"

namespace {

namespace fs = std::filesystem;

void Usage(const char* name) {
  std::fprintf(stderr,
               "usage: %s [--quick] [--strum] [--slice] [--corpus DIR] [--only TEXT] [--jobs N] "
               "path/to/guitar-listen\n"
               "       %s --make [--strum] [--slice] [--corpus DIR] [--only TEXT] [--jobs N]\n"
               "  --make    only make the files that are missing, with their manifests\n"
               "  --quick   guitar-listen alone (no aubio), failing files and a line per source\n"
               "  --strum   the strum corpus: failing files and the strum tables\n"
               "  --slice   only the tests' slice of the corpus\n"
               "  --corpus  where the files are made and kept (default: the build's corpus/)\n"
               "  --only    only files whose path contains TEXT (may be repeated)\n"
               "  --jobs    detector runs at a time (default 2)\n",
               name, name);
}

// Figures start at -1 for "nothing measured", and real ones are absolute errors, so a negative
// value is shown as a dash.
std::string Cents(double value) {
  if (value < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// Prints only failing files, and reads the sound of those again to show the levels of the played
// note's partials, which help tell a detector's mistake from a weak fundamental.
void PrintFailures(const fs::path& dir, const std::vector<FileResult>& results) {
  for (const FileResult& r : results) {
    if (!r.Failed()) continue;
    const Manifest& m = r.manifest;
    int rate = 0;
    std::vector<float> samples = ReadMono((dir / m.path).string(), &rate);
    // A midi number below 0 means there is no played note to measure partials of, so the spectrum
    // stays empty.
    std::string spectrum =
        m.midi >= 0 ? PartialLevels(samples, rate, NoteFrequency(m.midi, DEFAULT_A4_HZ)) : "";
    std::printf("FAIL %s  %s: %s | %s\n", m.path.c_str(), NoteNameOf(m.midi).c_str(),
                ReadCounts(r.judgement).c_str(), spectrum.c_str());
    for (const std::string& fault : r.judgement.faults) std::printf("     %s\n", fault.c_str());
    if (r.flips > 0) {
      std::printf("     %d moments read as another note than in %s\n", r.flips, m.twin.c_str());
    }
  }
}

void PrintSources(const char* detector, const std::vector<FileResult>& results) {
  std::printf("\n%s, per source:\n", detector);
  for (const auto& [source, s] : BySource(results)) {
    // The guard keeps a source without readings from dividing by zero. The 100.0 makes the
    // division floating: 3 wrong of 200 readings give 1.5%.
    double share = s.readings ? 100.0 * s.wrong / s.readings : 0.0;
    std::printf(
        "%-44s files %4d  readings %6d  wrong %5d (%4.1f%%)  notes %4d  unread %3d  "
        "dither flips %3d  failing files %3d",
        (source + ":").c_str(), s.files, s.readings, s.wrong, share, s.notes, s.unread, s.flips,
        s.failing);
    // Each group of figures is printed only where its median was set, so a source without turned
    // strings or vibratos gets a shorter line. The newline comes after the last group.
    if (s.errorMedian >= 0) {
      std::printf("  error (cents): median %s, worst %s", Cents(s.errorMedian).c_str(),
                  Cents(s.errorWorst).c_str());
    }
    if (s.movingMedian >= 0) {
      std::printf(
          "  turned (cents): moving median %s, after stop worst %s (from 100 ms %s, all "
          "within 0.2 from %.0f ms), still median %s",
          Cents(s.movingMedian).c_str(), Cents(s.afterStopWorst).c_str(),
          Cents(s.settledWorst).c_str(), s.settleMs, Cents(s.stillMedian).c_str());
    }
    if (s.swingingMedian >= 0) {
      std::printf("  vibrato (cents): median %s, 90%% within %s", Cents(s.swingingMedian).c_str(),
                  Cents(s.swingingP90).c_str());
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, slice = false, make = false, strum = false;
  int jobs = 2;
  fs::path dir;
  std::vector<std::string> only;
  std::string program;
  // Value options test hasValue first, so a trailing "--corpus" without its value matches no
  // option branch, isn't accepted as a program either, and ends in the usage message.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--quick") {
      quick = true;
    } else if (arg == "--strum") {
      strum = true;
    } else if (arg == "--make") {
      make = true;
    } else if (arg == "--slice") {
      slice = true;
    } else if (arg == "--corpus" && hasValue) {
      dir = argv[++i];
    } else if (arg == "--only" && hasValue) {
      only.push_back(argv[++i]);
    } else if (arg == "--jobs" && hasValue) {
      // atoi gives 0 for text that isn't a number, and the lower bound turns that and negative
      // counts into one job.
      jobs = std::max(1, std::atoi(argv[++i]));
    } else if (arg.rfind("--", 0) != 0 && program.empty()) {
      // Reached by the first argument that doesn't start with "--"; a second one is refused. The
      // absolute form makes a bare name mean a file in the current folder, both for the access
      // check and for the runs.
      program = fs::absolute(arg).string();
    } else {
      Usage(argv[0]);
      return 2;
    }
  }
  // Exactly one of the two must be given: --make without a program, or a program without --make.
  // Both together or neither gives the usage message.
  if (program.empty() != make) {
    Usage(argv[0]);
    return 2;
  }
  if (!program.empty() && access(program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "corpus_benchmark: cannot run %s\n", program.c_str());
    return 2;
  }
  // The build folder's corpus/: this program is BUILD/bench/corpus_benchmark.
  if (dir.empty()) dir = fs::canonical("/proc/self/exe").parent_path().parent_path() / "corpus";

  // --strum chooses the kind of corpus and --slice its size, so the two flags combine into four
  // lists.
  std::vector<CorpusEntry> entries =
      strum ? (slice ? StrumSlice() : StrumCorpus()) : (slice ? CorpusSlice() : FullCorpus());
  if (!only.empty()) {
    // An entry stays if its path contains any one of the texts. Filtering comes before rendering,
    // so files left out aren't made. A file whose twin or original is filtered out is still
    // judged, but without that comparison.
    std::erase_if(entries, [&](const CorpusEntry& e) {
      return std::none_of(only.begin(), only.end(), [&](const std::string& text) {
        return e.manifest.path.find(text) != std::string::npos;
      });
    });
  }
  std::string error;
  // Must come before the manifests are loaded, as it makes the missing files. A failure here exits
  // with 1, while wrong arguments exit with 2.
  if (!RenderCorpus(dir, entries, jobs, &error)) {
    std::fprintf(stderr, "corpus_benchmark: %s\n", error.c_str());
    return 1;
  }
  if (make) return 0;
  std::vector<Manifest> manifests;
  for (const CorpusEntry& e : entries) {
    // The judging uses the manifest stored in the corpus folder, not the entry's own. One missing
    // manifest stops the whole run, so the figures can't silently cover fewer files.
    std::optional<Manifest> m = LoadManifest(dir, e.manifest.path);
    if (!m) {
      std::fprintf(stderr, "corpus_benchmark: no manifest for %s\n", e.manifest.path.c_str());
      return 1;
    }
    manifests.push_back(*m);
  }
  std::printf("corpus: %zu files in %s\n", manifests.size(), dir.c_str());
  // Strums have their own judgements and tables and leave here, so --quick changes nothing for
  // them. Failing files are reported in the output and not in the exit status.
  if (strum) {
    std::vector<StrumFileResult> results = EvaluateStrums(dir, manifests, program, jobs);
    std::printf("\nguitar-listen (%s), failing files:\n", program.c_str());
    PrintStrumFailures(results);
    PrintStrumTables(StrumRows(results));
    return 0;
  }

  std::vector<FileResult> ours = EvaluateCorpus(dir, manifests, ListenDetector(program), jobs);
  std::printf("\nguitar-listen (%s), failing files:\n", program.c_str());
  PrintFailures(dir, ours);
  std::vector<FileResult> aubio;
  // aubio goes over the same manifests with the same judge, so its lines compare directly with
  // those above. --quick saves this second pass.
  if (!quick) {
    aubio = EvaluateCorpus(dir, manifests, AubioDetector(), jobs);
    std::printf("\naubiopitch -p yin -B 4096 -H 512, failing files:\n");
    PrintFailures(dir, aubio);
  }
  // The tables come after both lists of failures, which puts the two summaries together at the end
  // of the output.
  PrintSources("guitar-listen", ours);
  if (!quick) PrintSources("aubiopitch -p yin", aubio);
  return 0;
}
