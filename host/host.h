// What the tuner's logic takes from the platform. One implementation per platform is linked in.
#pragma once

#include <cstdint>

// Starts the sound, first thing in main: where the sound device opens on a thread of its own, it
// opens while the help screen is read.
void StartSound();

// Plays out what is still queued, within a time limit, and gives `status` back for main to return.
// Where the device does not answer, the program ends here, with `status`.
int StopSound(int status);

// Sounds a tone and returns when it has sounded, so that the next tone follows without a gap.
void PlayTone(uint32_t frequencyHz, uint32_t durationMs);

// Blanks the console and puts the cursor at the top left; does nothing when output is not a
// console.
void ClearScreen();
