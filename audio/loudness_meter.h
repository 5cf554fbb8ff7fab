// Integrated loudness after ITU-R BS.1770 (libebur128), one meter per measurement.
#pragma once

#include <cstddef>

namespace audio {

// Integrated loudness in LUFS of `frames` frames of interleaved (frames-first)
// 32-bit float samples with full scale at 1.0. Mono and stereo channels weigh
// 1.0. Returns -infinity when no block passes the gates. Throws
// std::runtime_error when the meter rejects the input (bad rate, channel count).
double integrated_loudness(const float* interleaved, std::size_t frames, int channels,
                           int frame_rate);

}  // namespace audio
