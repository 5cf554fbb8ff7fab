#include "vad/silero_model.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <Eigen/Core>

#include "vad/block_matmul.h"
#include "vad/lstm_cell.h"
#include "vad/onnx_weights.h"

namespace vad {

using Matrix = Eigen::MatrixXf;
using Vector = Eigen::VectorXf;

namespace {

constexpr int kFft = 256;                 // STFT frame length
constexpr int kHop = 128;                 // STFT hop
constexpr int kBins = kFft / 2 + 1;       // 129 magnitude bins
constexpr int kPad = 64;                  // reflect padding on the right
constexpr int kInput = SileroModel::kContext + SileroModel::kWindow;  // 576
constexpr int kPadded = kInput + kPad;                                 // 640
constexpr int kFrames = (kPadded - kFft) / kHop + 1;                   // 4

struct ConvLayer {
    PackedMatrix weight;  // out x (in * 3), the [out, in, 3] tensor as stored
    Vector bias;
    int stride = 1;
};

}  // namespace

struct SileroModel::Weights {
    PackedMatrix basis;  // 258 x 256: real rows 0..128, imaginary rows 129..257
    ConvLayer encoder[4];
    PackedMatrix w_ih;     // 512 x 128, PyTorch gate order i, f, g, o
    PackedMatrix w_hh;     // 512 x 128, the same order
    Vector lstm_bias;      // b_ih + b_hh
    Vector head_weight;    // 128
    float head_bias = 0.0f;
};

namespace {

struct Expected {
    const char* name;
    std::vector<std::int64_t> shape;
};

std::string shape_text(const std::vector<std::int64_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

// The branch's Constant outputs carry the exporter's inlining prefix
// ("If_0_then_branch__Inline_0__encoder.0.reparam_conv.weight").
const FloatTensor* find_tensor(const std::map<std::string, FloatTensor>& all, const std::string& name) {
    for (const auto& [key, tensor] : all) {
        if (key == name) return &tensor;
        const std::string suffix = "__" + name;
        if (key.size() > suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0)
            return &tensor;
    }
    return nullptr;
}

Vector to_vector(const FloatTensor& t) {
    return Eigen::Map<const Vector>(t.values.data(), static_cast<Eigen::Index>(t.values.size()));
}

// Conv1d, kernel 3, zero padding 1 on each side, then ReLU, applied to `count`
// independent inputs side by side: `in` is channels x (count * t_in), each
// input's time steps contiguous, and each padded at its own edges.
void conv_relu(const ConvLayer& layer, const Matrix& in, Eigen::Index count, Matrix& cols, Matrix& out,
               VectorWidth width) {
    const Eigen::Index channels = in.rows(), t_in = in.cols() / count;
    const Eigen::Index t_out = (t_in + 2 - 3) / layer.stride + 1;
    cols.resize(channels * 3, count * t_out);
    for (Eigen::Index n = 0; n < count; ++n)
        for (Eigen::Index t = 0; t < t_out; ++t) {
            float* col = cols.col(n * t_out + t).data();
            for (int k = 0; k < 3; ++k) {
                const Eigen::Index j = t * layer.stride + k - 1;
                if (j >= 0 && j < t_in) {
                    const float* src = in.col(n * t_in + j).data();
                    for (Eigen::Index c = 0; c < channels; ++c) col[c * 3 + k] = src[c];
                } else {
                    for (Eigen::Index c = 0; c < channels; ++c) col[c * 3 + k] = 0.0f;
                }
            }
        }
    out.resize(layer.weight.padded_rows(), cols.cols());
    multiply(layer.weight, cols.data(), static_cast<std::size_t>(cols.rows()), static_cast<std::size_t>(cols.cols()),
             out.data(), static_cast<std::size_t>(out.rows()), width);
    out.colwise() += layer.bias;
    out = out.cwiseMax(0.0f);
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

}  // namespace

SileroModel::SileroModel(std::unique_ptr<const Weights> weights) : w_(std::move(weights)) {}
SileroModel::~SileroModel() = default;

std::shared_ptr<const SileroModel> SileroModel::load_onnx(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        throw std::runtime_error("Speech detector model file not found: " + path);

    const auto tensors = read_if_branch_constants(path, "then_branch");
    const std::vector<Expected> expected = {
        {"stft.forward_basis_buffer", {2 * kBins, 1, kFft}},
        {"encoder.0.reparam_conv.weight", {128, kBins, 3}},
        {"encoder.0.reparam_conv.bias", {128}},
        {"encoder.1.reparam_conv.weight", {64, 128, 3}},
        {"encoder.1.reparam_conv.bias", {64}},
        {"encoder.2.reparam_conv.weight", {64, 64, 3}},
        {"encoder.2.reparam_conv.bias", {64}},
        {"encoder.3.reparam_conv.weight", {128, 64, 3}},
        {"encoder.3.reparam_conv.bias", {128}},
        {"decoder.rnn.weight_ih", {4 * kHidden, 128}},
        {"decoder.rnn.weight_hh", {4 * kHidden, kHidden}},
        {"decoder.rnn.bias_ih", {4 * kHidden}},
        {"decoder.rnn.bias_hh", {4 * kHidden}},
        {"decoder.decoder.2.weight", {1, kHidden, 1}},
        {"decoder.decoder.2.bias", {1}},
    };
    std::map<std::string, const FloatTensor*> found;
    for (const auto& e : expected) {
        const FloatTensor* t = find_tensor(tensors, e.name);
        if (!t)
            throw std::runtime_error("Speech detector model file " + path +
                                     " is not a Silero VAD model: the 16 kHz network lacks tensor " +
                                     e.name);
        if (t->shape != e.shape)
            throw std::runtime_error("Speech detector model file " + path + " is not a Silero VAD model: tensor " +
                                     e.name + " has shape " + shape_text(t->shape) + ", expected " +
                                     shape_text(e.shape));
        found[e.name] = t;
    }

    auto w = std::make_unique<Weights>();
    w->basis = PackedMatrix(found["stft.forward_basis_buffer"]->values.data(), 2 * kBins, kFft);
    const int strides[4] = {1, 2, 2, 1};
    for (int i = 0; i < 4; ++i) {
        const std::string prefix = "encoder." + std::to_string(i) + ".reparam_conv.";
        const FloatTensor& weight = *found[prefix + "weight"];
        w->encoder[i].weight = PackedMatrix(weight.values.data(), static_cast<int>(weight.shape[0]),
                                            static_cast<int>(weight.shape[1] * 3));
        w->encoder[i].bias = to_vector(*found[prefix + "bias"]);
        w->encoder[i].stride = strides[i];
    }
    w->w_ih = PackedMatrix(found["decoder.rnn.weight_ih"]->values.data(), 4 * kHidden, 128);
    w->w_hh = PackedMatrix(found["decoder.rnn.weight_hh"]->values.data(), 4 * kHidden, kHidden);
    w->lstm_bias = to_vector(*found["decoder.rnn.bias_ih"]) + to_vector(*found["decoder.rnn.bias_hh"]);
    w->head_weight = to_vector(*found["decoder.decoder.2.weight"]);
    w->head_bias = found["decoder.decoder.2.bias"]->values[0];
    return std::make_shared<const SileroModel>(std::move(w));
}

// Working memory for a block of windows, reused from block to block.
// Every stage has buffers of its own, so for blocks of one size nothing is
// allocated again: a buffer whose size changed would be given back and taken
// afresh, and fresh pages are expensive.
struct SileroModel::Scratch {
    Matrix frames, spectrum;
    Matrix cols[4], act[5];  // act[0] the magnitudes, act[i + 1] the output of encoder layer i
    std::vector<float> inputs;  // the block's 576-sample inputs, 512 apart
};

// Everything before the LSTM depends on the samples alone, so it runs for a
// block of windows at once as matrix products: `inputs` holds `count` inputs of
// 576 samples each, `stride` samples apart. Writes, per window, the LSTM's
// input half W_ih * f + b_ih + b_hh to `gates` (512 x count, column-major).
void SileroModel::front(const float* inputs, std::size_t stride, std::ptrdiff_t count, Scratch& s, float* gates,
                        VectorWidth width) const {
    // STFT frames of each input, reflect-padded on the right (the mirror
    // excludes the edge sample: x[575 + k] = x[575 - k]).
    s.frames.resize(kFft, kFrames * count);
    for (Eigen::Index n = 0; n < count; ++n) {
        const float* x = inputs + static_cast<std::size_t>(n) * stride;
        for (int f = 0; f < kFrames; ++f) {
            float* dst = s.frames.col(n * kFrames + f).data();
            for (int i = 0; i < kFft; ++i) {
                const int at = f * kHop + i;
                dst[i] = at < kInput ? x[at] : x[2 * (kInput - 1) - at];
            }
        }
    }
    // The STFT as a convolution with the stored basis, then the magnitude.
    s.spectrum.resize(w_->basis.padded_rows(), s.frames.cols());
    multiply(w_->basis, s.frames.data(), kFft, static_cast<std::size_t>(s.frames.cols()), s.spectrum.data(),
             static_cast<std::size_t>(s.spectrum.rows()), width);
    s.act[0] = (s.spectrum.topRows(kBins).array().square() + s.spectrum.middleRows(kBins, kBins).array().square()).sqrt();

    for (int i = 0; i < 4; ++i) conv_relu(w_->encoder[i], s.act[i], count, s.cols[i], s.act[i + 1], width);
    const Matrix& features = s.act[4];  // 128 x count

    multiply(w_->w_ih, features.data(), static_cast<std::size_t>(features.rows()), static_cast<std::size_t>(count),
             gates, 4 * kHidden, width);
    Eigen::Map<Matrix>(gates, 4 * kHidden, count).colwise() += w_->lstm_bias;
}

// One LSTM step and the head: ReLU, a 1x1 convolution to one channel, sigmoid.
float SileroModel::step(const float* input_gates, State& state, VectorWidth width) const {
    static_assert(kHidden == kLstmHidden);
    const float dot = lstm_step(w_->w_hh, input_gates, w_->head_weight.data(), state.h.data(), state.c.data(), width);
    return sigmoid(w_->head_bias + dot);
}

float SileroModel::window_probability(const float* window, State& state) const {
    float x[kInput];
    std::copy(state.context.begin(), state.context.end(), x);
    std::copy(window, window + kWindow, x + kContext);
    std::copy(x + kInput - kContext, x + kInput, state.context.begin());
    Scratch s;
    float gates[4 * kHidden];
    front(x, kInput, 1, s, gates, VectorWidth::automatic);
    return step(gates, state, VectorWidth::automatic);
}

namespace {

// Windows per matrix product. Blocks always start at multiples of this many
// windows, whichever thread computes them, so a clip's probabilities are the
// same bit for bit on one thread or two.
constexpr std::size_t kBlock = 32;
constexpr std::size_t kGatesPerBlock = 4 * SileroModel::kHidden * kBlock;
// Below this many blocks (about 8 s of audio) a second thread costs more than it saves.
constexpr std::size_t kTwoThreadsFrom = 8;
// Blocks whose front may be done ahead of the LSTM: bounds the working memory.
constexpr std::size_t kSlots = 8;

}  // namespace

// The front of block `b` of a clip of `n` samples into `gates`. Window w sees
// samples w*512-64 .. w*512+511 of the audio with 64 zeros in front and zeros
// after its end: the context carried over is exactly the previous window's
// last 64 samples.
void SileroModel::block_front(const float* audio, std::size_t n, std::size_t windows, std::size_t b, Scratch& s,
                              float* gates, VectorWidth width) const {
    const std::size_t first = b * kBlock;
    const std::size_t count = std::min(kBlock, windows - first);
    s.inputs.resize(kContext + kBlock * kWindow);
    const std::ptrdiff_t from = static_cast<std::ptrdiff_t>(first * kWindow) - kContext;
    for (std::size_t i = 0; i < kContext + count * kWindow; ++i) {
        const std::ptrdiff_t at = from + static_cast<std::ptrdiff_t>(i);
        s.inputs[i] = (at >= 0 && static_cast<std::size_t>(at) < n) ? audio[at] : 0.0f;
    }
    front(s.inputs.data(), kWindow, static_cast<std::ptrdiff_t>(count), s, gates, width);
}

std::vector<float> SileroModel::probabilities(const float* audio, std::size_t n, const RunOptions& options) const {
    const std::size_t windows = (n + kWindow - 1) / kWindow;
    const std::size_t blocks = (windows + kBlock - 1) / kBlock;
    std::vector<float> probs(windows);
    State state;
    Scratch s;
    auto lstm = [&](std::size_t b, const float* gates) {
        const std::size_t first = b * kBlock, count = std::min(kBlock, windows - first);
        for (std::size_t j = 0; j < count; ++j)
            probs[first + j] = step(gates + j * 4 * kHidden, state, options.width);
    };

    if (options.second_thread && blocks >= kTwoThreadsFrom && std::thread::hardware_concurrency() > 1) {
        if (two_threads(audio, n, windows, blocks, options.width, lstm)) return probs;
    }
    std::vector<float> gates(kGatesPerBlock);
    for (std::size_t b = 0; b < blocks; ++b) {
        block_front(audio, n, windows, b, s, gates.data(), options.width);
        lstm(b, gates.data());
    }
    return probs;
}

// The LSTM is sequential, the front is not: this thread runs the LSTM block by
// block in order, and a helper thread computes fronts ahead of it into a ring
// of slots. Whenever the next block's front is not ready, this thread takes a
// front of its own rather than wait, so both cores stay busy. Returns false,
// having computed nothing, when no second thread can be started.
bool SileroModel::two_threads(const float* audio, std::size_t n, std::size_t windows, std::size_t blocks,
                              VectorWidth width, const std::function<void(std::size_t, const float*)>& lstm) const {
    std::vector<float> slots(kSlots * kGatesPerBlock);
    std::mutex m;
    std::condition_variable cv;
    std::size_t next = 0;      // the next block whose front nobody has claimed
    std::size_t consumed = 0;  // blocks whose LSTM steps are done
    std::vector<std::size_t> ready(kSlots, static_cast<std::size_t>(-1));  // block held in each slot
    bool stop = false;
    std::exception_ptr helper_failure;

    auto slot = [&](std::size_t b) { return slots.data() + (b % kSlots) * kGatesPerBlock; };
    // A block may be claimed only once its slot is free, so whoever claims it
    // can compute it at once and never waits while holding a claim.
    auto claimable = [&] { return next < blocks && next < consumed + kSlots; };

    auto helper_loop = [&] {
        try {
            Scratch hs;
            for (;;) {
                std::size_t b;
                {
                    std::unique_lock<std::mutex> lock(m);
                    cv.wait(lock, [&] { return stop || next >= blocks || claimable(); });
                    if (stop || next >= blocks) return;
                    b = next++;
                }
                block_front(audio, n, windows, b, hs, slot(b), width);
                {
                    std::lock_guard<std::mutex> lock(m);
                    ready[b % kSlots] = b;
                }
                cv.notify_all();
            }
        } catch (...) {
            {
                std::lock_guard<std::mutex> lock(m);
                helper_failure = std::current_exception();
            }
            cv.notify_all();
        }
    };

    std::thread helper;
    try {
        helper = std::thread(helper_loop);
    } catch (const std::system_error&) {
        return false;
    }
    // However this thread leaves, the helper is told to stop and joined first.
    struct Joiner {
        std::thread& t;
        std::mutex& m;
        std::condition_variable& cv;
        bool& stop;
        ~Joiner() {
            {
                std::lock_guard<std::mutex> lock(m);
                stop = true;
            }
            cv.notify_all();
            t.join();
        }
    } joiner{helper, m, cv, stop};

    Scratch s;
    for (std::size_t k = 0; k < blocks; ++k) {
        std::unique_lock<std::mutex> lock(m);
        while (ready[k % kSlots] != k) {
            if (helper_failure) std::rethrow_exception(helper_failure);
            if (claimable()) {
                const std::size_t b = next++;
                lock.unlock();
                block_front(audio, n, windows, b, s, slot(b), width);
                lock.lock();
                ready[b % kSlots] = b;
                continue;
            }
            cv.wait(lock, [&] { return ready[k % kSlots] == k || helper_failure || claimable(); });
        }
        lock.unlock();
        lstm(k, slot(k));
        lock.lock();
        consumed = k + 1;
        lock.unlock();
        cv.notify_all();
    }
    return true;
}

}  // namespace vad
