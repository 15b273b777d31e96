// Reading lines parsed by their exact format: a line that strays from it is a line that is bad.
#include "reading_lines.h"

#include <regex>
#include <sstream>

// Turns the listener's printed text back into readings, line by line, with a regular expression
// that must match the whole line. A line that does not fit is left out of the result and appended
// to bad, if given, so a test can insist that there was none. ParseStrumReadings does the same for
// strum lines but passes over all others in silence.
std::vector<Reading> ParseReadings(const std::string& out, std::string* bad) {
  static const std::regex line(
      R"((\d+\.\d{3}) ([A-G]#?-?\d+) (\d+\.\d{3}) ([+-]\d+\.\d{2})(?: string=(\d+:[A-G]#?-?\d+))?)");
  std::vector<Reading> readings;
  std::istringstream in(out);
  std::string text;
  while (std::getline(in, text)) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) {
      if (bad != nullptr) *bad += text + "\n";
      continue;
    }
    readings.push_back({std::stod(m[1]), m[2], std::stod(m[3]), std::stod(m[4]), m[5]});
  }
  return readings;
}

// From "1.250 strum 2:B3:+0.5 1:E4:-" comes one reading at 1.25 s with two strings. The numbers
// must count down to 1 without a gap, so 3 followed by 1 makes the line bad.
std::vector<StrumReading> ParseStrumReadings(const std::string& out, std::string* bad) {
  static const std::regex start(R"((\d+\.\d{3}) strum((?: \S+)*))");
  static const std::regex string(R"((\d):([A-G]#?-?\d+):(-|[+-]\d+\.\d+))");
  std::vector<StrumReading> strums;
  std::istringstream in(out);
  std::string text;
  while (std::getline(in, text)) {
    if (text.find(" strum") == std::string::npos) continue;
    std::smatch m;
    bool fits = std::regex_match(text, m, start);
    StrumReading reading;
    if (fits) {
      reading.seconds = std::stod(m[1]);
      std::istringstream fields(m[2]);
      std::string field;
      while (fits && fields >> field) {
        std::smatch s;
        fits = std::regex_match(field, s, string);
        if (!fits) break;
        // A "-" in place of the cents means the string is not ringing; cents then stays 0 and says
        // nothing about its pitch.
        StrumStringReading r{std::stoi(s[1]), s[2], s[3] != "-", 0.0};
        if (r.ringing) r.cents = std::stod(s[3]);
        reading.strings.push_back(r);
      }
      // From the lowest string down to 1, one field each.
      for (size_t i = 0; fits && i < reading.strings.size(); ++i)
        fits = reading.strings[i].number == static_cast<int>(reading.strings.size() - i);
      // The first pattern also accepts a strum with no fields or just one, so the minimum of two
      // is checked here.
      fits = fits && reading.strings.size() >= 2;
    }
    if (fits) {
      strums.push_back(reading);
    } else if (bad != nullptr) {
      *bad += text + "\n";
    }
  }
  return strums;
}
