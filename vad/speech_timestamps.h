// The Silero detector's speech-timestamp routine (get_speech_timestamps),
// ported step for step, with the detector's own defaults.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "vad/silero_vad.h"

namespace vad {

struct TimestampOptions {
    double threshold = 0.5;
    int sampling_rate = 16000;
    double min_speech_duration_ms = 250;
    double max_speech_duration_s = std::numeric_limits<double>::infinity();
    double min_silence_duration_ms = 100;
    double speech_pad_ms = 30;
    std::optional<double> neg_threshold;  // absent: max(threshold - 0.15, 0.01)
    double min_silence_at_max_speech = 98;  // ms
    bool use_max_poss_sil_at_max_speech = true;
};

// The scan and padding steps over per-window probabilities of `n_samples`
// samples of 16 kHz audio (one probability per 512-sample window); positions
// are samples at 16 kHz. `options.sampling_rate` is not consulted here.
std::vector<SpeechTimestamp> timestamps_from_probabilities(const std::vector<float>& probs,
                                                           std::int64_t n_samples,
                                                           const TimestampOptions& options = {});

// The whole routine: probabilities from `model`, then the scan. A rate that is a
// multiple of 16000 is decimated by plain striding and the positions scaled
// back, as the detector does; other rates throw std::invalid_argument (this
// build carries only the 16 kHz network).
std::vector<SpeechTimestamp> get_speech_timestamps(const std::vector<float>& audio,
                                                   const SileroModel& model,
                                                   const TimestampOptions& options);

// The same with every setting but these two at the detector's default; this is
// the speech-timestamp operation that load_silero_vad delivers.
std::vector<SpeechTimestamp> get_speech_timestamps(const std::vector<float>& audio,
                                                   const SileroModel& model, int sampling_rate,
                                                   double threshold);

}  // namespace vad
