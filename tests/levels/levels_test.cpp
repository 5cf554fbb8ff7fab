// Sample arrays, speech masks and level meters.
#include "talvern/levels.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "audio/loudness_meter.h"
#include "talvern/talvern.h"
#include "tests/audio/test_signals.h"

using audio::AudioClip;
using talvern::SampleArray;
using talvern::SpeechMask;
using talvern::SpeechRegion;
using test_signals::clip_of;

namespace {

// Negated with a unary minus, this is the value every loudness call in the file must return when
// it makes no measurement.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Yields lo..hi inclusive in ascending order, so a clip built from it holds each sample value of
// that range exactly once; lo above hi gives an empty vector.
std::vector<std::int32_t> every_value(std::int32_t lo, std::int32_t hi) {
    std::vector<std::int32_t> v;
    for (std::int32_t s = lo; s <= hi; ++s) v.push_back(s);
    return v;
}

// The integer samples a channels-first or one-dimensional array becomes.
std::vector<std::int32_t> written(const SampleArray& a, int width, int channels) {
    // The reference clip has no samples and only lends its width, channel count and rate, so any
    // shape that does not fit the channel count surfaces here as the throw from
    // float_array_to_segment.
    return talvern::float_array_to_segment(a, clip_of({}, 48000, width, channels)).samples();
}

// A mask with the frames of the given half-open ranges set.
SpeechMask mask_of(std::size_t n, const std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
    SpeechMask m(n, 0);
    // Each pair is half-open, so a pair with b not above a sets nothing, and overlapping pairs set
    // the same frames twice, giving their union; every b must not exceed n.
    for (const auto& [a, b] : ranges)
        for (std::size_t i = a; i < b; ++i) m[i] = 1;
    return m;
}

}  // namespace

TEST(SampleArrays, EightAndSixteenBitClipsRoundTripUnchanged) {
    // Every 8-bit value once, mono: converting to floats and back against the same clip must give
    // identical bytes, so scaling and truncation lose nothing at this width.
    const AudioClip eight = clip_of(every_value(-128, 127), 8000, 1, 1);
    EXPECT_EQ(talvern::float_array_to_segment(talvern::segment_to_float_array(eight), eight).raw(), eight.raw());

    // 65536 values interleaved as stereo are 32768 frames; the channels-first layout must also
    // round-trip byte for byte.
    const AudioClip sixteen = clip_of(every_value(-32768, 32767), 48000, 2, 2);
    const SampleArray cf = talvern::segment_to_float_array(sixteen, true);
    EXPECT_EQ(talvern::float_array_to_segment(cf, sixteen).raw(), sixteen.raw());

    const AudioClip mono = clip_of(every_value(-32768, 32767), 44100, 2, 1);
    const AudioClip back = talvern::float_array_to_segment(talvern::segment_to_float_array(mono), mono);
    // The default layout on a mono clip round-trips too, and the frame rate comes back from the
    // reference.
    EXPECT_EQ(back.raw(), mono.raw());
    EXPECT_EQ(back.frame_rate(), 44100);
}

TEST(SampleArrays, FourByteSamplesKeepTwentyFourBits) {
    // The values are the extremes of 32 bits, 1, 2^24+1 and 2^30; a float keeps 24 significant
    // bits.
    const AudioClip clip = clip_of({2147483647, -2147483647 - 1, 1, 16777217, 1 << 30}, 48000, 4, 1);
    const SampleArray a = talvern::segment_to_float_array(clip);
    EXPECT_EQ(a.values[0], 1.0f);  // the largest positive sample rounds up to full scale
    EXPECT_EQ(a.values[1], -1.0f);
    // 2^30 divided by the full scale 2^31 is exactly 0.5.
    EXPECT_EQ(a.values[4], 0.5f);
    // 1.0f maps back to 2147483647 rather than overflowing. 1 survives because 2^-31 is exact in a
    // float, but 16777217 needs 25 bits and rounds to 16777216.
    EXPECT_EQ(talvern::float_array_to_segment(a, clip).samples(),
              (std::vector<std::int32_t>{2147483647, -2147483647 - 1, 1, 16777216, 1 << 30}));
}

TEST(SampleArrays, LayoutsFollowTheInterleavedOrder) {
    // Interleaved a0 b0 a1 b1 a2 b2.
    const AudioClip stereo = clip_of({1, -1, 2, -2, 3, -3}, 48000, 2, 2);
    // The default layout is frames first, shape {frames, channels}, so at(frame, channel) reads
    // the interleaved order directly.
    const SampleArray ff = talvern::segment_to_float_array(stereo);
    EXPECT_EQ(ff.shape, (std::vector<std::size_t>{3, 2}));
    EXPECT_EQ(ff.at(1, 0), 2.0f / 32768);
    EXPECT_EQ(ff.at(1, 1), -2.0f / 32768);
    // Channels first gives shape {channels, frames}, with each channel's samples contiguous.
    const SampleArray cf = talvern::segment_to_float_array(stereo, true);
    EXPECT_EQ(cf.shape, (std::vector<std::size_t>{2, 3}));
    EXPECT_EQ(cf.values, (std::vector<float>{1.0f / 32768, 2.0f / 32768, 3.0f / 32768, -1.0f / 32768,
                                             -2.0f / 32768, -3.0f / 32768}));
    // A mono clip is one-dimensional whatever the layout asked for.
    EXPECT_EQ(talvern::segment_to_float_array(clip_of({5, 6}, 48000, 2, 1), true).shape,
              (std::vector<std::size_t>{2}));

    // Channels-first rows [a0, a1] and [b0, b1] interleave as a0 b0 a1 b1.
    const SampleArray rows = SampleArray::two_dim({0.25f, 0.5f, -0.25f, -0.5f}, 2, 2);
    // 0.25 times 32768 is 8192, and 0.5 times 32768 is 16384.
    EXPECT_EQ(written(rows, 2, 2), (std::vector<std::int32_t>{8192, -8192, 16384, -16384}));
}

TEST(SampleArrays, ValuesAreClippedScaledAndTruncated) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> in = {1.0f, -1.0f, 0.99999f, -0.00001f, 1.5f, -1.5f, 0.5f, -0.5f, nan, inf, -inf};
    const SampleArray a = SampleArray::one_dim(in);
    // Traced at 16 bits: 0.99999 times 32768 is about 32767.7 and becomes 32767. -0.00001 gives
    // about -0.33 and becomes 0, so fractions are truncated toward zero, not floored. ±1.5 and
    // ±inf are held at the width's limits, and NaN becomes 0.
    EXPECT_EQ(written(a, 2, 1), (std::vector<std::int32_t>{32767, -32768, 32767, 0, 32767, -32768, 16384,
                                                           -16384, 0, 32767, -32768}));
    EXPECT_EQ(written(a, 1, 1), (std::vector<std::int32_t>{127, -128, 127, 0, 127, -128, 64, -64, 0, 127, -128}));
    // At 32 bits, 1.0 would be 2^31 and is held to 2147483647. -0.00001 times 2^31 is about
    // -21474.8 and truncates to -21474.
    EXPECT_EQ(written(a, 4, 1),
              (std::vector<std::int32_t>{2147483647, -2147483647 - 1, 2147462144, -21474, 2147483647,
                                         -2147483647 - 1, 1 << 30, -(1 << 30), 0, 2147483647, -2147483647 - 1}));
}

TEST(SampleArrays, ArraysThatDoNotFitTheReferenceAreRefused) {
    const std::vector<float> six(6, 0.1f);
    // A one-dimensional array is only accepted for a mono reference.
    EXPECT_THROW(written(SampleArray::one_dim(six), 2, 2), std::runtime_error);      // stereo needs rows
    EXPECT_THROW(written(SampleArray::two_dim(six, 3, 2), 2, 2), std::runtime_error); // three rows
    EXPECT_THROW(written(SampleArray::two_dim(six, 2, 3), 2, 1), std::runtime_error); // two rows for mono
    SampleArray broken = SampleArray::two_dim(six, 2, 3);
    // The shape still claims six values while four are held, and the mismatch is refused.
    broken.values.resize(4);
    EXPECT_THROW(written(broken, 2, 2), std::runtime_error);
    // A single-row two-dimensional array is accepted as mono, giving its six samples.
    EXPECT_EQ(written(SampleArray::two_dim(six, 1, 6), 2, 1).size(), 6u);  // one row is mono
}

TEST(SpeechMasks, RegionsBecomeFrameRanges) {
    struct Case {
        const char* what;
        std::vector<SpeechRegion> regions;
        std::size_t n;
        std::vector<std::pair<std::size_t, std::size_t>> set;
    };
    // Regions are in milliseconds, here at 48000 Hz, and cover half-open frame ranges. 9 ms lands
    // on frame 431 both as an end and as a start, so adjacent regions meet without gap or overlap.
    // In the overlap case, 0–5 ms is [0,240) and 3–8 ms is [144,384), so together they are
    // [0,384), and 12–13 ms is [576,624). Ends are cut at n, starts below zero at 0.
    const std::vector<Case> cases = {
        {"9 ms ends at frame 431", {{0, 9}}, 1000, {{0, 431}}},
        {"9 ms starts at frame 431", {{9, 10}}, 1000, {{431, 480}}},
        {"past the end is cut", {{10, 100000}}, 1000, {{480, 1000}}},
        {"starting past the end sets nothing", {{1000, 2000}}, 1000, {}},
        {"start equal to end sets nothing", {{5, 5}}, 1000, {}},
        {"end before start sets nothing", {{8, 3}}, 1000, {}},
        {"overlaps are one union", {{0, 5}, {3, 8}, {12, 13}}, 1000, {{0, 384}, {576, 624}}},
        {"before the start is cut", {{-5, 1}}, 1000, {{0, 48}}},
        {"no regions", {}, 100, {}},
        {"an empty clip", {{0, 10}}, 0, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(talvern::regions_to_mask(c.regions, static_cast<std::int64_t>(c.n), 48000), mask_of(c.n, c.set))
            << c.what;
    // 44.1 kHz: 10 ms is frame 441, 11 ms is 485.1 -> 485.
    EXPECT_EQ(talvern::regions_to_mask({{10, 11}}, 1000, 44100), mask_of(1000, {{441, 485}}));
    // The static member on talvern::Talvern gives the same mask as the free function.
    EXPECT_EQ(talvern::Talvern::_regions_to_mask({{0, 9}}, 1000, 48000), mask_of(1000, {{0, 431}}));
}

TEST(SpeechMasks, MaskedKeepsTheSelectedFramesOfEveryChannel) {
    const SpeechMask mask = {1, 0, 0, 1, 1};
    const SampleArray mono = SampleArray::one_dim({0, 1, 2, 3, 4});
    EXPECT_EQ(talvern::masked(mono, mask).values, (std::vector<float>{0, 3, 4}));
    // Two rows of five frames: the mask indexes frames, so each row keeps the same columns 0, 3
    // and 4.
    const SampleArray cf = SampleArray::two_dim({0, 1, 2, 3, 4, 10, 11, 12, 13, 14}, 2, 5);
    const SampleArray sel = talvern::Talvern::_masked(cf, mask);
    EXPECT_EQ(sel.shape, (std::vector<std::size_t>{2, 3}));
    EXPECT_EQ(sel.values, (std::vector<float>{0, 3, 4, 10, 13, 14}));

    const SampleArray none = talvern::masked(cf, SpeechMask(5, 0));
    EXPECT_EQ(none.shape, (std::vector<std::size_t>{2, 0}));
    // An empty selection is measured as the default floor of -60 dB.
    EXPECT_EQ(talvern::measure_rms_db(none), -60.0);

    EXPECT_THROW(talvern::masked(mono, SpeechMask(4, 1)), std::runtime_error);
    EXPECT_THROW(talvern::masked(mono, SpeechMask(6, 1)), std::runtime_error);
    // Ten is the number of values, not of frames (five), so this length is refused.
    EXPECT_THROW(talvern::masked(cf, SpeechMask(10, 1)), std::runtime_error);  // frames, not values
}

TEST(Levels, RmsInDbRelativeToFullScale) {
    EXPECT_EQ(talvern::measure_rms_db(SampleArray::one_dim({})), -60.0);
    EXPECT_EQ(talvern::Talvern::_measure_rms_db(SampleArray::one_dim({}), -90.0), -90.0);
    // All-zero input is measured, not floored, giving a finite value near -120 dB; the floor
    // applies only to empty input.
    EXPECT_NEAR(talvern::measure_rms_db(SampleArray::one_dim(std::vector<float>(1000, 0.0f))), -119.99999131, 1e-7);
    // 20·log10(0.5) is -6.0206.
    EXPECT_NEAR(talvern::measure_rms_db(SampleArray::one_dim(std::vector<float>(1000, 0.5f))), -6.0206, 1e-4);
    // The sign and an odd count do not change the result.
    EXPECT_NEAR(talvern::measure_rms_db(SampleArray::one_dim(std::vector<float>(1001, -0.5f))), -6.0206, 1e-4);
    // All channels together: one row at full scale, one silent, is half the power.
    EXPECT_NEAR(talvern::measure_rms_db(SampleArray::two_dim({1, 1, 1, 0, 0, 0}, 2, 3)), -3.0103, 1e-4);
}

TEST(Levels, WidthTable) {
    struct Case {
        int width, written;
        double full_scale;
    };
    // For widths 1, 2 and 4, the written width is the source width and the full scale is
    // 2^(8·width−1); width 3 keeps the 2^23 full scale but is written as 2 bytes.
    for (const Case c : {Case{1, 1, 128.0}, Case{2, 2, 32768.0}, Case{4, 4, 2147483648.0}, Case{3, 2, 8388608.0}}) {
        const auto t = talvern::Talvern::_WIDTH_TO_DTYPE(c.width);
        EXPECT_EQ(t.sample_width, c.written) << c.width;
        EXPECT_EQ(t.full_scale, c.full_scale) << c.width;
    }
}

TEST(Levels, ArrayLoudnessNeedsFourHundredMillisecondsOfFrames) {
    struct Case {
        int rate;
        std::size_t frames;
        bool measured;
    };
    // Four hundred milliseconds is 19200 frames at 48 kHz, 17640 at 44.1 kHz and 6400 at 16 kHz;
    // one frame fewer gives no measurement.
    for (const Case c : {Case{48000, 19199, false}, Case{48000, 19200, true}, Case{44100, 17639, false},
                         Case{44100, 17640, true}, Case{16000, 6399, false}, Case{16000, 6400, true}}) {
        const AudioClip clip = test_signals::sine_clip(1000, -20, static_cast<double>(c.frames) / c.rate, c.rate, 2);
        // This guards that the tone really has the frame count under test, so the boundary checked
        // is the one intended.
        ASSERT_EQ(clip.frame_count(), static_cast<std::int64_t>(c.frames));
        const double lufs = talvern::measure_array_loudness(talvern::segment_to_float_array(clip, true), c.rate, 2);
        if (c.measured)
            EXPECT_NEAR(lufs, -20.0, 0.5) << c.frames << " frames at " << c.rate;
        else
            EXPECT_EQ(lufs, -kInf) << c.frames << " frames at " << c.rate;
    }
}

TEST(Levels, ArrayLoudnessArrangesChannelsForTheMeter) {
    const AudioClip stereo = test_signals::sine_clip(1000, -23, 20, 48000, 2);
    const SampleArray cf = talvern::segment_to_float_array(stereo, true);
    const SampleArray ff = talvern::segment_to_float_array(stereo);
    const double lufs = talvern::measure_array_loudness(cf, 48000, 2);
    EXPECT_NEAR(lufs, -23.0, 0.1);
    // The result equals the meter fed the frames-first interleaved values, so channels-first input
    // is rearranged before metering.
    EXPECT_DOUBLE_EQ(lufs, audio::integrated_loudness(ff.values.data(), ff.shape[0], 2, 48000));
    EXPECT_NEAR(talvern::measure_array_loudness(talvern::masked(cf, SpeechMask(cf.shape[1], 1)), 48000, 2), -23.0, 0.1);
    // One-dimensional input is one channel whatever the clip had.
    const AudioClip mono = test_signals::sine_clip(1000, -23, 20, 48000, 1);
    // The mono tone reads about 3 dB below the stereo one at the same level, because the stereo
    // reading sums two equal channels.
    EXPECT_NEAR(talvern::measure_array_loudness(talvern::segment_to_float_array(mono), 48000, 2), -26.0, 0.1);
    // A meter that rejects its input gives no measurement instead of an error.
    EXPECT_EQ(talvern::measure_array_loudness(cf, 0, 2), -kInf);
    // One second of digital silence also yields negative infinity.
    EXPECT_EQ(talvern::measure_array_loudness(SampleArray::one_dim(std::vector<float>(48000, 0.0f)), 48000, 1), -kInf);
}

TEST(Levels, LoudnessOfClipsPlayedOneAfterAnother) {
    EXPECT_EQ(talvern::measure_loudness({}), -kInf);

    const AudioClip tone = test_signals::sine_clip(1000, -20, 1.0, 48000, 2);
    // 200 plus 199 ms is 399 ms, under the 0.4 s minimum; extending the second clip to 400 ms
    // gives a reading.
    EXPECT_EQ(talvern::measure_loudness({tone.slice_ms(0, 200), tone.slice_ms(200, 399)}), -kInf);
    EXPECT_NEAR(talvern::measure_loudness({tone.slice_ms(0, 200), tone.slice_ms(200, 400)}), -20.0, 0.5);

    const AudioClip sine = test_signals::sine_clip(1000, -23, 20, 44100, 2);
    // The empty clip in the middle contributes nothing, and the two slices are metered as one
    // continuous signal equal to the whole tone.
    const std::vector<AudioClip> halves = {sine.slice_ms(0, 7000), AudioClip(), sine.slice_ms(7000, 20000)};
    const double lufs = talvern::measure_loudness(halves);
    EXPECT_NEAR(lufs, -23.0, 0.1);
    EXPECT_DOUBLE_EQ(lufs, talvern::measure_array_loudness(talvern::segment_to_float_array(sine, true), 44100, 2));

    // The two clips have different frame rates (48000 and 44100), and joining them is refused.
    EXPECT_THROW(talvern::measure_loudness({tone, sine}), std::runtime_error);
}
