// Sound files written for guitar-listen to read, by the tests and the benchmarks.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

// Writes `mono` (full scale -1 to 1) through libsndfile in `format` (SF_FORMAT_WAV |
// SF_FORMAT_FLOAT, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, ...) at `rate`. With two channels they
// differ (1.2 and 0.8 times the signal) and their mean is the signal. Empty when written, else
// why not.
std::string WriteSoundFile(const std::string& path, const std::vector<float>& mono,
                           int rate = 48000, int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                           int channels = 1);

// 16-bit samples as they are, as a 16-bit mono WAV.
std::string WriteSoundFile(const std::string& path, const std::vector<int16_t>& mono,
                           int rate = 48000);

// Samples of full scale -1 to 1 as 16-bit ones (rounded, clipped).
std::vector<int16_t> ToPcm16(const std::vector<float>& samples);
