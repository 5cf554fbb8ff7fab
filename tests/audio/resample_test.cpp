// Frame-rate conversion: exact length, time alignment, and a real low-pass
// filter (what a linear interpolator or plain decimation would lack).
#include "audio/audio_clip.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/audio/test_signals.h"
#include "tests/support/harness.h"

using audio::AudioClip;

namespace {

// RMS of the difference between a clip's first channel and an ideal sine,
// relative to full scale, in dB. Skips `edge` frames at each end, where the
// filter sees the clip's borders.
double error_db(const AudioClip& clip, double freq, double dbfs, double phase, int edge) {
    const double full = std::ldexp(1.0, 8 * clip.sample_width() - 1);
    const double amp = std::pow(10.0, dbfs / 20.0);
    double sum = 0;
    std::int64_t n = 0;
    for (std::int64_t f = edge; f < clip.frame_count() - edge; ++f, ++n) {
        const double ideal = amp * std::sin(2 * std::numbers::pi * freq * f / clip.frame_rate() + phase);
        const double d = clip.sample(f * clip.channels()) / full - ideal;
        sum += d * d;
    }
    return 10 * std::log10(sum / n + 1e-30);
}

double rms_db(const AudioClip& clip, int edge) {
    const double full = std::ldexp(1.0, 8 * clip.sample_width() - 1);
    double sum = 0;
    std::int64_t n = 0;
    for (std::int64_t i = edge * clip.channels(); i < clip.sample_count() - edge * clip.channels(); ++i, ++n)
        sum += std::pow(clip.sample(i) / full, 2);
    return 10 * std::log10(sum / n + 1e-30);
}

}  // namespace

TEST(Resample, KeepsFormatAndLength) {
    struct Case {
        int from, to, width, channels;
        double seconds;
    };
    for (const Case c : {Case{48000, 16000, 2, 1, 1.0}, Case{44100, 48000, 2, 2, 0.2799},
                         Case{16000, 44100, 1, 1, 0.5}, Case{48000, 22050, 4, 3, 0.3333},
                         Case{8000, 48000, 2, 2, 0.0001}}) {
        const AudioClip in = test_signals::sine_clip(300, -6, c.seconds, c.from, c.channels, c.width);
        const AudioClip out = in.with_frame_rate(c.to);
        const std::int64_t expected = std::llround(static_cast<double>(in.frame_count()) * c.to / c.from);
        EXPECT_EQ(out.frame_count(), expected) << c.from << " -> " << c.to;
        EXPECT_EQ(out.frame_rate(), c.to);
        EXPECT_EQ(out.sample_width(), c.width);
        EXPECT_EQ(out.channels(), c.channels);
        EXPECT_NEAR(static_cast<double>(out.duration_ms()), static_cast<double>(in.duration_ms()), 1.0);
    }
    const AudioClip clip = test_signals::sine_clip(300, -6, 0.1, 48000);
    EXPECT_EQ(clip.with_frame_rate(48000).raw(), clip.raw());
    EXPECT_EQ(AudioClip().with_frame_rate(16000).frame_count(), 0);
    EXPECT_THROW(clip.with_frame_rate(0), std::runtime_error);
}

TEST(Resample, KeepsAToneInPlaceAtEveryWidth) {
    // The result must match the ideal tone at the new rate sample for sample:
    // no delay, no sign trouble with signed 8-bit samples, no level change.
    for (const int width : {1, 2, 4}) {
        for (const auto& [from, to] : {std::pair{48000, 16000}, std::pair{44100, 48000}}) {
            const AudioClip in = test_signals::sine_clip(1000, -6, 1.0, from, 2, width);
            const AudioClip out = in.with_frame_rate(to);
            // 8-bit quantisation alone leaves about -53 dB of error.
            const double limit = width == 1 ? -45.0 : -70.0;
            EXPECT_LT(error_db(out, 1000, -6, 0, 200), limit) << "width " << width << ", " << from << " -> " << to;
        }
    }
}

TEST(Resample, RemovesWhatTheNewRateCannotHold) {
    // 10 kHz at 48 kHz would fold to 6 kHz at 16 kHz without a low-pass filter.
    const AudioClip in = test_signals::sine_clip(10000, -1, 1.0, 48000, 1, 2);
    const AudioClip out = in.with_frame_rate(16000);
    EXPECT_LT(rms_db(out, 200), -70.0);
    // ...while 5 kHz passes unchanged in level (a sine's RMS is 3 dB below its peak).
    const AudioClip pass = test_signals::sine_clip(5000, -1, 1.0, 48000, 1, 2).with_frame_rate(16000);
    EXPECT_NEAR(rms_db(pass, 200), -4.01, 0.1);
}

TEST(Resample, MonoAt16kHzIsTheSpeechDetectorsReferenceInput) {
    // The detector's reference input for this 44.1 kHz stereo clip was made by
    // FFmpeg: the channels mixed in 16-bit integers, then resampled with
    // libswresample's defaults. The clip's own conversions must agree sample
    // for sample, since the detector's decisions sit close to its thresholds.
    const AudioClip clip = AudioClip::decode(harness::data_path("vad/case_b/audio.wav"));
    const AudioClip converted = clip.to_mono().with_frame_rate(16000);
    const std::string bytes = harness::read_bytes(harness::data_path("vad/case_b/input_16k.f32"));
    std::vector<float> expected(bytes.size() / 4);
    std::memcpy(expected.data(), bytes.data(), expected.size() * 4);
    ASSERT_EQ(converted.frame_count(), static_cast<std::int64_t>(expected.size()));
    std::size_t differing = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        differing += converted.sample(i) / 32768.0f != expected[i];
    EXPECT_EQ(differing, 0u);
}
