// Sample generation for hosts that synthesize their tones: 16-bit mono sine at a fixed rate,
// made a chunk at a time so that a tone of any length needs no more memory than one chunk.
#pragma once

#include <cstdint>
#include <span>

inline constexpr uint32_t TONE_SAMPLE_RATE = 48000;
// Raised-cosine fade at both ends of every tone, so that tones start and stop without a click.
inline constexpr uint64_t TONE_FADE_FRAMES = TONE_SAMPLE_RATE * 5 / 1000;
// Peak of the sine: -6 dBFS.
inline constexpr double TONE_PEAK = 16384.0;

inline constexpr uint64_t ToneFrames(uint32_t durationMs) {
  return uint64_t{durationMs} * TONE_SAMPLE_RATE / 1000;
}

// Sample number `index` of a tone `totalFrames` long.
int16_t ToneSample(uint32_t frequencyHz, uint64_t totalFrames, uint64_t index);

// Fills `out` with the tone's samples from `firstIndex` on; past the tone's end it writes silence.
void FillToneChunk(uint32_t frequencyHz, uint64_t totalFrames, uint64_t firstIndex,
                   std::span<int16_t> out);
