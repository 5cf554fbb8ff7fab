// The clip's own operations: construction, sample access, slicing, joining,
// mixing to mono and the peak level. Decoding, resampling and WAV export live
// in files of their own.
#include "audio/audio_clip.h"

#include "audio/large_buffer.h"
#include "audio/mono_mix.h"
#include "audio/sample_bytes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

// Samples are read straight from the byte buffer in native order, so on any other byte order this
// stops the build rather than misreading every sample.
static_assert(std::endian::native == std::endian::little,
              "AudioClip keeps samples in the machine's byte order, which must be little-endian");

namespace audio {

namespace {

}  // namespace

AudioClip AudioClip::from_raw(std::vector<std::uint8_t> bytes, int frame_rate, int sample_width,
                              int channels) {
    if (sample_width != 1 && sample_width != 2 && sample_width != 4)
        throw std::runtime_error("Unsupported sample width of " + std::to_string(sample_width) +
                                 " bytes: audio clips hold 1, 2 or 4 bytes per sample.");
    if (channels < 1)
        throw std::runtime_error("An audio clip needs at least one channel, not " +
                                 std::to_string(channels) + ".");
    if (frame_rate < 1)
        throw std::runtime_error("An audio clip needs a positive frame rate, not " +
                                 std::to_string(frame_rate) + " Hz.");
    const std::size_t frame_bytes = static_cast<std::size_t>(sample_width) * channels;
    // Zero bytes pass and give an empty clip; 6 bytes of 16-bit stereo fail, because each frame is
    // 4 bytes.
    if (bytes.size() % frame_bytes != 0)
        throw std::runtime_error("Raw audio of " + std::to_string(bytes.size()) +
                                 " bytes is not a whole number of " + std::to_string(frame_bytes) +
                                 "-byte frames.");
    AudioClip clip;
    clip.data_ = std::move(bytes);
    clip.frame_rate_ = frame_rate;
    clip.sample_width_ = sample_width;
    clip.channels_ = channels;
    return clip;
}

std::int64_t AudioClip::sample_count() const {
    // This counts the samples of every channel, so 1 s of 44.1 kHz 16-bit stereo (176400 bytes)
    // gives 88200 samples and 44100 frames.
    return static_cast<std::int64_t>(data_.size() / static_cast<std::size_t>(sample_width_));
}

std::int64_t AudioClip::frame_count() const { return sample_count() / channels_; }

std::int64_t AudioClip::duration_ms() const { return frames_to_ms(frame_count(), frame_rate_); }

std::int64_t AudioClip::frames_to_ms(std::int64_t frames, int frame_rate) {
    // frames x 1000 / rate to the nearest whole millisecond, ties to even, in
    // integers so that no length is misrounded through a double.
    const std::int64_t num = frames * 1000;
    const std::int64_t q = num / frame_rate;
    const std::int64_t r2 = (num % frame_rate) * 2;
    // Halves round to even: at 2000 Hz, 1 frame is 0.5 ms and gives 0, 3 frames are 1.5 ms and
    // give 2, and 2 frames give exactly 1.
    if (r2 > frame_rate || (r2 == frame_rate && (q % 2) != 0)) return q + 1;
    return q;
}

std::int32_t AudioClip::sample(std::size_t i) const {
    // Index i counts samples in the frame-by-frame layout, so for stereo the two channels of frame
    // f are samples 2f and 2f+1.
    if (i >= static_cast<std::size_t>(sample_count()))
        throw std::out_of_range("Sample index " + std::to_string(i) + " is past the clip's " +
                                std::to_string(sample_count()) + " samples.");
    const std::uint8_t* p = data_.data() + i * static_cast<std::size_t>(sample_width_);
    return with_sample_type(sample_width_, [&](auto t) -> std::int32_t {
        return load_sample<decltype(t)>(p);
    });
}

std::vector<std::int32_t> AudioClip::samples() const {
    std::vector<std::int32_t> out(static_cast<std::size_t>(sample_count()));
    with_sample_type(sample_width_, [&](auto t) {
        using T = decltype(t);
        const std::uint8_t* p = data_.data();
        for (std::size_t i = 0; i < out.size(); ++i, p += sizeof(T)) out[i] = load_sample<T>(p);
    });
    return out;
}

AudioClip AudioClip::to_mono() const {
    // A clip that is already mono comes back as a copy of itself.
    if (channels_ == 1) return *this;
    AudioClip out;
    out.frame_rate_ = frame_rate_;
    out.sample_width_ = sample_width_;
    out.channels_ = 1;
    const std::size_t frames = static_cast<std::size_t>(frame_count());
    reserve_large(out.data_, frames * static_cast<std::size_t>(sample_width_));
    out.data_.resize(frames * static_cast<std::size_t>(sample_width_));
    with_sample_type(sample_width_, [&](auto t) {
        detail::mix_to_mono<decltype(t)>(data_.data(), frames, channels_, out.data_.data());
    });
    return out;
}

AudioClip AudioClip::slice_ms(std::int64_t start_ms, std::int64_t end_ms) const {
    const std::int64_t frames = frame_count();
    // floor(ms x rate / 1000), clamped to the clip. The product stays exact for
    // any length a clip can have in memory; clamping the milliseconds first
    // keeps it from overflowing for absurd arguments.
    const std::int64_t max_ms = std::numeric_limits<std::int64_t>::max() / 1000000;
    auto to_frame = [&](std::int64_t ms) {
        ms = std::clamp<std::int64_t>(ms, 0, max_ms);
        // This is the floor of ms x rate / 1000: 1500 ms at 44100 Hz is frame 66150. A negative
        // time clamps to 0, and a time past the end clamps to the clip's length.
        std::int64_t f = ms * frame_rate_ / 1000;
        return std::min(f, frames);
    };
    const std::int64_t first = to_frame(start_ms);
    // An end before the start gives an empty slice rather than a reversed one.
    const std::int64_t last = std::max(first, to_frame(end_ms));
    const std::size_t frame_bytes = static_cast<std::size_t>(sample_width_) * channels_;
    AudioClip out;
    out.frame_rate_ = frame_rate_;
    out.sample_width_ = sample_width_;
    out.channels_ = channels_;
    reserve_large(out.data_, static_cast<std::size_t>(last - first) * frame_bytes);
    // Whole frames are copied, so every channel of the range comes along.
    out.data_.assign(data_.begin() + first * frame_bytes, data_.begin() + last * frame_bytes);
    return out;
}

AudioClip AudioClip::concat(const AudioClip& other) const {
    // An empty clip joins with anything: it adds no samples whose format could clash.
    if (other.data_.empty()) return *this;
    if (data_.empty()) return other;
    // The rate, width and channel count must all match, because the bytes are joined without
    // conversion.
    if (frame_rate_ != other.frame_rate_ || sample_width_ != other.sample_width_ ||
        channels_ != other.channels_)
        throw std::runtime_error(
            "Cannot join audio clips of different formats (" + std::to_string(frame_rate_) +
            " Hz, " + std::to_string(sample_width_) + " bytes, " + std::to_string(channels_) +
            " channels versus " + std::to_string(other.frame_rate_) + " Hz, " +
            std::to_string(other.sample_width_) + " bytes, " + std::to_string(other.channels_) +
            " channels).");
    AudioClip out;
    out.frame_rate_ = frame_rate_;
    out.sample_width_ = sample_width_;
    out.channels_ = channels_;
    reserve_large(out.data_, data_.size() + other.data_.size());
    out.data_.insert(out.data_.end(), data_.begin(), data_.end());
    out.data_.insert(out.data_.end(), other.data_.begin(), other.data_.end());
    return out;
}

double AudioClip::peak_dbfs() const {
    const std::int64_t peak = with_sample_type(sample_width_, [&](auto t) -> std::int64_t {
        using T = decltype(t);
        const std::size_t n = data_.size() / sizeof(T);
        const std::uint8_t* p = data_.data();
        T lo = 0, hi = 0;
        for (std::size_t i = 0; i < n; ++i, p += sizeof(T)) {
            const T v = load_sample<T>(p);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        // The peak is the larger of the most negative sample's magnitude and the most positive
        // sample, taken in int64 so that negating the type's minimum cannot overflow.
        return std::max(-static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi));
    });
    // An empty or all-zero clip has no level, so the result is minus infinity.
    if (peak == 0) return -std::numeric_limits<double>::infinity();
    // Full scale is 2^(8 x width - 1): a 16-bit peak of 16384 gives 20 x log10(16384 / 32768),
    // about -6.02 dBFS.
    return 20.0 * std::log10(static_cast<double>(peak) / std::ldexp(1.0, 8 * sample_width_ - 1));
}

}  // namespace audio
