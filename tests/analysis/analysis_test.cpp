// Voice analysis: the timeline cut into speech and noise, and the arithmetic
// from measurements to the three suggestions.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "talvern/analysis.h"

namespace {

using talvern::AnalysisInterval;
using talvern::AnalysisMeasurements;
using talvern::SpeechRegion;
using talvern::suggest_settings;

constexpr double kMissing = -std::numeric_limits<double>::infinity();

struct Row {
    double speech, noise, peak;
    double nr, comp;
};

TEST(SuggestSettings, WorkedExamplesTable) {
    const Row rows[] = {
        {-23.0, -45.0, -6.0, 0.3, 0.75},   // SNR 22, crest 17
        {-20.0, -50.0, -3.0, 0.0, 0.75},   // SNR 30 clamps to 0
        {-25.0, -35.0, -10.0, 0.9, 0.58},  // SNR 10, crest 15
        {-20.0, -25.0, -14.0, 1.0, 0.0},   // SNR 5 clamps to 1, crest 6 clamps to 0
        {-24.0, -49.5, -9.0, 0.12, 0.58},  // 0.125 is an exact tie: to even
        {-24.0, -48.5, -9.5, 0.17, 0.54},  // 0.175 is held slightly below the tie
        {kMissing, -40.0, -3.0, 0.3, 0.33},  // speech under 400 ms: crest 12.0
        {kMissing, -40.0, kMissing, 0.3, 0.33},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.speech << " / " << r.noise << " / " << r.peak);
        const auto a = suggest_settings({r.speech, r.noise, true, r.peak});
        EXPECT_EQ(a.nr_amount, r.nr);
        EXPECT_EQ(a.comp_amount, r.comp);
        EXPECT_EQ(a.eq_amount, 0.4);
    }
}

TEST(SuggestSettings, FixedFallBacks) {
    // No speech interval at all: 0.3 / 0.4 / 0.4 whatever the noise measured.
    for (double noise : {kMissing, -40.0}) {
        const auto a = suggest_settings({kMissing, noise, false, 0.0});
        EXPECT_EQ(a.nr_amount, 0.3);
        EXPECT_EQ(a.comp_amount, 0.4);
        EXPECT_EQ(a.eq_amount, 0.4);
    }
    // Speech everywhere: no noise loudness, so 0.3, and compression from the crest.
    const auto a = suggest_settings({-20.0, kMissing, true, -2.0});  // crest 18
    EXPECT_EQ(a.nr_amount, 0.3);
    EXPECT_EQ(a.comp_amount, 0.83);
}

std::vector<AnalysisInterval> intervals(std::vector<SpeechRegion> regions, std::int64_t total) {
    return talvern::analysis_intervals(regions, total);
}

TEST(AnalysisIntervals, BoundariesAndMidpointTest) {
    // Zero-length clip without speech: only the boundary 0, no interval.
    EXPECT_TRUE(intervals({}, 0).empty());
    // No speech: the whole clip is one noise interval.
    EXPECT_EQ(intervals({}, 5000), (std::vector<AnalysisInterval>{{0, 5000, false}}));
    // Speech over the whole clip: no noise interval.
    EXPECT_EQ(intervals({{0, 5000}}, 5000), (std::vector<AnalysisInterval>{{0, 5000, true}}));
    // A region past the clip's end keeps its boundary: 1000..1200 is speech.
    EXPECT_EQ(intervals({{900, 1200}}, 1000),
              (std::vector<AnalysisInterval>{{0, 900, false}, {900, 1000, true}, {1000, 1200, true}}));
    // Adjacent regions give two speech intervals; a one-millisecond region
    // is found by its half-millisecond midpoint.
    EXPECT_EQ(intervals({{100, 300}, {300, 400}, {1000, 1001}}, 2000),
              (std::vector<AnalysisInterval>{{0, 100, false},
                                             {100, 300, true},
                                             {300, 400, true},
                                             {400, 1000, false},
                                             {1000, 1001, true},
                                             {1001, 2000, false}}));
}

}  // namespace
