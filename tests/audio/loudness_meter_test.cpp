// The BS.1770 meter against the synthesizable signals of EBU Tech 3341: a
// 1 kHz sine at a known level per channel measures a known loudness.
#include "audio/loudness_meter.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/audio/test_signals.h"

using test_signals::sine_frames;

namespace {

double measure(const std::vector<float>& frames, int channels, int rate) {
    return audio::integrated_loudness(frames.data(), frames.size() / channels, channels, rate);
}

// Tones of 1 kHz played one after another, each at its level for its seconds.
std::vector<float> tone_sequence(const std::vector<std::pair<double, double>>& parts, int rate, int channels) {
    std::vector<float> out;
    for (const auto& [dbfs, seconds] : parts) {
        const auto part = sine_frames(1000, dbfs, seconds, rate, channels);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

}  // namespace

TEST(LoudnessMeter, MeasuresTheEbuTestTones) {
    struct Case {
        int rate, channels;
        double dbfs, lufs;
    };
    // A channel at -23 dBFS adds -26 LUFS: stereo sums two of them to -23.
    for (const Case c : {Case{48000, 2, -23, -23}, Case{48000, 2, -33, -33}, Case{44100, 2, -23, -23},
                         Case{44100, 2, -33, -33}, Case{48000, 1, -23, -26}, Case{44100, 1, -20, -23},
                         Case{96000, 2, -23, -23}, Case{32000, 2, -23, -23}}) {
        const double got = measure(sine_frames(1000, c.dbfs, 20, c.rate, c.channels), c.channels, c.rate);
        EXPECT_NEAR(got, c.lufs, 0.1) << c.rate << " Hz, " << c.channels << " channels at " << c.dbfs << " dBFS";
    }
}

TEST(LoudnessMeter, GatesOutQuietPassages) {
    // EBU Tech 3341 cases 3 and 4: the quiet parts fall below the relative or
    // absolute gate and do not pull the result down.
    const auto case3 = tone_sequence({{-36, 10}, {-23, 60}, {-36, 10}}, 48000, 2);
    EXPECT_NEAR(measure(case3, 2, 48000), -23.0, 0.1);
    const auto case4 = tone_sequence({{-72, 10}, {-36, 10}, {-23, 60}, {-36, 10}, {-72, 10}}, 48000, 2);
    EXPECT_NEAR(measure(case4, 2, 48000), -23.0, 0.1);
}

TEST(LoudnessMeter, FedInPiecesMeasuresTheSame) {
    const auto frames = tone_sequence({{-30, 3}, {-20, 4}}, 44100, 2);
    audio::LoudnessMeter meter(2, 44100);
    const std::size_t total = frames.size() / 2;
    for (std::size_t at = 0; at < total; at += 1000)
        meter.add(frames.data() + at * 2, std::min<std::size_t>(1000, total - at));
    EXPECT_DOUBLE_EQ(meter.integrated(), measure(frames, 2, 44100));
}

TEST(LoudnessMeter, NoBlockGivesMinusInfinityAndBadSetupsAreRejected) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(measure(std::vector<float>(2 * 48000 * 2, 0.0f), 2, 48000), -inf);     // silence
    EXPECT_EQ(measure(sine_frames(1000, -23, 0.3, 48000, 1), 1, 48000), -inf);       // under 400 ms
    EXPECT_EQ(measure({}, 1, 48000), -inf);
    EXPECT_THROW(audio::LoudnessMeter(0, 48000), std::runtime_error);
    EXPECT_THROW(audio::LoudnessMeter(2, 0), std::runtime_error);
}
