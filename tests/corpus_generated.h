// The corpus's generated files: synthesized timbres, strings turned while they ring, gestures
// where a new pitch comes without a new attack, and the tuner's own tones.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "corpus.h"

// A note rings until its RMS over 10 ms falls this far under its peak (or until its release).
inline constexpr double RING_DB = 40.0;

// A generated file of the corpus: its samples made by `make`, which fills in its manifest.
CorpusEntry Generated(const std::string& path, const std::string& source, int midi,
                      std::function<std::vector<float>(Manifest&)> make);

// A note's name for a file name: "Cs4" for C#4.
std::string FileNote(int midi);

void AddSynthesized(std::vector<CorpusEntry>& out);
void AddTurned(std::vector<CorpusEntry>& out);
void AddVibrato(std::vector<CorpusEntry>& out);
void AddGestures(std::vector<CorpusEntry>& out);
void AddTunerTones(std::vector<CorpusEntry>& out);

// Strums (corpus_strums.cpp): `perTuning` strums of each tuning, clean and in noise and hum;
// sampled strums with their copies shifted by sox; strums of sox's plucked string (another
// string model); a single string plucked after a strum.
void AddStrums(std::vector<CorpusEntry>& out, int perTuning);
void AddSampledStrums(std::vector<CorpusEntry>& out);
void AddKarplusStrongStrums(std::vector<CorpusEntry>& out);
void AddStrumGestures(std::vector<CorpusEntry>& out);
