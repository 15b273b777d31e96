// Reading lines parsed by their exact format: a line that strays from it is a line that is bad.
#include "reading_lines.h"

#include <regex>
#include <sstream>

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
