// Frame-rate conversion with libswresample's windowed-sinc filter, with its
// default options: the same samples as FFmpeg's own `aresample` gives for the
// clip's sample format, which is what the speech detector's reference data
// was made with.
//
// The result has exactly round(frames x new rate / old rate) frames, aligned
// with the original in time, so the clip keeps its duration.
#include "audio/audio_clip.h"

#include "audio/large_buffer.h"
#include "audio/mono_mix.h"
#include "audio/sample_bytes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace audio {

namespace {

struct SwrFree {
    void operator()(SwrContext* s) const { swr_free(&s); }
};

std::unique_ptr<SwrContext, SwrFree> make_resampler(int channels, AVSampleFormat fmt, int in_rate,
                                                    int out_rate) {
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, channels);
    SwrContext* s = nullptr;
    int err = swr_alloc_set_opts2(&s, &layout, fmt, out_rate, &layout, fmt, in_rate, 0, nullptr);
    if (err >= 0) err = swr_init(s);
    av_channel_layout_uninit(&layout);
    if (err >= 0) return std::unique_ptr<SwrContext, SwrFree>(s);
    swr_free(&s);
    throw std::runtime_error("Cannot set up a resampler from " + std::to_string(in_rate) + " Hz to " +
                             std::to_string(out_rate) + " Hz for " + std::to_string(channels) +
                             " channels.");
}

AVSampleFormat packed_format_for(int width) {
    switch (width) {
        case 1: return AV_SAMPLE_FMT_U8;  // libswresample has no signed 8-bit form
        case 2: return AV_SAMPLE_FMT_S16;
        default: return AV_SAMPLE_FMT_S32;
    }
}

void check_rate(int frame_rate) {
    if (frame_rate < 1)
        throw std::runtime_error("Cannot convert audio to a frame rate of " + std::to_string(frame_rate) + " Hz.");
}

// round(in_frames x to / from), ties up, in integers; split into whole seconds
// and the rest so that no product can overflow.
std::int64_t target_frames(std::int64_t in_frames, std::int64_t from, std::int64_t to) {
    return (in_frames / from) * to + ((in_frames % from) * to * 2 + from) / (2 * from);
}

// The mono mix and the resampler, a piece of input at a time, for frames
// [first, last) of interleaved samples of type T. The resampler's outputs are
// numbered from 0 at `first`; outputs skip .. skip + room - 1 are written to
// dst as floats (sample / 2^(8 x width - 1)). The resampler is flushed at the
// end when `flush` is set, as at the end of the clip. Returns how many outputs
// the resampler gave in all.
template <typename T>
std::int64_t mono_floats_stretch(const std::uint8_t* data, int channels, int in_rate, int out_rate,
                                 std::int64_t first, std::int64_t last, bool flush, std::int64_t skip, float* dst,
                                 std::int64_t room) {
    constexpr int kWidth = sizeof(T);
    constexpr std::int64_t kPiece = 1 << 14;
    // Exact: dividing by a power of two and multiplying by its inverse are the same.
    const float scale = 1.0f / std::ldexp(1.0f, 8 * kWidth - 1);
    auto swr = make_resampler(1, packed_format_for(kWidth), in_rate, out_rate);

    std::vector<std::uint8_t> mono(static_cast<std::size_t>(kPiece) * kWidth), out;
    std::int64_t produced = 0;
    auto deliver = [&](int got) {
        const std::int64_t from = std::max<std::int64_t>(produced, skip);
        const std::int64_t to = std::min<std::int64_t>(produced + got, skip + room);
        for (std::int64_t i = from; i < to; ++i) {
            const std::uint8_t* p = out.data() + static_cast<std::size_t>(i - produced) * kWidth;
            T v = load_sample<T>(p);
            if constexpr (kWidth == 1) v = static_cast<T>(static_cast<std::uint8_t>(v) ^ 0x80);  // back from unsigned
            dst[i - skip] = static_cast<float>(v) * scale;
        }
        produced += got;
    };
    auto run = [&](const std::uint8_t* in, int n) {
        for (;;) {
            const int want = swr_get_out_samples(swr.get(), n);  // never fewer than the call can give
            if (want < 0) throw std::runtime_error("Resampling failed.");
            out.resize(std::max<std::size_t>(out.size(), static_cast<std::size_t>(want) * kWidth));
            std::uint8_t* o = out.data();
            const std::uint8_t* src[1] = {in};
            const int got = swr_convert(swr.get(), &o, want, in ? src : nullptr, n);
            if (got < 0) throw std::runtime_error("Resampling failed.");
            deliver(got);
            if (in || got == 0) return;  // flushing loops until the resampler is empty
        }
    };
    const std::size_t frame_bytes = static_cast<std::size_t>(kWidth) * channels;
    for (std::int64_t f = first; f < last; f += kPiece) {
        const auto n = static_cast<int>(std::min(kPiece, last - f));
        const std::uint8_t* in = data + static_cast<std::size_t>(f) * frame_bytes;
        if (channels > 1) {
            detail::mix_to_mono<T>(in, static_cast<std::size_t>(n), channels, mono.data());
            in = mono.data();
        } else if (kWidth == 1) {
            std::copy(in, in + n, mono.begin());
            in = mono.data();
        }
        if constexpr (kWidth == 1)
            for (int i = 0; i < n; ++i) mono[static_cast<std::size_t>(i)] ^= 0x80;
        run(in, n);
    }
    if (flush) run(nullptr, 0);
    return produced;
}

template <typename T>
void mono_floats_same_rate(const std::uint8_t* data, int channels, std::int64_t frames, float* dst) {
    constexpr int kWidth = sizeof(T);
    constexpr std::int64_t kPiece = 1 << 14;
    const float scale = 1.0f / std::ldexp(1.0f, 8 * kWidth - 1);
    std::vector<std::uint8_t> mono(static_cast<std::size_t>(kPiece) * kWidth);
    const std::size_t frame_bytes = static_cast<std::size_t>(kWidth) * channels;
    for (std::int64_t f = 0; f < frames; f += kPiece) {
        const auto n = static_cast<std::size_t>(std::min(kPiece, frames - f));
        const std::uint8_t* in = data + static_cast<std::size_t>(f) * frame_bytes;
        if (channels > 1) {
            detail::mix_to_mono<T>(in, n, channels, mono.data());
            in = mono.data();
        }
        for (std::size_t i = 0; i < n; ++i)
            dst[static_cast<std::size_t>(f) + i] = static_cast<float>(load_sample<T>(in + i * kWidth)) * scale;
    }
}

// Resampling in two halves, one on another thread, gives the one-pass result
// exactly: with each resampler started at a multiple of the rates' period
// (in_rate / gcd input frames, out_rate / gcd outputs), every output sees the
// same filter phase and the same input samples. The first half reads on past
// its end far enough for its last outputs; the second starts early enough that
// its outputs from the split on never see the mirrored history a resampler
// starts with, and those earlier ones are dropped. Returns false, having written
// nothing, when the split does not pay or no thread can be started.
template <typename T>
bool mono_floats_in_halves(const std::uint8_t* data, int channels, int in_rate, int out_rate,
                           std::int64_t in_frames, float* dst, std::int64_t target) {
    const std::int64_t g = std::gcd(in_rate, out_rate);
    const std::int64_t period_in = in_rate / g, period_out = out_rate / g;
    // Far beyond the reach of the default filter (32 taps at the lower rate)
    // and the resampler's own buffering.
    const std::int64_t reach = 64 * (in_rate / out_rate + 1) + 4096;
    const std::int64_t margin = (reach + period_in - 1) / period_in * period_in;
    const std::int64_t split = in_frames / 2 / period_in * period_in;
    if (in_frames < 10 * static_cast<std::int64_t>(in_rate) || split < margin || in_frames - split < margin)
        return false;
    const std::int64_t split_out = split / period_in * period_out, margin_out = margin / period_in * period_out;
    if (split_out >= target) return false;

    std::exception_ptr failure;
    std::int64_t second_produced = 0;
    std::thread second;
    try {
        second = std::thread([&] {
            try {
                second_produced = mono_floats_stretch<T>(data, channels, in_rate, out_rate, split - margin, in_frames,
                                                         true, margin_out, dst + split_out, target - split_out);
            } catch (...) {
                failure = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        return false;
    }
    std::int64_t first_produced = 0;
    std::exception_ptr own_failure;
    try {
        first_produced =
            mono_floats_stretch<T>(data, channels, in_rate, out_rate, 0, split + margin, false, 0, dst, split_out);
    } catch (...) {
        own_failure = std::current_exception();
    }
    second.join();
    if (own_failure) std::rethrow_exception(own_failure);
    if (failure) std::rethrow_exception(failure);
    // Never expected: the first half did not reach the split. Start over in one pass.
    if (first_produced < split_out) return false;
    (void)second_produced;  // fewer than the target: the rest stays silent, as in one pass
    return true;
}

}  // namespace

std::vector<float> AudioClip::to_mono_floats(int frame_rate, bool second_thread) const {
    check_rate(frame_rate);
    const std::int64_t in_frames = frame_count();
    const std::int64_t target =
        frame_rate == frame_rate_ ? in_frames : target_frames(in_frames, frame_rate_, frame_rate);
    // Zeros: whatever the resampler does not deliver up to the target is silence.
    std::vector<float> out;
    reserve_large(out, static_cast<std::size_t>(target));
    out.resize(static_cast<std::size_t>(target));
    if (in_frames == 0) return out;

    auto convert = [&](auto sample) {
        using T = decltype(sample);
        if (frame_rate == frame_rate_) {
            mono_floats_same_rate<T>(data_.data(), channels_, in_frames, out.data());
            return;
        }
        if (second_thread && std::thread::hardware_concurrency() > 1 &&
            mono_floats_in_halves<T>(data_.data(), channels_, frame_rate_, frame_rate, in_frames, out.data(), target))
            return;
        mono_floats_stretch<T>(data_.data(), channels_, frame_rate_, frame_rate, 0, in_frames, true, 0, out.data(),
                               target);
    };
    switch (sample_width_) {
        case 1: convert(std::int8_t{}); break;
        case 2: convert(std::int16_t{}); break;
        default: convert(std::int32_t{}); break;
    }
    return out;
}

AudioClip AudioClip::with_frame_rate(int frame_rate) const {
    check_rate(frame_rate);
    if (frame_rate == frame_rate_) return *this;

    const std::int64_t in_frames = frame_count();
    const std::int64_t target = target_frames(in_frames, frame_rate_, frame_rate);

    AudioClip out;
    out.frame_rate_ = frame_rate;
    out.sample_width_ = sample_width_;
    out.channels_ = channels_;
    if (in_frames == 0) return out;

    const std::size_t frame_bytes = static_cast<std::size_t>(sample_width_) * channels_;
    const AVSampleFormat fmt = packed_format_for(sample_width_);
    auto swr = make_resampler(channels_, fmt, frame_rate_, frame_rate);

    // Room for everything the resampler can deliver, written in place.
    const std::int64_t bound = target + swr_get_out_samples(swr.get(), 0) + 1024 +
                               static_cast<std::int64_t>(frame_rate) / 10;
    reserve_large(out.data_, static_cast<std::size_t>(bound) * frame_bytes);
    out.data_.resize(static_cast<std::size_t>(bound) * frame_bytes);
    std::int64_t produced = 0;

    // The input goes in chunks, so 8-bit audio can be turned unsigned a chunk
    // at a time instead of copying the whole clip.
    constexpr std::int64_t kChunk = 1 << 16;
    std::vector<std::uint8_t> unsigned_chunk;
    auto run = [&](const std::uint8_t* in, int n) {
        for (;;) {
            std::int64_t room = bound - produced;
            const int want = swr_get_out_samples(swr.get(), n);
            if (room < want) {  // never expected; grow rather than write past the end
                out.data_.resize(static_cast<std::size_t>(produced + want) * frame_bytes);
                room = want;
            }
            std::uint8_t* dst = out.data_.data() + static_cast<std::size_t>(produced) * frame_bytes;
            const std::uint8_t* src[1] = {in};
            const int got = swr_convert(swr.get(), &dst, static_cast<int>(std::min<std::int64_t>(room, 1 << 30)),
                                        in ? src : nullptr, n);
            if (got < 0) throw std::runtime_error("Resampling failed.");
            produced += got;
            if (in || got == 0) return;  // flushing loops until the resampler is empty
        }
    };
    for (std::int64_t f = 0; f < in_frames; f += kChunk) {
        const int n = static_cast<int>(std::min(kChunk, in_frames - f));
        const std::uint8_t* in = data_.data() + static_cast<std::size_t>(f) * frame_bytes;
        if (sample_width_ == 1) {
            unsigned_chunk.assign(in, in + static_cast<std::size_t>(n) * frame_bytes);
            for (auto& b : unsigned_chunk) b ^= 0x80;
            in = unsigned_chunk.data();
        }
        run(in, n);
    }
    run(nullptr, 0);

    // Trim or pad (with silence) to the exact length the rates promise.
    if (produced > target) produced = target;
    out.data_.resize(static_cast<std::size_t>(produced) * frame_bytes);
    if (sample_width_ == 1)
        for (auto& b : out.data_) b ^= 0x80;
    out.data_.resize(static_cast<std::size_t>(target) * frame_bytes, 0);
    return out;
}

}  // namespace audio
