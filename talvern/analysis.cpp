// Voice analysis: suggested starting positions for the three processing
// controls from one decode, one speech detection and two loudness readings.
#include "talvern/analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "talvern/number_format.h"

namespace talvern {

std::vector<AnalysisInterval> analysis_intervals(const std::vector<SpeechRegion>& regions,
                                                 std::int64_t total_ms) {
    std::set<std::int64_t> bounds{0, total_ms};
    for (const auto& r : regions) {
        bounds.insert(r.start_ms);
        bounds.insert(r.end_ms);
    }
    std::vector<AnalysisInterval> out;
    for (auto it = bounds.begin(); std::next(it) != bounds.end(); ++it) {
        const std::int64_t a = *it;
        const std::int64_t b = *std::next(it);
        // Region edges are boundaries, so the interval lies wholly inside or
        // outside every region and its midpoint decides which. Half a
        // millisecond matters (1000..1001 has its midpoint at 1000.5).
        const double mid = (static_cast<double>(a) + static_cast<double>(b)) / 2.0;
        bool speech = false;
        for (const auto& r : regions)
            if (static_cast<double>(r.start_ms) <= mid && mid < static_cast<double>(r.end_ms))
                speech = true;
        out.push_back({a, b, speech});
    }
    return out;
}

VoiceAnalysis suggest_settings(const AnalysisMeasurements& m) {
    constexpr double missing = -std::numeric_limits<double>::infinity();

    double nr = 0.3;
    if (m.speech_lufs != missing && m.noise_lufs != missing) {
        const double snr = m.speech_lufs - m.noise_lufs;
        nr = clamp_upper_first((28.0 - snr) / 20.0, 0.0, 1.0);
    }

    double comp = 0.4;
    if (m.has_speech) {
        const double crest = m.speech_lufs == missing ? 12.0 : m.speech_peak_dbfs - m.speech_lufs;
        comp = clamp_upper_first((crest - 8.0) / 12.0, 0.0, 1.0);
    }

    return {round_decimals(nr, 2), round_decimals(comp, 2), round_decimals(0.4, 2)};
}

VoiceAnalysis Talvern::analyze_voice(const std::string& input_path) const {
    const audio::AudioClip clip = audio::AudioClip::decode(input_path);
    const std::vector<SpeechRegion> regions = _detect_speech(clip);

    std::vector<audio::AudioClip> speech_chunks;
    std::vector<audio::AudioClip> noise_chunks;
    for (const auto& iv : analysis_intervals(regions, clip.duration_ms())) {
        (iv.speech ? speech_chunks : noise_chunks).push_back(clip.slice_ms(iv.start_ms, iv.end_ms));
    }

    AnalysisMeasurements m;
    m.speech_lufs = _measure_loudness(speech_chunks);
    m.noise_lufs = _measure_loudness(noise_chunks);
    m.has_speech = !speech_chunks.empty();
    // The peak of the speech chunks joined end to end is the largest of their
    // own peaks; taking it chunk by chunk spares copying the speech once more.
    m.speech_peak_dbfs = -std::numeric_limits<double>::infinity();
    for (const auto& chunk : speech_chunks) m.speech_peak_dbfs = std::max(m.speech_peak_dbfs, chunk.peak_dbfs());
    return suggest_settings(m);
}

}  // namespace talvern
