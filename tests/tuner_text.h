// What the tuner writes, byte for byte: its help screen and the tone length's prompt and answers.
#pragma once

#include <string>

// These strings repeat the literals in ShowHelpScreen and PromptToneInterval instead of sharing
// them, so a change of wording there has to be made here too.
inline constexpr char kHelpText[] =
    "Guitar tuner\n"
    " Type a key and Enter, tune until the beats stop. Ctrl+C quits even mid-tone.\n"
    "\n"
    " e, a, d, g, b, E  - 6,5,4,3,2,1 strings open\n"
    " o - octave E, 1st string, 12th fret\n"
    " A - 440 Hz standard \t k - 1kHz tone\n"
    " s - strum strings sequentially\n"
    " t - adjust tone interval in milliseconds\n"
    " r - reset default time interval (400 ms)\n"
    " R - play 50 random tones between 37 - 2kHz\n"
    " i - this information \n"
    " c - clear screen\n q - quit application\n";

inline const std::string kPrompt = "Enter note interval (milliseconds) ..\n";
inline const std::string kProblem = "Problem setting interval ... resetting to default\n";
// Takes the number as text, so the caller spells out the digits, such as 4294967295 for input that
// saturates.
inline std::string IntervalSet(const std::string& ms) {
  return "Note interval set to: " + ms + " ms\n";
}
