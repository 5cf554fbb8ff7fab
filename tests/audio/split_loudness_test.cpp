// A long signal metered in parts side by side measures what one meter
// measures over the whole of it.
#include "audio/split_loudness.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/loudness_meter.h"

namespace {

// Noise whose level moves in steps of a few seconds, with stretches under the
// relative gate and a second of digital silence: the gates, the joints and
// the filter all get something to do.
std::vector<float> varied_noise(double seconds, int rate, int channels, unsigned seed = 7) {
    // The fixed seed makes the noise repeat from run to run; the 16-bit test passes 11 for a
    // different draw.
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    const double levels_db[] = {-20, -32, -18, -45, -25, -55, -22, -28};
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<float> out(frames * static_cast<std::size_t>(channels));
    for (std::size_t f = 0; f < frames; ++f) {
        // Stretch is the number of whole 3.7 s spans before frame f: at 48 kHz frame 480000 (10 s)
        // gives 2, so the level is -18 dB.
        const auto stretch = static_cast<std::size_t>(static_cast<double>(f) / rate / 3.7);
        const double db = levels_db[stretch % std::size(levels_db)];
        // Frames from 4 s up to, but not including, 5 s are zero whatever their stretch's level.
        const bool silent = f >= static_cast<std::size_t>(4.0 * rate) && f < static_cast<std::size_t>(5.0 * rate);
        // The level sets the noise's standard deviation: -20 dB gives 0.1 × 0.3 = 0.03.
        const float amp = silent ? 0.0f : static_cast<float>(std::pow(10.0, db / 20.0) * 0.3);
        for (int c = 0; c < channels; ++c) out[f * channels + c] = amp * noise(rng);
    }
    return out;
}

// Clamping before rounding makes full-scale floats land on 32767 or -32768 rather than going out
// of range in the cast; lround sends halves away from zero.
std::vector<std::int16_t> to_int16(const std::vector<float>& v) {
    std::vector<std::int16_t> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        out[i] = static_cast<std::int16_t>(std::lround(std::clamp(v[i] * 32768.0f, -32768.0f, 32767.0f)));
    return out;
}

// Feeds every part its frames from its own thread, in pieces of `piece` frames.
template <typename Sample>
void feed_parts(audio::SplitLoudness& split, const std::vector<Sample>& signal, int channels, std::size_t piece) {
    // The lambda copies k and refers to everything else, so split and signal must outlive the
    // threads; the join below keeps them alive.
    std::vector<std::thread> threads;
    for (int k = 0; k < split.parts(); ++k)
        threads.emplace_back([&, k] {
            for (std::int64_t at = split.first(k); at < split.last(k);) {
                // The last piece of a part is cut to what remains: a part of 2500 frames fed in
                // pieces of 1000 gets 1000, 1000 and 500.
                const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(piece), split.last(k) - at);
                split.add(k, signal.data() + at * channels, static_cast<std::size_t>(n));
                at += n;
            }
        });
    for (auto& t : threads) t.join();
}

double one_meter(const std::vector<float>& signal, int channels, int rate) {
    audio::LoudnessMeter meter(channels, rate);
    meter.add(signal.data(), signal.size() / channels);
    return meter.integrated();
}

// The floats a 16-bit signal stands for: s / 32768.
std::vector<float> to_float(const std::vector<std::int16_t>& v) {
    std::vector<float> out(v.size());
    // Dividing a 16-bit value by 32768 is exact in float, so the reference meter sees exactly the
    // quantised values.
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(v[i]) / 32768.0f;
    return out;
}

}  // namespace

// Part counts fall short of the asked count on short signals: 30 s with parts of at least 4 s
// gives 7 of 8, and 50 s with 20 s parts gives 2 of 4.
TEST(SplitLoudness, PartsTogetherMeasureWhatOneMeterMeasures) {
    struct Case {
        int rate, channels, parts;
        double seconds, min_part_seconds;
        int expected_parts;
        std::size_t piece;
    };
    for (const Case c : {Case{48000, 2, 2, 60, 20, 2, 8192}, Case{48000, 2, 3, 61.3, 20, 3, 1000},
                         Case{44100, 1, 4, 40, 5, 4, 4410}, Case{22050, 2, 8, 30, 4, 7, 777},
                         Case{11025, 1, 2, 30, 5, 2, 5000}, Case{48000, 2, 4, 50, 20, 2, 8192}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels, " << c.parts
                                        << " parts over " << c.seconds << " s");
        const auto signal = varied_noise(c.seconds, c.rate, c.channels);
        const auto frames = static_cast<std::int64_t>(signal.size() / c.channels);
        audio::SplitLoudness split(c.channels, c.rate, frames, c.parts, c.min_part_seconds);
        ASSERT_EQ(split.parts(), c.expected_parts);
        EXPECT_EQ(split.first(0), 0);
        EXPECT_EQ(split.last(split.parts() - 1), frames);
        feed_parts(split, signal, c.channels, c.piece);
        const auto got = split.integrated();
        ASSERT_TRUE(got.has_value());
        // Combined parts are held to within 1e-9 of the single meter, not to exact equality; only
        // the one-part case below is compared exactly.
        EXPECT_NEAR(*got, one_meter(signal, c.channels, c.rate), 1e-9);
    }
}

TEST(SplitLoudness, SixteenBitPartsMeasureWhatOneMeterMeasures) {
    const auto signal = to_int16(varied_noise(45, 48000, 2, 11));
    audio::SplitLoudness split(2, 48000, static_cast<std::int64_t>(signal.size() / 2), 2, 20);
    ASSERT_EQ(split.parts(), 2);
    feed_parts(split, signal, 2, 8192);
    const auto got = split.integrated();
    ASSERT_TRUE(got.has_value());
    // The int16 parts are compared with a float meter over to_float of the same samples, so the
    // split meter's 16-bit input must stand for s / 32768.
    EXPECT_NEAR(*got, one_meter(to_float(signal), 2, 48000), 1e-9);
}

TEST(SplitLoudness, OnePartIsExactlyOneMeter) {
    // Too short to split, however many parts are asked for.
    const auto signal = varied_noise(30, 48000, 2);
    audio::SplitLoudness split(2, 48000, static_cast<std::int64_t>(signal.size() / 2), 4, 20);
    ASSERT_EQ(split.parts(), 1);
    feed_parts(split, signal, 2, 3000);
    EXPECT_EQ(split.integrated(), one_meter(signal, 2, 48000));
}

TEST(SplitLoudness, AJointInSilenceIsReportedAndNoSignalGivesMinusInfinity) {
    const int rate = 48000;
    // Tone, then six seconds of digital silence around the middle, then tone.
    std::vector<float> signal(static_cast<std::size_t>(40 * rate), 0.0f);
    for (std::size_t f = 0; f < signal.size(); ++f)
        if (f < 17u * rate || f >= 23u * rate) signal[f] = 0.1f * static_cast<float>(std::sin(0.05 * static_cast<double>(f)));
    audio::SplitLoudness split(1, rate, static_cast<std::int64_t>(signal.size()), 2, 10);
    ASSERT_EQ(split.parts(), 2);
    feed_parts(split, signal, 1, 8192);
    EXPECT_FALSE(split.integrated().has_value());

    const std::vector<float> silence(static_cast<std::size_t>(50 * rate), 0.0f);
    // A wholly silent signal in one part has no joint to report and gives -infinity, unlike the
    // empty result above.
    audio::SplitLoudness quiet(1, rate, static_cast<std::int64_t>(silence.size()), 1, 10);
    feed_parts(quiet, silence, 1, 8192);
    EXPECT_EQ(quiet.integrated(), -std::numeric_limits<double>::infinity());
}

TEST(SplitLoudness, APartShortOfFramesOrABadSetupIsRefused) {
    const auto signal = varied_noise(50, 48000, 1);
    audio::SplitLoudness split(1, 48000, static_cast<std::int64_t>(signal.size()), 2, 20);
    ASSERT_EQ(split.parts(), 2);
    // first(0) is 0, so part 0 gets all its frames in one call, while part 1 gets only 1000 of its
    // frames.
    split.add(0, signal.data(), static_cast<std::size_t>(split.last(0)));
    split.add(1, signal.data() + split.first(1), 1000);
    // integrated() throws logic_error when a part has not received all its frames.
    EXPECT_THROW(split.integrated(), std::logic_error);
    // Zero channels or a zero rate throws runtime_error; these calls leave min_part_seconds at its
    // default.
    EXPECT_THROW(audio::SplitLoudness(0, 48000, 1000, 2), std::runtime_error);
    EXPECT_THROW(audio::SplitLoudness(2, 0, 1000, 2), std::runtime_error);
}
