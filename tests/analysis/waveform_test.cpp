// Waveform peaks on clips built in memory: bucket sizes, the dropped tail,
// the float scaling and the mix-down.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "talvern/waveform.h"

namespace {

using audio::AudioClip;

// A mono 16-bit clip whose sample i is (i % 2000) - 1000.
AudioClip ramp16(std::int64_t n, int rate = 8000) {
    std::vector<std::uint8_t> bytes;
    for (std::int64_t i = 0; i < n; ++i) {
        // The ramp runs from -1000 to 999 and repeats every 2000 samples. The casts store each
        // value as 16-bit two's complement, low byte first.
        const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(i % 2000 - 1000));
        bytes.push_back(static_cast<std::uint8_t>(v & 0xff));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    // The third and fourth arguments are the sample width in bytes and the channel count. The
    // 8-bit (1, 1) and 32-bit (4, 1) calls below follow the same order.
    return AudioClip::from_raw(std::move(bytes), rate, 2, 1);
}

TEST(WaveformPeaks, PairCountsAndDroppedTail) {
    struct Case {
        std::int64_t n;
        std::size_t pairs;
        std::int64_t bucket;
    };
    // With 1000 buckets, the bucket size is max(1, n / 1000) using integer division. For 2999
    // samples the size is 2, so 1499 whole buckets cover 2998 samples and the last sample is
    // dropped. For 1234567 samples the size is 1234, so 1000 buckets are kept and the 567-sample
    // tail is dropped.
    const Case cases[] = {{999, 999, 1},   {1000, 1000, 1},  {1999, 1999, 1},    {2000, 1000, 2},
                          {2500, 1250, 2}, {2999, 1499, 2},  {48000, 1000, 48},  {1234567, 1000, 1234}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        const AudioClip clip = ramp16(c.n);
        const auto w = talvern::waveform_peaks_of(clip, 1000);
        ASSERT_EQ(w.peaks.size(), c.pairs);
        EXPECT_EQ(w.duration_ms, clip.duration_ms());
        // Each pair is the min and max of its own bucket; the tail is in none.
        for (std::size_t p : {std::size_t{0}, c.pairs / 2, c.pairs - 1}) {
            double lo = 1.0, hi = -1.0;
            for (std::int64_t i = static_cast<std::int64_t>(p) * c.bucket;
                 i < static_cast<std::int64_t>(p + 1) * c.bucket; ++i) {
                // The expected values come from the ramp formula divided by 2^15. Each |k| <= 1000
                // divided by 32768 is exact in float, so EXPECT_EQ can compare the values exactly.
                const double v = (i % 2000 - 1000) / 32768.0;
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            EXPECT_EQ(w.peaks[p][0], lo) << "pair " << p;
            EXPECT_EQ(w.peaks[p][1], hi) << "pair " << p;
        }
    }
}

// Zero bytes of stereo 16-bit audio means no frames. The result is no pairs and a zero duration,
// not an error.
TEST(WaveformPeaks, EmptyClip) {
    const auto w = talvern::waveform_peaks_of(AudioClip::from_raw({}, 44100, 2, 2), 1000);
    EXPECT_TRUE(w.peaks.empty());
    EXPECT_EQ(w.duration_ms, 0);
}

TEST(WaveformPeaks, FloatScalingPerWidth) {
    // 16-bit extremes.
    const AudioClip s16 = AudioClip::from_raw({0x00, 0x80, 0xff, 0x7f}, 8000, 2, 1);
    auto w = talvern::waveform_peaks_of(s16, 1);
    ASSERT_EQ(w.peaks.size(), 1u);
    EXPECT_EQ(w.peaks[0][0], -1.0);
    EXPECT_EQ(w.peaks[0][1], 0.999969482421875);
    // 8-bit: divided by 128.
    w = talvern::waveform_peaks_of(AudioClip::from_raw({0x80, 0x40}, 8000, 1, 1), 1);
    EXPECT_EQ(w.peaks[0][0], -1.0);
    EXPECT_EQ(w.peaks[0][1], 0.5);
    // 32-bit: the integer becomes a 32-bit float first, so 2^31 - 1 rounds to 1.0.
    w = talvern::waveform_peaks_of(AudioClip::from_raw({0xff, 0xff, 0xff, 0x7f, 0x01, 0x00, 0x00, 0x00}, 8000, 4, 1), 1);
    // The second sample, 1, becomes 1/2^31 and is the minimum. The first sample, 2147483647,
    // becomes 2147483648.0f as a float, so the maximum is exactly 1.0.
    EXPECT_EQ(w.peaks[0][0], static_cast<double>(1.0f / 2147483648.0f));
    EXPECT_EQ(w.peaks[0][1], 1.0);
}

TEST(WaveformPeaks, StereoIsMixedDownFirst) {
    // Frames (L, R): (1000, 3000) and (-2000, 0): means 2000 and -1000.
    auto le16 = [](std::int16_t v) {
        const auto u = static_cast<std::uint16_t>(v);
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(u & 0xff), static_cast<std::uint8_t>(u >> 8)};
    };
    std::vector<std::uint8_t> bytes;
    for (std::int16_t v : {1000, 3000, -2000, 0}) {
        const auto b = le16(v);
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    // Two frames with 1000 buckets gives a bucket size of max(1, 0) = 1. Each mixed frame is
    // therefore its own pair, with min equal to max.
    const auto w = talvern::waveform_peaks_of(AudioClip::from_raw(bytes, 8000, 2, 2), 1000);
    ASSERT_EQ(w.peaks.size(), 2u);
    EXPECT_EQ(w.peaks[0][0], 2000 / 32768.0);
    EXPECT_EQ(w.peaks[1][1], -1000 / 32768.0);
}

TEST(WaveformPeaks, ZeroBucketsIsAnError) {
    // buckets below 1 throw even when the clip itself is valid.
    EXPECT_THROW(talvern::waveform_peaks_of(ramp16(10), 0), std::invalid_argument);
}

}  // namespace
