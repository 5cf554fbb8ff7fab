// Measurements and gains made straight on clips give exactly what the
// sample-array path gives: the same doubles and the same file bytes.
#include "talvern/clip_levels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "talvern/levels.h"
#include "tests/audio/test_signals.h"
#include "tests/support/harness.h"

using audio::AudioClip;
using talvern::SampleArray;
using talvern::SpeechMask;

namespace {

// Noise bursts over a quiet floor, up to nearly full scale, so that gains
// clip and every rounding path is taken. Deterministic.
AudioClip bursts(int rate, int width, int channels, std::size_t frames) {
    const double full = std::ldexp(1.0, 8 * width - 1);
    std::uint32_t seed = 12345u + static_cast<std::uint32_t>(width * 7 + channels);
    std::vector<std::int32_t> s(frames * channels);
    for (std::size_t f = 0; f < frames; ++f) {
        const double level = (f / static_cast<std::size_t>(rate / 4)) % 3 == 0 ? 0.002 : 0.9;
        for (int c = 0; c < channels; ++c) {
            seed = seed * 1664525u + 1013904223u;
            const double u = static_cast<double>(seed >> 8) / 16777216.0 * 2.0 - 1.0;
            s[f * channels + c] =
                static_cast<std::int32_t>(std::clamp(std::round(u * level * full), -full, full - 1));
        }
    }
    return test_signals::clip_of(s, rate, width, channels);
}

// Alternating pause and speech runs of uneven lengths, so the selected counts
// are not multiples of four and span several meter blocks.
SpeechMask runs(std::size_t frames) {
    SpeechMask m(frames, 0);
    std::size_t at = 0, len = 1237;
    for (bool on = false; at < frames; at += len, len = len * 7 % 5003 + 301, on = !on)
        std::fill(m.begin() + at, m.begin() + std::min(frames, at + len), on ? 1 : 0);
    return m;
}

SpeechMask inverse(const SpeechMask& m) {
    SpeechMask out(m.size());
    for (std::size_t i = 0; i < m.size(); ++i) out[i] = m[i] ? 0 : 1;
    return out;
}

struct Format {
    int width;
    int channels;
};

}  // namespace

TEST(ClipLevels, MeasurementsEqualTheSampleArrayPath) {
    const int rate = 16000;
    for (const Format fmt : {Format{1, 1}, Format{2, 1}, Format{2, 2}, Format{4, 2}, Format{2, 3}}) {
        SCOPED_TRACE("width " + std::to_string(fmt.width) + ", channels " + std::to_string(fmt.channels));
        const AudioClip clip = bursts(rate, fmt.width, fmt.channels, 30011);
        const SpeechMask mask = runs(30011);
        const SampleArray data = talvern::segment_to_float_array(clip, true);

        EXPECT_EQ(talvern::masked_rms_db(clip, mask, true),
                  talvern::measure_rms_db(talvern::masked(data, mask)));
        EXPECT_EQ(talvern::masked_rms_db(clip, mask, false),
                  talvern::measure_rms_db(talvern::masked(data, inverse(mask))));

        const double lufs = talvern::masked_loudness(clip, mask, rate, fmt.channels);
        EXPECT_TRUE(std::isfinite(lufs));
        EXPECT_EQ(lufs, talvern::measure_array_loudness(talvern::masked(data, mask), rate, fmt.channels));
        // Told one channel, every masked value is one mono signal, channel after channel.
        EXPECT_EQ(talvern::masked_loudness(clip, mask, rate, 1),
                  talvern::measure_array_loudness(talvern::masked(data, mask), rate, 1));

        float peak = 0.0f;
        for (const float v : data.values) peak = std::max(peak, std::fabs(v));
        EXPECT_EQ(talvern::peak_amplitude(clip), peak);
    }
}

TEST(ClipLevels, LongRecordingsMeasureWhatTheSampleArrayPathMeasures) {
    // Long enough for the loudness to be metered in parts on a machine with
    // several cores: equal to the array path to within rounding. With the
    // middle of the speech silent no joint can be made there, and the one
    // meter over everything gives exactly the array path's value.
    const int rate = 16000;
    const std::size_t frames = 100 * rate;
    for (const Format fmt : {Format{2, 2}, Format{4, 1}, Format{2, 1}}) {
        SCOPED_TRACE("width " + std::to_string(fmt.width) + ", channels " + std::to_string(fmt.channels));
        const AudioClip clip = bursts(rate, fmt.width, fmt.channels, frames);
        const SpeechMask mask = runs(frames);
        const double lufs = talvern::masked_loudness(clip, mask, rate, fmt.channels);
        EXPECT_NEAR(lufs, talvern::measure_array_loudness(talvern::masked(talvern::segment_to_float_array(clip, true), mask),
                                                          rate, fmt.channels),
                    1e-9);

        std::vector<std::uint8_t> raw = clip.raw();
        const std::size_t frame_bytes = static_cast<std::size_t>(fmt.width * fmt.channels);
        std::fill(raw.begin() + 35 * rate * frame_bytes, raw.begin() + 65 * rate * frame_bytes, 0);
        const AudioClip quiet_middle = AudioClip::from_raw(raw, rate, fmt.width, fmt.channels);
        EXPECT_EQ(talvern::masked_loudness(quiet_middle, mask, rate, fmt.channels),
                  talvern::measure_array_loudness(
                      talvern::masked(talvern::segment_to_float_array(quiet_middle, true), mask), rate, fmt.channels));
    }
}

TEST(ClipLevels, EdgeSelections) {
    const AudioClip clip = bursts(16000, 2, 2, 9000);
    const SampleArray data = talvern::segment_to_float_array(clip, true);
    const SpeechMask all(9000, 1), none(9000, 0);
    // Nothing selected: the RMS floor, and no loudness.
    EXPECT_EQ(talvern::masked_rms_db(clip, all, false), -60.0);
    EXPECT_EQ(talvern::masked_rms_db(clip, none, true, -75.0), -75.0);
    EXPECT_EQ(talvern::masked_loudness(clip, none, 16000, 2), -INFINITY);
    EXPECT_EQ(talvern::masked_rms_db(clip, all, true), talvern::measure_rms_db(data));
    // 6399 frames is just under 0.4 s at 16 kHz: no measurement; 6400 is one.
    SpeechMask short_mask(9000, 0);
    std::fill(short_mask.begin(), short_mask.begin() + 6399, 1);
    EXPECT_EQ(talvern::masked_loudness(clip, short_mask, 16000, 2), -INFINITY);
    short_mask[6399] = 1;
    EXPECT_EQ(talvern::masked_loudness(clip, short_mask, 16000, 2),
              talvern::measure_array_loudness(talvern::masked(data, short_mask), 16000, 2));
    EXPECT_EQ(talvern::peak_amplitude(AudioClip()), 0.0f);
}

TEST(ClipLevels, MaskOfAnotherLengthIsRefusedAsMaskedRefusesIt) {
    const AudioClip clip = bursts(16000, 2, 2, 1000);
    const SpeechMask mask(999, 1);
    std::string expected;
    try {
        talvern::masked(talvern::segment_to_float_array(clip, true), mask);
    } catch (const std::runtime_error& e) {
        expected = e.what();
    }
    ASSERT_FALSE(expected.empty());
    for (const auto& call : {std::function<void()>([&] { talvern::masked_rms_db(clip, mask, true); }),
                             std::function<void()>([&] { talvern::masked_loudness(clip, mask, 16000, 2); })}) {
        try {
            call();
            ADD_FAILURE() << "a mask of 999 frames was applied to 1000 frames";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), expected);
        }
    }
}

TEST(ClipLevels, GainedWavEqualsScaledArrayWrittenBack) {
    harness::ScratchDir dir;
    struct Case {
        Format source;
        int reference_width;
        double gain_db;
    };
    // Gains that push samples past full scale, cut them, and none at all;
    // references of the source's width and of other widths.
    for (const Case c : {Case{{2, 2}, 2, 9.5}, Case{{2, 2}, 2, -12.25}, Case{{1, 1}, 1, 3.0},
                         Case{{4, 2}, 4, 6.0}, Case{{2, 1}, 4, 0.0}, Case{{4, 2}, 1, -3.0},
                         Case{{2, 3}, 2, 20.0}}) {
        SCOPED_TRACE("source width " + std::to_string(c.source.width) + ", reference width " +
                     std::to_string(c.reference_width) + ", gain " + std::to_string(c.gain_db));
        const AudioClip clip = bursts(44100, c.source.width, c.source.channels, 7777);
        const AudioClip reference = AudioClip::from_raw({}, 22050, c.reference_width, c.source.channels);

        SampleArray gained = talvern::segment_to_float_array(clip, true);
        const float factor = talvern::gain_factor(c.gain_db);
        EXPECT_EQ(factor, static_cast<float>(std::pow(10.0, c.gain_db / 20.0)));
        for (float& v : gained.values) v *= factor;
        talvern::float_array_to_segment(gained, reference).export_wav(dir.file("array.wav"));

        talvern::export_gained_wav(clip, c.gain_db, reference, dir.file("clip.wav"));
        EXPECT_EQ(harness::read_bytes(dir.file("clip.wav")), harness::read_bytes(dir.file("array.wav")));
    }
}

TEST(ClipLevels, GainedWavRefusesAnotherChannelCount) {
    harness::ScratchDir dir;
    const AudioClip stereo = bursts(16000, 2, 2, 100);
    const AudioClip mono_reference = AudioClip::from_raw({}, 16000, 2, 1);
    EXPECT_THROW(talvern::export_gained_wav(stereo, 0.0, mono_reference, dir.file("x.wav")), std::runtime_error);
    try {
        talvern::export_gained_wav(stereo, 0.0, mono_reference, dir.file("x.wav"));
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "A sample array of shape (2, 100) does not fit a clip of 1 channel "
                               "(one-dimensional expected).");
    }
    EXPECT_THROW(talvern::export_gained_wav(stereo, 0.0, stereo, dir.path + "/missing/x.wav"),
                 std::runtime_error);
}
