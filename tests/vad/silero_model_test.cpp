// The C++ network and timestamp routine against the real detector's golden
// output (ONNX Runtime probabilities, Silero's own timestamps), for both the
// current weights (v6.2) and the older v5.1 weights run by the same code.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "tests/vad/vad_test_data.h"
#include "vad/speech_timestamps.h"

namespace {

// One parameter set: a version key understood by vadtest, a case name, and the vector width, which
// defaults to automatic. PrintTo makes failure output show the set readably.
struct GoldenCase {
    std::string version;
    std::string name;
    vad::VectorWidth width = vad::VectorWidth::automatic;

    friend void PrintTo(const GoldenCase& c, std::ostream* os) {
        *os << c.version << " " << c.name << (c.width == vad::VectorWidth::portable ? " portable" : "");
    }
};

class SileroGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(SileroGolden, ProbabilitiesMatchOnnxRuntimeWithin1e5) {
    const auto& [version, name, width] = GetParam();
    const auto audio = vadtest::input_16k(name);
    const auto expected = vadtest::reference_probs(name, version);
    vad::RunOptions options;
    options.width = width;
    const auto probs = vadtest::model(version)->probabilities(audio.data(), audio.size(), options);
    ASSERT_EQ(probs.size(), expected.size());
    // There is one probability per 512-sample window, and a final partial window counts as well.
    // For example, 1000 samples give (1000 + 511) / 512 = 2 windows.
    ASSERT_EQ(probs.size(), (audio.size() + 511) / 512);
    for (std::size_t i = 0; i < probs.size(); ++i)
        EXPECT_NEAR(probs[i], expected[i], 1e-5) << "window " << i;
}

TEST_P(SileroGolden, TimestampsEqualTheDetectorsExactly) {
    const auto& [version, name, width] = GetParam();
    const auto expected = vadtest::reference_timestamps(name, version);
    ASSERT_FALSE(expected.empty());
    const auto audio = vadtest::input_16k(name);
    // The whole routine as the detector's loader hands it out; the portable
    // products through the routine's two steps.
    vad::RunOptions options;
    options.width = width;
    // get_speech_timestamps takes no RunOptions here. The portable variant therefore runs its two
    // steps by hand: probabilities with the chosen width, then the timestamp routine given the
    // total sample count.
    const auto got = width == vad::VectorWidth::automatic
                         ? vad::get_speech_timestamps(audio, *vadtest::model(version), 16000, 0.5)
                         : vad::timestamps_from_probabilities(
                               vadtest::model(version)->probabilities(audio.data(), audio.size(), options),
                               static_cast<std::int64_t>(audio.size()));
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].start, expected[i].start) << "segment " << i;
        EXPECT_EQ(got[i].end, expected[i].end) << "segment " << i;
    }
    // The routine alone, fed the reference probabilities, lands on the same segments.
    const auto from_reference = vad::timestamps_from_probabilities(
        vadtest::reference_probs(name, version), static_cast<std::int64_t>(audio.size()));
    ASSERT_EQ(from_reference.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(from_reference[i].start, expected[i].start);
        EXPECT_EQ(from_reference[i].end, expected[i].end);
    }
}

// Both variants of the products: the portable one is what a processor without
// AVX2 runs, so it is checked here even on machines that have it.
INSTANTIATE_TEST_SUITE_P(Cases, SileroGolden,
                         ::testing::Values(GoldenCase{"v6_2", "case_a"}, GoldenCase{"v6_2", "case_b"},
                                           GoldenCase{"v5_1", "case_a"}, GoldenCase{"v5_1", "case_b"},
                                           GoldenCase{"v6_2", "case_a", vad::VectorWidth::portable},
                                           GoldenCase{"v6_2", "case_b", vad::VectorWidth::portable},
                                           GoldenCase{"v5_1", "case_a", vad::VectorWidth::portable},
                                           GoldenCase{"v5_1", "case_b", vad::VectorWidth::portable}),
                         [](const auto& info) {
                             // gtest parameter names may hold only letters, digits and
                             // underscores, which is why the version keys use underscores.
                             return info.param.version + "_" + info.param.name +
                                    (info.param.width == vad::VectorWidth::portable ? "_portable" : "");
                         });

TEST(SileroModel, StreamStateIsOwnedByTheCaller) {
    // Two interleaved streams on one model give what each gives alone, and the
    // whole-clip path (which runs windows in blocks) agrees with window-by-window calls.
    const auto model = vadtest::model("v6_2");
    const auto a = vadtest::input_16k("case_a");
    const auto b = vadtest::input_16k("case_b");
    constexpr std::size_t kWindows = 100;
    std::vector<float> alone_a, alone_b;
    vad::SileroModel::State state;
    // Each call consumes 512 samples and advances `state`. 100 windows need the clip to hold at
    // least 51200 samples.
    for (std::size_t w = 0; w < kWindows; ++w) alone_a.push_back(model->window_probability(a.data() + w * 512, state));
    // Reset, or stream b would start from where stream a ended.
    state = {};
    for (std::size_t w = 0; w < kWindows; ++w) alone_b.push_back(model->window_probability(b.data() + w * 512, state));

    vad::SileroModel::State sa, sb;
    for (std::size_t w = 0; w < kWindows; ++w) {
        // Interleaving must match the solo runs bit for bit, because each State is independent of
        // the other stream.
        EXPECT_EQ(model->window_probability(a.data() + w * 512, sa), alone_a[w]) << "window " << w;
        EXPECT_EQ(model->window_probability(b.data() + w * 512, sb), alone_b[w]) << "window " << w;
    }
    const auto whole = model->probabilities(a.data(), kWindows * 512);
    ASSERT_EQ(whole.size(), kWindows);
    // The block path is held only to within 1e-6 of the window-by-window results, not to equality.
    for (std::size_t w = 0; w < kWindows; ++w) EXPECT_NEAR(whole[w], alone_a[w], 1e-6) << "window " << w;
}

TEST(SileroModel, EveryWayOfRunningAClipGivesTheSameBits) {
    // Over a minute of speech, so that the helper thread goes round its ring of
    // blocks many times; and a length that ends inside a block and a window.
    const auto model = vadtest::model("v6_2");
    const auto a = vadtest::input_16k("case_a");
    const auto b = vadtest::input_16k("case_b");
    std::vector<float> audio;
    // Alternates the two clips until there are at least 62 seconds at 16 kHz.
    while (audio.size() < 62 * 16000) {
        audio.insert(audio.end(), a.begin(), a.end());
        audio.insert(audio.end(), b.begin(), b.end());
    }
    // 40 * 512 * 32 + 700 = 656060 samples: 1281 full windows plus 188 samples, which is 1282
    // windows by the count above.
    for (const std::size_t n : {audio.size(), std::size_t{40 * 512 * 32 + 700}}) {
        SCOPED_TRACE(n);
        vad::RunOptions plain;
        plain.second_thread = false;
        plain.width = vad::VectorWidth::portable;
        // The reference run is single-threaded and portable. Every mix of helper thread and width
        // must reproduce it exactly.
        const auto reference = model->probabilities(audio.data(), n, plain);
        ASSERT_EQ(reference.size(), (n + 511) / 512);
        for (const bool second_thread : {false, true})
            for (const auto width : {vad::VectorWidth::automatic, vad::VectorWidth::portable}) {
                vad::RunOptions options;
                options.second_thread = second_thread;
                options.width = width;
                EXPECT_EQ(model->probabilities(audio.data(), n, options), reference)
                    << "second thread " << second_thread << ", portable " << (width == vad::VectorWidth::portable);
            }
    }
}

TEST(SileroModel, ConcurrentDetectionsOnOneModelAgreeWithSequentialOnes) {
    const auto model = vadtest::model("v6_2");
    const std::vector<std::vector<float>> inputs = {vadtest::input_16k("case_a"), vadtest::input_16k("case_b")};
    std::vector<std::vector<float>> sequential;
    for (const auto& in : inputs) sequential.push_back(model->probabilities(in.data(), in.size()));

    // Six threads share one const model, and each runs three clips, alternating between the inputs
    // by (t + r) % 2.
    constexpr int kThreads = 6, kRounds = 3;
    std::vector<std::vector<std::vector<float>>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                const auto& in = inputs[(t + r) % 2];
                results[t].push_back(model->probabilities(in.data(), in.size()));
            }
        });
    // All threads must finish before their results are read.
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t)
        for (int r = 0; r < kRounds; ++r) EXPECT_EQ(results[t][r], sequential[(t + r) % 2]) << t << "/" << r;
}

TEST(SpeechTimestamps, MultiplesOf16kAreDecimatedAndScaledBack) {
    // Every sample twice at 32 kHz: striding gives back the 16 kHz input exactly.
    const auto audio = vadtest::input_16k("case_a");
    std::vector<float> doubled;
    // Each sample appears twice, so taking every second sample at 32 kHz reproduces the 16 kHz
    // clip exactly. Sample positions then come back doubled.
    for (float s : audio) doubled.insert(doubled.end(), {s, s});
    const auto expected = vadtest::reference_timestamps("case_a", "v6_2");
    const auto got = vad::get_speech_timestamps(doubled, *vadtest::model("v6_2"), 32000, 0.5);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].start, 2 * expected[i].start);
        EXPECT_EQ(got[i].end, 2 * expected[i].end);
    }
}

TEST(SpeechTimestamps, RatesTheNetworkCannotRunAreRejected) {
    const std::vector<float> audio(16000, 0.0f);
    // Each of these rates is zero, negative or not a whole multiple of 16000. Each must raise
    // std::invalid_argument.
    for (int rate : {8000, 44100, 22050, 0, -16000})
        EXPECT_THROW(vad::get_speech_timestamps(audio, *vadtest::model("v6_2"), rate, 0.5), std::invalid_argument)
            << rate;
}

TEST(SpeechTimestamps, ShortOrSilentAudioHasNoSpeech) {
    const auto& model = *vadtest::model("v6_2");
    // The inputs are empty audio, 100 samples (less than one 512-sample window), and three seconds
    // of zeros; none may yield a segment.
    EXPECT_TRUE(vad::get_speech_timestamps({}, model, 16000, 0.5).empty());
    EXPECT_TRUE(vad::get_speech_timestamps(std::vector<float>(100, 0.0f), model, 16000, 0.5).empty());
    EXPECT_TRUE(vad::get_speech_timestamps(std::vector<float>(48000, 0.0f), model, 16000, 0.5).empty());
}

}  // namespace
