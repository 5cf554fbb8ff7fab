// Sample arrays and speech masks: the engine's floating-point view of audio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace talvern {

// 32-bit floats with full scale at 1.0, row-major. One-dimensional (shape {n})
// for mono; two-dimensional (shape {rows, cols}) for several channels, either
// frames-first ({frames, channels}) or channels-first ({channels, frames}).
struct SampleArray {
    std::vector<float> values;
    std::vector<std::size_t> shape;

    std::size_t ndim() const { return shape.size(); }
    std::size_t size() const { return values.size(); }
    float& at(std::size_t r, std::size_t c) { return values[r * shape[1] + c]; }
    float at(std::size_t r, std::size_t c) const { return values[r * shape[1] + c]; }

    static SampleArray one_dim(std::vector<float> v) {
        SampleArray a;
        a.shape = {v.size()};
        a.values = std::move(v);
        return a;
    }
    static SampleArray two_dim(std::vector<float> v, std::size_t rows, std::size_t cols) {
        if (v.size() != rows * cols) throw std::invalid_argument("array size does not match its shape");
        SampleArray a;
        a.shape = {rows, cols};
        a.values = std::move(v);
        return a;
    }
};

// One flag per frame of a clip: 1 inside a speech region, 0 outside.
using SpeechMask = std::vector<std::uint8_t>;

// Half-open [start_ms, end_ms) in whole milliseconds from the clip's start.
struct SpeechRegion {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    bool operator==(const SpeechRegion&) const = default;
};

}  // namespace talvern
