// The speech detector's input made in one pass: it must equal, bit for bit,
// the clip mixed to mono, resampled, and divided by full scale, for every rate,
// width and channel count, on one thread and on two (clips of ten seconds and
// more are resampled in two halves).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

#include "audio/audio_clip.h"
#include "tests/audio/test_signals.h"
#include "tests/support/harness.h"

namespace {

using audio::AudioClip;

// Loud noise over a sine, with the extremes of the width in the first frames.
AudioClip noisy_clip(double seconds, int rate, int width, int channels) {
    const std::int64_t full = std::int64_t{1} << (8 * width - 1);
    std::mt19937 random(static_cast<unsigned>(rate + width * 7 + channels * 131));
    std::uniform_int_distribution<std::int64_t> noise(-full / 4, full / 4);
    const auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
    std::vector<std::int32_t> samples(frames * channels);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double sine = 0.6 * static_cast<double>(full) * std::sin(static_cast<double>(i / channels) * 0.05 + i % channels);
        samples[i] = static_cast<std::int32_t>(std::clamp<std::int64_t>(std::llround(sine) + noise(random), -full, full - 1));
    }
    for (std::size_t i = 0; i < std::min<std::size_t>(samples.size(), 4); ++i)
        samples[i] = static_cast<std::int32_t>(i % 2 ? full - 1 : -full);
    return test_signals::clip_of(samples, rate, width, channels);
}

std::vector<float> expected_floats(const AudioClip& clip, int rate) {
    const AudioClip converted = clip.to_mono().with_frame_rate(rate);
    const float full_scale = std::ldexp(1.0f, 8 * converted.sample_width() - 1);
    std::vector<float> out(static_cast<std::size_t>(converted.sample_count()));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(converted.sample(i)) / full_scale;
    return out;
}

void expect_same_bits(const AudioClip& clip, int rate) {
    const auto expected = expected_floats(clip, rate);
    for (const bool second_thread : {false, true}) {
        const auto got = clip.to_mono_floats(rate, second_thread);
        ASSERT_EQ(got.size(), expected.size()) << "second thread " << second_thread;
        std::size_t differing = 0, first = 0;
        for (std::size_t i = 0; i < got.size(); ++i)
            if (std::memcmp(&got[i], &expected[i], sizeof(float)) != 0 && differing++ == 0) first = i;
        EXPECT_EQ(differing, 0u) << "second thread " << second_thread << ", first at " << first;
    }
}

TEST(MonoFloats, EqualTheMonoClipResampledAndScaledForEveryRate) {
    // Long enough to be resampled in halves; the halves meet at a multiple of
    // each pair's period (3 frames at 48 kHz to 16 kHz, 441 at 44.1 kHz, 1 at
    // 8 kHz), and some rates go up rather than down.
    struct Case {
        int from, to;
    };
    for (const auto c : {Case{8000, 16000}, Case{11025, 16000}, Case{22050, 16000}, Case{32000, 16000},
                         Case{44100, 16000}, Case{48000, 16000}, Case{96000, 16000}, Case{192000, 16000},
                         Case{48000, 44100}, Case{16000, 48000}, Case{37800, 16000}}) {
        SCOPED_TRACE(testing::Message() << c.from << " Hz to " << c.to << " Hz");
        expect_same_bits(noisy_clip(10.5, c.from, 2, 2), c.to);
    }
}

TEST(MonoFloats, EqualTheMonoClipResampledAndScaledForEveryWidthAndChannelCount) {
    for (const int width : {1, 2, 4})
        for (const int channels : {1, 2, 3})
            for (const double seconds : {0.3, 10.5}) {
                SCOPED_TRACE(testing::Message() << width << " bytes, " << channels << " channels, " << seconds << " s");
                expect_same_bits(noisy_clip(seconds, 44100, width, channels), 16000);
            }
}

TEST(MonoFloats, SameRateEmptyAndInvalidRate) {
    // At the detector's own rate only the mix and the scaling remain.
    expect_same_bits(noisy_clip(2.0, 16000, 2, 2), 16000);
    expect_same_bits(noisy_clip(2.0, 16000, 4, 1), 16000);
    EXPECT_TRUE(AudioClip().to_mono_floats(16000).empty());
    EXPECT_TRUE(AudioClip::from_raw({}, 44100, 2, 2).to_mono_floats(16000).empty());
    // Shorter than the resampler's filter: still the promised length.
    expect_same_bits(noisy_clip(0.001, 44100, 2, 2), 16000);
    EXPECT_THROW(noisy_clip(0.1, 44100, 2, 2).to_mono_floats(0), std::runtime_error);
}

TEST(MonoFloats, AreTheSpeechDetectorsReferenceInput) {
    const AudioClip clip = AudioClip::decode(harness::data_path("vad/case_b/audio.wav"));
    const std::string bytes = harness::read_bytes(harness::data_path("vad/case_b/input_16k.f32"));
    std::vector<float> expected(bytes.size() / 4);
    std::memcpy(expected.data(), bytes.data(), expected.size() * 4);
    EXPECT_EQ(clip.to_mono_floats(16000), expected);
}

}  // namespace
