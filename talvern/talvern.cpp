// Engine construction (loading the speech detector) and speech detection.
#include "talvern/talvern.h"

#include <filesystem>
#include <stdexcept>

#include "talvern/resources.h"

namespace talvern {

std::string _silero_dir() {
    return (std::filesystem::path(resource_base_dir()) / "models" / "silero-vad").string();
}

Talvern::Talvern(double vad_threshold, int vad_sample_rate)
    : Talvern(vad::load_silero_vad(_silero_dir(), "silero_vad"), vad_threshold, vad_sample_rate) {}

Talvern::Talvern(vad::LoadedDetector detector, double vad_threshold, int vad_sample_rate)
    : vad_threshold(vad_threshold), vad_sample_rate(vad_sample_rate) {
    if (!detector.model || detector.utils.empty() || !detector.utils.front())
        throw std::runtime_error("The speech detector did not load: the model or its timestamp operation is missing");
    _vad_model = std::move(detector.model);
    _get_speech_timestamps = std::move(detector.utils.front());
}

std::vector<SpeechRegion> Talvern::_detect_speech(const audio::AudioClip& audio) const {
    // Mono first, then the detector's rate: the order decides the exact samples.
    // Made in one pass into the detector's floats, without intermediate clips.
    const std::vector<float> samples = audio.to_mono_floats(vad_sample_rate);

    const auto timestamps = _get_speech_timestamps(samples, *_vad_model, vad_sample_rate, vad_threshold);

    // Divide first, then scale, then truncate: sample 16016 at 16 kHz is
    // 1000.9999999999999 ms and so 1000, not 1001.
    auto to_ms = [&](std::int64_t position) {
        return static_cast<std::int64_t>(static_cast<double>(position) / vad_sample_rate * 1000.0);
    };
    std::vector<SpeechRegion> regions;
    regions.reserve(timestamps.size());
    for (const auto& t : timestamps) regions.push_back({to_ms(t.start), to_ms(t.end)});
    return regions;
}

}  // namespace talvern
