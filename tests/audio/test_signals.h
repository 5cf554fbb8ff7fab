// Test signals made in memory: sines as clips of any width and channel count.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

#include "audio/audio_clip.h"

namespace test_signals {

// Interleaved raw bytes of the given integer samples at a width of 1, 2 or 4 bytes.
inline std::vector<std::uint8_t> to_bytes(const std::vector<std::int32_t>& samples, int width) {
    std::vector<std::uint8_t> out(samples.size() * width);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (width == 1) {
            const std::int8_t v = static_cast<std::int8_t>(samples[i]);
            std::memcpy(&out[i], &v, 1);
        } else if (width == 2) {
            const std::int16_t v = static_cast<std::int16_t>(samples[i]);
            std::memcpy(&out[i * 2], &v, 2);
        } else {
            std::memcpy(&out[i * 4], &samples[i], 4);
        }
    }
    return out;
}

inline audio::AudioClip clip_of(const std::vector<std::int32_t>& samples, int rate, int width,
                                int channels) {
    return audio::AudioClip::from_raw(to_bytes(samples, width), rate, width, channels);
}

// A sine of `freq` Hz whose peak lies at `dbfs` on every channel (channel c is
// shifted by c quarter periods so that the channels differ), rounded to integers.
inline audio::AudioClip sine_clip(double freq, double dbfs, double seconds, int rate, int channels = 1,
                                  int width = 2) {
    const double full = std::ldexp(1.0, 8 * width - 1);
    const double amp = std::pow(10.0, dbfs / 20.0);
    const std::int64_t frames = std::llround(seconds * rate);
    std::vector<std::int32_t> s(static_cast<std::size_t>(frames) * channels);
    for (std::int64_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) {
            const double v = amp * std::sin(2 * std::numbers::pi * freq * f / rate + c * std::numbers::pi / 2);
            s[f * channels + c] = static_cast<std::int32_t>(std::clamp(std::round(v * full), -full, full - 1));
        }
    return clip_of(s, rate, width, channels);
}

// Interleaved float sine frames, full scale 1.0, the same value on every channel.
inline std::vector<float> sine_frames(double freq, double dbfs, double seconds, int rate, int channels) {
    const double amp = std::pow(10.0, dbfs / 20.0);
    const std::size_t frames = static_cast<std::size_t>(std::llround(seconds * rate));
    std::vector<float> out(frames * channels);
    for (std::size_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            out[f * channels + c] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * freq * f / rate));
    return out;
}

}  // namespace test_signals
