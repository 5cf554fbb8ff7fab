// The timestamp routine on its own, fed made-up probabilities. The expected
// segments come from running the detector's own Python routine on the same
// probabilities; they cover the branches real audio with default settings
// rarely reaches (maximum-speech cuts, the legacy cut, shared padding).
#include <gtest/gtest.h>

#include <utility>

#include "vad/speech_timestamps.h"

namespace {

constexpr float S = 0.9375f, B = 0.4375f, Q = 0.0625f;  // speech, between the thresholds, quiet

std::vector<float> runs(std::initializer_list<std::pair<float, int>> parts) {
    std::vector<float> out;
    for (const auto& [p, count] : parts) out.insert(out.end(), count, p);
    return out;
}

using Segments = std::vector<std::pair<std::int64_t, std::int64_t>>;

Segments segments(const std::vector<float>& probs, const vad::TimestampOptions& options = {}) {
    // The last window is 100 samples short, as an input of N samples leaves it.
    const auto n = static_cast<std::int64_t>(probs.size()) * 512 - 100;
    Segments out;
    for (const auto& s : vad::timestamps_from_probabilities(probs, n, options)) out.emplace_back(s.start, s.end);
    return out;
}

TEST(TimestampsFromProbabilities, DefaultSettings) {
    // A band window neither opens speech nor clears a pending end; bursts of 3
    // and 6 windows are too short; speech still open at the end runs to N.
    const auto probs = runs({{Q, 3}, {S, 10}, {Q, 2}, {B, 2}, {Q, 4}, {S, 3}, {Q, 8}, {S, 6}, {Q, 10}, {S, 12}});
    EXPECT_EQ(segments(probs), (Segments{{1056, 7136}, {24096, 30620}}));
    EXPECT_EQ(segments(runs({{B, 40}})), Segments{});
    EXPECT_TRUE(vad::timestamps_from_probabilities({}, 0).empty());
    // 4000 samples of speech are not more than the 250 ms minimum.
    EXPECT_TRUE(vad::timestamps_from_probabilities(runs({{S, 8}}), 4000).empty());
}

TEST(TimestampsFromProbabilities, MaximumSpeechCuts) {
    const auto probs = runs({{S, 8}, {Q, 4}, {S, 6}, {Q, 6}, {S, 20}, {Q, 12}});
    vad::TimestampOptions longest;
    longest.max_speech_duration_s = 1.0;
    longest.min_silence_duration_ms = 400;
    EXPECT_EQ(segments(probs, longest), (Segments{{0, 9696}, {11808, 27616}}));

    vad::TimestampOptions legacy = longest;
    legacy.use_max_poss_sil_at_max_speech = false;
    EXPECT_EQ(segments(probs, legacy), (Segments{{0, 9696}, {11808, 23008}}));

    // No silence at all: hard cuts, and touching segments share the padding.
    vad::TimestampOptions hard;
    hard.max_speech_duration_s = 1.0;
    EXPECT_EQ(segments(runs({{S, 80}}), hard), (Segments{{0, 15104}, {15104, 30464}, {30464, 40860}}));
}

}  // namespace
