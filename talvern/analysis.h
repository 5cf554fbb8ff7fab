// The steps of voice analysis that need neither a decoder nor a model, kept
// apart so they can be checked on their own: cutting a clip's timeline into
// speech and noise intervals, and turning the measurements into suggestions.
#pragma once

#include <cstdint>
#include <vector>

#include "talvern/sample_array.h"
#include "talvern/talvern.h"

namespace talvern {

// One interval [start_ms, end_ms) between consecutive boundaries of the timeline.
struct AnalysisInterval {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    bool speech = false;
    bool operator==(const AnalysisInterval&) const = default;
};

// The boundaries are 0, total_ms and every region edge, distinct and ascending;
// edges past total_ms stay. An interval is speech when its midpoint, taken as a
// real number, lies in [start_ms, end_ms) of some region.
std::vector<AnalysisInterval> analysis_intervals(const std::vector<SpeechRegion>& regions,
                                                 std::int64_t total_ms);

// What one analysis pass measured. Loudness is -infinity when unmeasured.
struct AnalysisMeasurements {
    double speech_lufs = 0.0;
    double noise_lufs = 0.0;
    bool has_speech = false;         // at least one speech interval
    double speech_peak_dbfs = 0.0;   // peak of the speech chunks joined (read only with speech)
};

// The three suggestions from the measurements, each clamped to 0..1 and
// rounded to two decimals (ties to even on the exact double):
//   nr   = (28 - SNR) / 20, or 0.3 when either loudness is missing;
//   comp = (crest - 8) / 12 with crest = peak - speech loudness (12.0 when that
//          loudness is missing), or 0.4 without any speech interval;
//   eq   = 0.4.
VoiceAnalysis suggest_settings(const AnalysisMeasurements& m);

}  // namespace talvern
