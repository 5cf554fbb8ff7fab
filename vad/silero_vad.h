// The Silero voice activity detector: weights read from the official ONNX file,
// the network run in plain C++, and the detector's speech-timestamp routine.
//
// The weights are shared read-only; every call owns its recurrent state, so any
// number of detections may run on one model at the same time without a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vad {

class SileroModel;

// One speech segment in samples at the detector's sampling rate, half-open.
struct SpeechTimestamp {
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// The detector's speech-timestamp operation: (audio, model, sampling rate,
// threshold) -> segments; every other setting stays at the detector's default.
using SpeechTimestampsFn = std::function<std::vector<SpeechTimestamp>(
    const std::vector<float>& audio, const SileroModel& model, int sampling_rate,
    double threshold)>;

// What loading "silero_vad" from a local directory delivers: the model and the
// utility operations, of which the first is the speech-timestamp operation.
struct LoadedDetector {
    std::shared_ptr<const SileroModel> model;
    std::vector<SpeechTimestampsFn> utils;
};

// Loads `model_name` from `model_dir` only (never over the network). Throws
// std::runtime_error with a clear message for a missing directory, a missing
// file, or a file whose tensors are not the detector's.
LoadedDetector load_silero_vad(const std::string& model_dir,
                               const std::string& model_name = "silero_vad");

}  // namespace vad
