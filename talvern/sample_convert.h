// One sample between a clip's integers and the engine's floats.
//
// Every path that turns clip samples into floats or floats back into clip
// samples goes through these, so the sample-array functions and the ones that
// work straight on clips give bit-identical results.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace talvern {

// Calls fn with a zero of the integer type of a clip's sample width (1, 2 or
// 4 bytes; anything else is taken as 2), so sample loops are compiled once
// per width instead of switching per sample.
template <typename Fn>
decltype(auto) with_int_type(int width, Fn&& fn) {
    switch (width) {
        case 1: return fn(std::int8_t{});
        case 4: return fn(std::int32_t{});
        default: return fn(std::int16_t{});
    }
}

// The sample of type T stored little-endian at p (no alignment needed).
template <typename T>
inline T read_sample(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// s / 2^(8w-1), as the float product with the float reciprocal: dividing by a
// power of two and multiplying by its reciprocal give the same float, and the
// integer's own rounding to 24 bits happens in the cast.
template <typename T>
inline float sample_to_float(T v, float scale) {
    return static_cast<float>(v) * scale;
}

// A float back to an integer of full scale `max` (2^(8w-1)): clipped to
// -1..1, scaled and clamped to the integer range in double precision,
// truncated toward zero. NaN compares false everywhere and would be undefined
// to convert, so it becomes 0.
template <typename T>
inline T float_to_sample(float v, double max) {
    v = v < -1.0f ? -1.0f : v > 1.0f ? 1.0f : v;
    double d = static_cast<double>(v) * max;
    d = d < -max ? -max : d > max - 1 ? max - 1 : d;
    return std::isnan(d) ? T{0} : static_cast<T>(d);
}

}  // namespace talvern
