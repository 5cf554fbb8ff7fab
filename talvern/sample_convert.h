// One sample between a clip's integers and the engine's floats.
//
// Every path that turns clip samples into floats or floats back into clip
// samples goes through these, so the sample-array functions and the ones that
// work straight on clips give bit-identical results.
#pragma once

#include <cmath>
#include <cstdint>

#include "audio/sample_bytes.h"

namespace talvern {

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
