// The Silero voice activity network at 16 kHz, run in plain C++.
//
// A model holds only weights and is never changed after loading, so one model
// serves any number of threads at once. Everything that changes from window to
// window (the LSTM state and the 64 samples of context) lives in a
// SileroModel::State owned by the caller.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace vad {

class SileroModel {
public:
    static constexpr int kSampleRate = 16000;
    static constexpr int kWindow = 512;   // new samples per call
    static constexpr int kContext = 64;   // samples carried over from the previous call
    static constexpr int kHidden = 128;   // LSTM width

    // The recurrent state of one stream. A default-constructed State is the
    // detector's reset state: zeros, and a context of 64 zero samples.
    struct State {
        std::array<float, kHidden> h{};
        std::array<float, kHidden> c{};
        std::array<float, kContext> context{};
    };

    // Reads the 16 kHz branch of an official Silero VAD ONNX file (v5 or v6 layout).
    // Throws std::runtime_error naming the file when it is missing, unreadable,
    // or lacks one of the network's tensors at its expected shape.
    static std::shared_ptr<const SileroModel> load_onnx(const std::string& path);

    // Speech probability of the next 512 samples of a stream; advances `state`.
    float window_probability(const float* window, State& state) const;

    // One probability per 512-sample window of 16 kHz audio, from a reset state,
    // the last partial window padded with zeros: ceil(n / 512) values.
    std::vector<float> probabilities(const float* audio, std::size_t n) const;

    struct Weights;
    explicit SileroModel(std::unique_ptr<const Weights> weights);
    ~SileroModel();

private:
    struct Scratch;
    void front(const float* inputs, std::size_t stride, std::ptrdiff_t count, Scratch& s) const;
    float step(const float* input_gates, State& state, Scratch& s) const;

    std::unique_ptr<const Weights> w_;
};

}  // namespace vad
