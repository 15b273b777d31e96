// The sound streams' clock in nanoseconds, on counts far past what a test can wait for: a capture
// stream at 48 kHz passes 2^63 ns worth of frames times 10^9 after about 53 hours.
#include <gtest/gtest.h>

#include <cstdint>

#include "alsa_common.h"

namespace {

struct ClockCase {
  const char* name;
  uint64_t frames;
  unsigned rate;
  int64_t ns;
};

void PrintTo(const ClockCase& c, std::ostream* out) { *out << c.name; }

class StreamClock : public testing::TestWithParam<ClockCase> {};

TEST_P(StreamClock, FramesAndNanosecondsBothWays) {
  const ClockCase& c = GetParam();
  EXPECT_EQ(FramesToNs(c.frames, c.rate), c.ns) << c.frames << " frames at " << c.rate << " Hz";
  EXPECT_EQ(NsToFrames(c.ns, c.rate), c.frames) << c.ns << " ns at " << c.rate << " Hz";
}

INSTANTIATE_TEST_SUITE_P(
    Counts, StreamClock,
    testing::Values(ClockCase{"nothing", 0, 48000, 0},
                    ClockCase{"one_block", 480, 48000, 10'000'000},
                    ClockCase{"a_second_at_44100", 44100, 44100, 1'000'000'000},
                    // 9.3e9 frames times 10^9 is past 2^63: the product alone would overflow.
                    ClockCase{"past_53_hours", 9'300'000'000, 48000, 193'750'000'000'000},
                    ClockCase{"a_year", 48000ull * 86400 * 365, 48000,
                              86400ll * 365 * kNsPerSecond},
                    ClockCase{"a_year_and_a_frame_at_44100", 44100ull * 86400 * 365 + 441, 44100,
                              86400ll * 365 * kNsPerSecond + 10'000'000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamClock, ABlockBehindAfter53HoursIsNoOverrun) {
  // The machine's clock and the stream's, both moved on by 53.8 hours of 48 kHz: the program is as
  // far behind as it was at the start, not a garbage figure that reopens the stream.
  const unsigned rate = 48000;
  const int64_t startedNs = 5 * kNsPerSecond;
  for (uint64_t frames : {uint64_t{0}, uint64_t{9'300'000'000}, uint64_t{96'000'000'000}}) {
    int64_t nowNs = startedNs + FramesToNs(frames, rate) + 10'000'000;
    EXPECT_EQ(StreamBehindNs(nowNs, startedNs, frames, rate), 10'000'000)
        << "after " << frames << " frames";
    EXPECT_EQ(NsToFrames(StreamBehindNs(nowNs, startedNs, frames, rate), rate), 480u)
        << "frames lost, after " << frames << " frames";
  }
}

}  // namespace
