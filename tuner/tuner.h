// The tuner's logic: the command loop and its commands. It reaches the sound and the screen only
// through PlayTone and ClearScreen (host.h), and the console through std::cin and std::cout.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <optional>

inline constexpr uint32_t DEFAULT_TONE_INTERVAL_MS = 400;

inline constexpr uint32_t RANDOM_TONE_COUNT = 50;
inline constexpr uint32_t RANDOM_TONE_BASE_HZ = 37;
inline constexpr uint32_t RANDOM_TONE_SPAN_HZ = 2000;
inline constexpr uint32_t RANDOM_VALUE_MAX = 32767;

// Length of every tone in milliseconds; the one piece of state that outlives a command.
extern uint32_t ToneInterval;

struct Note {
  char command;
  uint32_t frequencyHz;
};

// The single-tone commands. The first six are the open strings, 6th to 1st.
inline constexpr std::array<Note, 9> NoteTable = {{
    {'e', 82},
    {'a', 110},
    {'d', 147},
    {'g', 196},
    {'b', 247},
    {'E', 330},
    {'o', 659},
    {'A', 440},
    {'k', 1000},
}};

// Reads one-character commands from standard input until "q" or the end of input.
void RunCommandLoop();

void ShowHelpScreen();
void StrumOpenStrings();
void PlayRandomTones();
void PromptToneInterval();
void ResetToneInterval();

// The random tones' generator: 15-bit draws (0 to RANDOM_VALUE_MAX) that are the same for the same
// seed on every platform and compiler.
uint32_t NextRandomValue(uint32_t& state);
uint32_t RandomToneFrequency(uint32_t draw);

// Reads an unsigned decimal number as a 32-bit "%lu" conversion does: skips white space, takes an
// optional sign and the digits, and leaves the first character after them in the stream. Too large
// saturates at 4294967295, a minus sign negates modulo 2^32. Empty when no digit could be read.
std::optional<uint32_t> ReadUnsigned32(std::istream& in);
