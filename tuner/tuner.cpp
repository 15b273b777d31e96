// The tuner's commands: one key each, read from standard input until "q" or its end.
#include "tuner.h"

#include <ctime>
#include <iostream>

#include "host.h"

// Turns characters from standard input into tones, console text or a new tone length. PlayNote,
// StrumOpenStrings and PlayRandomTones pass ToneInterval to PlayTone, so a length that is set or
// reset holds for the tones that follow. main starts the sound before RunCommandLoop and stops it
// once the loop returns.
uint32_t ToneInterval = DEFAULT_TONE_INTERVAL_MS;

namespace {

void PlayNote(char command) {
  for (const Note& note : NoteTable) {
    if (note.command == command) {
      PlayTone(note.frequencyHz, ToneInterval);
      return;
    }
  }
}

}  // namespace

void RunCommandLoop() {
  char command;
  // std::cin is tied to std::cout: every read flushes what was written before it.
  while (std::cin.get(command)) {
    switch (command) {
      case 'q':
        return;
      case 'c':
        ClearScreen();
        break;
      case 'i':
        ShowHelpScreen();
        break;
      case 'e':
      case 'a':
      case 'd':
      case 'g':
      case 'b':
      case 'E':
      case 'o':
      case 'A':
      case 'k':
        PlayNote(command);
        break;
      case 's':
        StrumOpenStrings();
        break;
      case 'R':
        PlayRandomTones();
        break;
      case 't':
        PromptToneInterval();
        break;
      case 'r':
        ResetToneInterval();
        break;
      // The newline after a key arrives here as a character of its own and is ignored, like an
      // unknown key.
      default:
        break;
    }
  }
}

void ShowHelpScreen() {
  ClearScreen();
  std::cout << "Guitar tuner\n"
            << " Type a key and Enter, tune until the beats stop. Ctrl+C quits even mid-tone.\n"
            << "\n"
            << " e, a, d, g, b, E  - 6,5,4,3,2,1 strings open\n"
            << " o - octave E, 1st string, 12th fret\n"
            << " A - 440 Hz standard \t k - 1kHz tone\n"
            << " s - strum strings sequentially\n"
            << " t - adjust tone interval in milliseconds\n"
            << " r - reset default time interval (400 ms)\n"
            << " R - play 50 random tones between 37 - 2kHz\n"
            << " i - this information \n"
            << " c - clear screen\n q - quit application\n";
}

void StrumOpenStrings() {
  // Relies on NoteTable's order: its first six entries must stay the open strings.
  for (size_t string = 0; string < 6; ++string) {
    PlayTone(NoteTable[string].frequencyHz, ToneInterval);
  }
}

uint32_t NextRandomValue(uint32_t& state) {
  // The classic linear congruential generator of C libraries, in 32-bit arithmetic.
  state = state * 214013u + 2531011u;
  // Drops the low 16 bits and keeps the next 15: from state 1 the new state is 2745024 and the
  // draw 41.
  return (state >> 16) & RANDOM_VALUE_MAX;
}

uint32_t RandomToneFrequency(uint32_t draw) {
  // Multiplying first keeps the fraction, and the largest product, 65534000, fits 32 bits. Draw 41
  // gives 37 + 82000 / 32767 = 39 Hz; only draw 32767 reaches 2037 Hz.
  return RANDOM_TONE_BASE_HZ + (draw * RANDOM_TONE_SPAN_HZ) / RANDOM_VALUE_MAX;
}

void PlayRandomTones() {
  // Seeded from the clock at every burst: two bursts in the same second sound alike.
  uint32_t state = static_cast<uint32_t>(std::time(nullptr));
  for (uint32_t tone = 0; tone < RANDOM_TONE_COUNT; ++tone) {
    PlayTone(RandomToneFrequency(NextRandomValue(state)), ToneInterval);
  }
}

void PromptToneInterval() {
  std::cout << "Enter note interval (milliseconds) ..\n";
  // On failure the character that stopped the read stays in the stream, and RunCommandLoop takes
  // it as the next command.
  if (std::optional<uint32_t> interval = ReadUnsigned32(std::cin)) {
    ToneInterval = *interval;
    std::cout << "Note interval set to: " << ToneInterval << " ms\n";
  } else {
    std::cout << "Problem setting interval ... resetting to default\n";
    ToneInterval = DEFAULT_TONE_INTERVAL_MS;
  }
}

void ResetToneInterval() { ToneInterval = DEFAULT_TONE_INTERVAL_MS; }
