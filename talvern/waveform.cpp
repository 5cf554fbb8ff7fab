// Waveform peaks: a short min/max envelope for drawing, bounded whatever the
// clip's length (at most 1999 pairs with 1000 buckets).
#include "talvern/waveform.h"

#include <algorithm>
#include <stdexcept>

namespace talvern {

WaveformPeaks waveform_peaks_of(const audio::AudioClip& clip, int buckets) {
    if (buckets < 1) throw std::invalid_argument("The number of waveform buckets must be at least 1");

    const audio::AudioClip mono = clip.channels() == 1 ? clip : clip.to_mono();
    const std::int64_t n = mono.sample_count();
    WaveformPeaks result;
    if (n == 0) return result;  // no samples: empty envelope, duration 0

    // The scale is a float as well: every step happens in 32-bit floats, and
    // the pairs carry exactly those float values.
    const float full_scale = static_cast<float>(1ULL << (8 * mono.sample_width() - 1));
    const std::int64_t size = std::max<std::int64_t>(1, n / buckets);
    const std::int64_t count = n / size;
    result.peaks.reserve(static_cast<std::size_t>(count));
    for (std::int64_t b = 0; b < count; ++b) {
        float lo = 0.0f;
        float hi = 0.0f;
        for (std::int64_t i = b * size; i < (b + 1) * size; ++i) {
            const float v = static_cast<float>(mono.sample(static_cast<std::size_t>(i))) / full_scale;
            if (i == b * size || v < lo) lo = v;
            if (i == b * size || v > hi) hi = v;
        }
        result.peaks.push_back({static_cast<double>(lo), static_cast<double>(hi)});
    }
    result.duration_ms = clip.duration_ms();
    return result;
}

WaveformPeaks Talvern::compute_waveform_peaks(const std::string& input_path, int buckets) {
    if (buckets < 1) throw std::invalid_argument("The number of waveform buckets must be at least 1");
    return waveform_peaks_of(audio::AudioClip::decode(input_path), buckets);
}

}  // namespace talvern
