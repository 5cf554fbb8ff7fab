// The Silero voice activity network at 16 kHz, run in plain C++.
//
// A model holds only weights and is never changed after loading, so one model
// serves any number of threads at once. Everything that changes from window to
// window (the LSTM state and the 64 samples of context) lives in a
// SileroModel::State owned by the caller.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vad/vector_width.h"

namespace vad {

// How a whole clip is run. Neither setting changes a single bit of the result;
// they exist so that every path can be checked.
struct RunOptions {
    // On a machine with more than one core, audio longer than a few seconds
    // gets one extra thread for the part of the network that does not depend on
    // the recurrent state.
    bool second_thread = true;
    VectorWidth width = VectorWidth::automatic;
};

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
    std::vector<float> probabilities(const float* audio, std::size_t n, const RunOptions& options = {}) const;

    struct Weights;
    explicit SileroModel(std::unique_ptr<const Weights> weights);
    ~SileroModel();

private:
    struct Scratch;
    void front(const float* inputs, std::size_t stride, std::ptrdiff_t count, Scratch& s, float* gates,
               VectorWidth width) const;
    void block_front(const float* audio, std::size_t n, std::size_t windows, std::size_t block, Scratch& s,
                     float* gates, VectorWidth width) const;
    float step(const float* input_gates, State& state, VectorWidth width) const;
    bool two_threads(const float* audio, std::size_t n, std::size_t windows, std::size_t blocks, VectorWidth width,
                     const std::function<void(std::size_t, const float*)>& lstm) const;

    std::unique_ptr<const Weights> w_;
};

}  // namespace vad
