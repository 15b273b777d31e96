// Digital silence that the pitch engine need not hear: a live input that gives zeros (a muted or
// idle source) costs no engine work once the engine has heard enough of them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pitch.h"

struct SilenceGate {
  uint64_t silentFed = 0;  // zeros fed in a row, in whole blocks
  uint64_t skipped = 0;    // zeros not fed, all told
};

// Feeds `samples` to the engine as FeedPitchEngine does, except blocks of zeros that come after a
// second of zeros already fed: by then the engine has forgotten every sound, ended every note and
// learnt a background of silence, so more zeros change nothing in it but its clock, which
// SkipPitchEngine moves on instead. The readings are the same as without the gate.
void FeedThroughGate(SilenceGate& gate, PitchEngine& engine, std::span<const float> samples,
                     std::vector<PitchReading>& readings);
