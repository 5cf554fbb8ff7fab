/*
 * Checks that the directory and `<model_name>.onnx` inside it exist, loads the network from that
 * file, and returns it with one utility, a lambda that forwards to get_speech_timestamps.
 */
#include "vad/silero_vad.h"

#include <filesystem>
#include <stdexcept>

#include "vad/silero_model.h"
#include "vad/speech_timestamps.h"

namespace vad {

namespace fs = std::filesystem;

LoadedDetector load_silero_vad(const std::string& model_dir, const std::string& model_name) {
    std::error_code ec;
    if (!fs::is_directory(model_dir, ec))
        throw std::runtime_error("Speech detector model directory not found: " + model_dir);
    const std::string path = (fs::path(model_dir) / (model_name + ".onnx")).string();
    if (!fs::is_regular_file(path, ec))
        throw std::runtime_error("Speech detector model file not found: " + path);

    LoadedDetector detector;
    detector.model = SileroModel::load_onnx(path);
    // This is the only entry pushed, so utils[0] is always the speech-timestamp operation.
    detector.utils.emplace_back([](const std::vector<float>& audio, const SileroModel& model,
                                   int sampling_rate, double threshold) {
        return get_speech_timestamps(audio, model, sampling_rate, threshold);
    });
    return detector;
}

}  // namespace vad
