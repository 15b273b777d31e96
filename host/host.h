// What the tuner's logic takes from the platform. One implementation per platform is linked in.
#pragma once

#include <cstdint>

// Sounds a tone and returns when it has sounded, so that the next tone follows without a gap.
void PlayTone(uint32_t frequencyHz, uint32_t durationMs);

// Blanks the console and puts the cursor at the top left; does nothing when output is not a
// console.
void ClearScreen();
