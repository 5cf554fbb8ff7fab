// The one mono mix rule, shared by AudioClip::to_mono and the conversion for
// the speech detector: per frame, the mean of the channels' integers rounded to
// the nearest integer, halves up, i.e. floor((2 sum + n) / 2n). For two
// channels this is exactly what FFmpeg's `pan=mono|c0=0.5*c0+0.5*c1` gives in
// 16-bit integers. The result always lies within the range of the sample type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "audio/sample_bytes.h"

namespace audio::detail {

// Mixes `frames` interleaved frames of `channels` samples of type T, read from
// little-endian bytes, into `frames` samples of type T at `out`.
template <typename T>
void mix_to_mono(const std::uint8_t* in, std::size_t frames, int channels, std::uint8_t* out) {
    if (channels == 2) {
        // floor((2 sum + 2) / 4) = floor((sum + 1) / 2); a plain loop the compiler vectorises.
        for (std::size_t f = 0; f < frames; ++f, in += 2 * sizeof(T)) {
            const std::int64_t sum = std::int64_t{load_sample<T>(in)} + load_sample<T>(in + sizeof(T));
            store_sample(out + f * sizeof(T), static_cast<T>((sum + 1) >> 1));
        }
        return;
    }
    const std::int64_t n2 = 2 * static_cast<std::int64_t>(channels);
    for (std::size_t f = 0; f < frames; ++f) {
        std::int64_t sum = 0;
        for (int c = 0; c < channels; ++c, in += sizeof(T)) sum += load_sample<T>(in);
        const std::int64_t num = 2 * sum + channels;
        store_sample(out + f * sizeof(T), static_cast<T>(num / n2 - ((num % n2) < 0 ? 1 : 0)));  // floor division
    }
}

}  // namespace audio::detail
