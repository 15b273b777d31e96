// guitar-listen's command line: what it asks for, or the one line that says what is wrong with it.
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

// Turns the command line into settings, or into one line of error text, and derives the strum
// setup from those settings. ParseListenOptions starts from the standard tuning, lets each option
// overwrite its field, and checks the strum request once all options are read. Its result carries
// an action that tells the caller whether to list tunings, show help or the version, or report an
// error. StrumSetupFor then takes the parsed options and turns the tuning's notes into frequencies
// at the chosen A4.
std::string ListenUsage() {
  return "Usage: guitar-listen [OPTION]...\n"
         "Listens to an instrument and shows the note it hears and how many cents off it is.\n"
         "\n"
         "  -i, --input FILE     read a sound file (WAV, FLAC, Ogg...) instead of listening live,\n"
         "                       and write its readings: SECONDS NOTE HZ CENTS string=N:NOTE\n"
         "  -d, --device PCM     ALSA capture device for live listening (default: default)\n"
         "  -a, --a4 HZ          reference pitch of A4, 400 to 480 (default 440)\n"
         "  -t, --tuning NAME    tuning whose strings are named: a name from --list-tunings or a\n"
         "                       list of notes such as D2,A2,D3,G3,B3,E4 (default standard)\n"
         "  -s, --strum          read every string of a strum at once for the whole session or\n"
         "                       file (without it, only while three or more strings ring)\n"
         "  -l, --list-tunings   list the tunings and exit\n"
         "  -h, --help           show this help and exit\n"
         "  -V, --version        show the version and exit\n"
         "\n"
         "Exit status: 0 on success, 1 if the sound cannot be read, 2 on a bad command line.\n";
}

std::string TuningList() {
  std::string text;
  for (const Tuning& tuning : KnownTunings()) {
    std::string line = tuning.name;
    // Pads the name so that the notes line up in a column. A name of 14 characters or more would
    // be cut or run into its notes; "seven-string" has 12.
    line.resize(14, ' ');
    for (size_t i = 0; i < tuning.strings.size(); ++i) {
      if (i > 0) line += ' ';
      line += NoteName(tuning.strings[i]);
    }
    text += line + "\n";
  }
  return text;
}

// Errors return at the first one found, through the lambda that sets both action and message. A
// repeated option overwrites the earlier value.
ParsedListenOptions ParseListenOptions(int argc, char* argv[]) {
  static const option longOptions[] = {
      {"input", required_argument, nullptr, 'i'},
      {"device", required_argument, nullptr, 'd'},
      {"a4", required_argument, nullptr, 'a'},
      {"tuning", required_argument, nullptr, 't'},
      {"strum", no_argument, nullptr, 's'},
      {"list-tunings", no_argument, nullptr, 'l'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  ParsedListenOptions parsed;
  // Dereferenced unchecked because "standard" is in the table of known tunings; removing it there
  // would break every parse.
  parsed.options.tuning = *ParseTuning("standard");
  auto fail = [&](std::string message) {
    parsed.action = ListenAction::Error;
    parsed.error = std::move(message);
    return parsed;
  };
  // Zero, not one, makes glibc reset its whole scanning state, including its place inside a
  // cluster of short options.
  optind = 0;  // start afresh, even when called again
  // Silences getopt's own messages, as the caller gets the error as text.
  opterr = 0;
  int option;
  // The leading "+" stops at the first word that is no option, and the ":" makes a missing value
  // return ':' rather than '?'.
  while ((option = getopt_long(argc, argv, "+:i:d:a:t:slhV", longOptions, nullptr)) != -1) {
    switch (option) {
      case 'i':
        parsed.options.input = optarg;
        // Catches "--input=" and an empty quoted argument, which getopt accepts as values.
        if (parsed.options.input.empty()) return fail("--input needs a file name");
        break;
      case 'd':
        parsed.options.device = optarg;
        break;
      case 'a': {
        char* end = nullptr;
        errno = 0;
        double hz = std::strtod(optarg, &end);
        // In turn: no number at all, trailing text as in "440Hz", overflow or underflow, then
        // infinity and NaN. NaN needs its own test because both range comparisons are false for
        // it.
        if (end == optarg || *end != '\0' || errno != 0 || !std::isfinite(hz) || hz < MIN_A4_HZ ||
            hz > MAX_A4_HZ) {
          return fail("--a4 wants a frequency from 400 to 480 Hz, not \"" + std::string(optarg) +
                      "\"");
        }
        parsed.options.a4Hz = hz;
        break;
      }
      case 't': {
        std::string why;
        std::optional<Tuning> tuning = ParseTuning(optarg, &why);
        if (!tuning) return fail(why);
        parsed.options.tuning = *tuning;
        break;
      }
      case 's':
        parsed.options.strum = true;
        break;
      case 'l':
        // Parsing goes on, so a later mistake is still reported, and the last of -l and -V wins.
        parsed.action = ListenAction::ListTunings;
        break;
      case 'h':
        parsed.action = ListenAction::Help;
        // Help returns at once: whatever follows it is not checked, though an error before it has
        // already been returned.
        return parsed;
      case 'V':
        parsed.action = ListenAction::Version;
        break;
      case ':':
        // A value can be missing only at the end of the line, so the word before optind is the
        // option itself.
        return fail(std::string(argv[optind - 1]) + " needs a value");
      default: {
        // getopt_long names "--help=x" by its short letter: say what was typed, and why.
        std::string typed = argv[optind - 1];
        if (typed.rfind("--", 0) == 0 && typed.find('=') != std::string::npos) {
          std::string name = typed.substr(0, typed.find('='));
          for (const struct option& known : longOptions) {
            // Matches by prefix because getopt_long accepts shortened names: "--he=x" is reported
            // as --help. The size test keeps "--=x" out, whose empty name would be a prefix of
            // every option.
            if (known.name != nullptr && known.has_arg == no_argument && name.size() > 2 &&
                std::string(known.name).rfind(name.substr(2), 0) == 0) {
              return fail("option --" + std::string(known.name) + " takes no value (\"" + typed +
                          "\")");
            }
          }
        }
        // An unknown short option leaves its letter in optopt; an unknown long one leaves 0, so
        // the whole word is quoted instead.
        if (optopt != 0) return fail(std::string("unknown option -") + static_cast<char>(optopt));
        return fail("unknown option " + typed);
      }
    }
  }
  // Scanning stopped at the first stray word, so that is the one named.
  if (optind < argc) return fail("unexpected argument \"" + std::string(argv[optind]) + "\"");
  // Whichever comes first, the tuning or --strum.
  int strings = static_cast<int>(parsed.options.tuning.strings.size());
  if (parsed.options.strum && (strings < MIN_STRUM_STRINGS || strings > MAX_STRUM_STRINGS)) {
    return fail("--strum reads tunings of " + std::to_string(MIN_STRUM_STRINGS) + " to " +
                std::to_string(MAX_STRUM_STRINGS) + " strings, and \"" +
                parsed.options.tuning.name + "\" has " + std::to_string(strings));
  }
  return parsed;
}

// Keeps the tuning's order, lowest string first. At A4 = 440, note 45 becomes 110 Hz.
StrumSetup StrumSetupFor(const ListenOptions& options) {
  StrumSetup setup;
  for (int midi : options.tuning.strings) {
    setup.stringsHz.push_back(NoteFrequency(midi, options.a4Hz));
  }
  int strings = static_cast<int>(setup.stringsHz.size());
  // An unsuitable string count switches strum reading off quietly. The parser refuses it only when
  // --strum was given, so a tuning of that size still works for single notes.
  if (strings < MIN_STRUM_STRINGS || strings > MAX_STRUM_STRINGS) {
    setup.mode = StrumMode::kOff;
  } else {
    setup.mode = options.strum ? StrumMode::kHeld : StrumMode::kAuto;
  }
  return setup;
}
