// Talvern: the voice processing engine.
//
// One instance per process, constructed once (it loads the speech detector)
// and only read afterwards, so request handlers and job workers share it
// without a lock. Operations signal failure by throwing std::runtime_error
// with a sentence a user can act on; they catch nothing of their own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_clip.h"
#include "talvern/sample_array.h"
#include "vad/silero_vad.h"

namespace talvern {

// Receives a short Russian stage text, ending in "…", as an operation enters each stage.
using StageCallback = std::function<void(const std::string&)>;

struct VoiceResult {
    std::string output_path;
    double measured_lufs = 0.0;
    double gain_db = 0.0;
};

struct VoiceAnalysis {
    double nr_amount = 0.0;
    double comp_amount = 0.0;
    double eq_amount = 0.0;
};

struct WaveformPeaks {
    std::vector<std::array<double, 2>> peaks;  // [min, max] per bucket, in time order
    std::int64_t duration_ms = 0;
};

// The speech detector's model directory: models/silero-vad under the resource base.
std::string _silero_dir();

class Talvern {
public:
    explicit Talvern(double vad_threshold = 0.5, int vad_sample_rate = 16000);
    // The same around a detector that is already loaded (tests hand in a stand-in);
    // throws when the load result lacks the model or the timestamp operation.
    Talvern(vad::LoadedDetector detector, double vad_threshold = 0.5, int vad_sample_rate = 16000);

    // --- waveform peaks and audio extraction (static, no model needed)
    static std::string extract_audio(const std::string& input_path, const std::string& output_path);
    static WaveformPeaks compute_waveform_peaks(const std::string& input_path, int buckets = 1000);

    // --- the content-aware voice chain
    static constexpr double _STAGING_LUFS = -23.0;
    VoiceResult process_voice(const std::string& input_path, const std::string& output_path,
                              double nr_amount = 0.0, double comp_amount = 0.0,
                              double eq_deess_amount = 0.0, double target_lufs = -23.0,
                              const std::string& target_mode = "lufs",
                              const StageCallback& on_stage = nullptr) const;

    // --- dynamics filter texts
    static std::string _dynaudnorm_filter(double compression,
                                          std::optional<double> noise_floor_db = std::nullopt);
    static std::string _acompressor_filter(double compression);
    static std::string _compression_chain(double compression,
                                          std::optional<double> noise_floor_db = std::nullopt);
    static std::string apply_dynaudnorm(const std::string& input_path,
                                        const std::string& output_path, double compression);

    // --- sample arrays, masks and level meters
    static SpeechMask _regions_to_mask(const std::vector<SpeechRegion>& regions,
                                       std::int64_t n_samples, int frame_rate);
    static SampleArray _masked(const SampleArray& data, const SpeechMask& mask);
    static double _measure_rms_db(const SampleArray& samples, double floor_db = -60.0);
    double _measure_array_loudness(const SampleArray& samples, int frame_rate, int channels) const;

    // --- voice analysis
    VoiceAnalysis analyze_voice(const std::string& input_path) const;

    // --- speech detection
    std::vector<SpeechRegion> _detect_speech(const audio::AudioClip& audio) const;

    SampleArray _segment_to_float_array(const audio::AudioClip& segment,
                                        bool channels_first = false) const;
    // Full-scale divisor 2^(8w-1) and integer width written back, per sample width.
    struct WidthType {
        int sample_width;
        double full_scale;
    };
    static WidthType _WIDTH_TO_DTYPE(int sample_width);
    audio::AudioClip _float_array_to_segment(const SampleArray& array,
                                             const audio::AudioClip& reference) const;
    double _measure_loudness(const std::vector<audio::AudioClip>& speech_chunks) const;

    double vad_threshold = 0.5;
    int vad_sample_rate = 16000;

private:
    std::shared_ptr<const vad::SileroModel> _vad_model;
    vad::SpeechTimestampsFn _get_speech_timestamps;
};

}  // namespace talvern
