// The fine pitch: the phases of a note's first partials followed from frame to frame, in the way a
// strobe follows them, and fitted over time. Where the pitch stands still, the longest stretch
// that keeps to one frequency gives the reading; where it moves (a peg turned while the string
// rings, a vibrato), a short fit of frequency and its rate of change, read at the newest sample,
// follows it. Where the string is plucked again, the fit starts again from the pluck.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "sample_ring.h"

inline constexpr int TRACKED_PARTIALS = 4;
inline constexpr int TRACKED_FRAMES = 256;

// How far partial k's reading of the fundamental may be off, as the inverse of its square in
// cents: its own scatter, and for an upper partial, how sharp a stiff string makes it. The strum
// reader weighs a string's partials by it too.
double PartialWeight(double scatterCents, int k);

struct PhaseFrame {
  double t;                         // centre of the frame, samples after the reference
  double phase[TRACKED_PARTIALS];   // of each partial, unwrapped, radians
  double weight[TRACKED_PARTIALS];  // squared amplitude
  double level[TRACKED_PARTIALS];   // log of the amplitude
};

struct PhaseTracker {
  double rate = 0.0;
  double noteHz = 0.0;  // centre of the demodulation
  int64_t referenceAt = 0;
  int64_t firstFrameAt = 0;  // no frame starts before this sample
  int frameLength = 0;
  int partials = 1;
  std::vector<std::complex<double>> kernels;  // frameLength for each partial, in place
  // Sums of the window (its sum made 1) times 1, n and n^2, over samples n and those after it.
  std::vector<double> windowTail[3];
  int maxFrameLength = 0;
  PhaseFrame frames[TRACKED_FRAMES];
  int frameCount = 0;
  int frameHead = 0;                     // index of the oldest
  double slopes[TRACKED_PARTIALS] = {};  // of each partial's phase, radians per sample
  double fittedHz = 0.0;
  double fittedCents = 0.0;  // how far off the fit may be
  bool trusted = false;      // the fit is good enough to show
  bool followed = false;     // ...or, once the note is shown, to follow a pitch on the move
  double peakAmplitude = 0.0;
  double fitFrom = 0.0;    // frames before this time are not fitted: the note changed since
  double stillFrom = 0.0;  // ...nor over more than the shortest stretch: the pitch leapt
  // Which way a move last went (+1 up, -1 down, 0 none), since when, and how long it kept its
  // way before (a vibrato's half swing; samples).
  int heading = 0;
  double headingFrom = 0.0;
  double halfSwing = INFINITY;
  double backgroundPower = 0.0;  // what was heard before the note, mean power per sample
  // Partials that read another pitch than the note's, or are faint, are left out of the fit
  // (false when a note starts).
  bool ownPartialsOnly = false;
};

PhaseTracker MakePhaseTracker(double rate, int maxFrameLength);

// Starts following a note at `frequencyHz` whose sound begins at sample `firstFrameAt`, over a
// background of `backgroundPower` (mean power per sample; 0 where none was heard).
void StartPhaseTracker(PhaseTracker& p, double frequencyHz, int64_t firstFrameAt,
                       double backgroundPower);

// Takes the frame that ends at sample `end` (the newest, or one a little older when a note is
// found late), if a whole frame follows firstFrameAt. With `fit`, fits the frames so far for a
// reading at `end`; between readings the last fit's slopes are enough to follow the phases.
// `amplitude` is that of the partials together in this frame.
bool TrackPhases(PhaseTracker& p, const SampleRing& ring, int64_t end, bool fit, double& amplitude);
