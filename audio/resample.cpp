// Frame-rate conversion with libswresample's windowed-sinc filter, with its
// default options: the same samples as FFmpeg's own `aresample` gives for the
// clip's sample format, which is what the speech detector's reference data
// was made with.
//
// The result has exactly round(frames x new rate / old rate) frames, aligned
// with the original in time, so the clip keeps its duration.
#include "audio/audio_clip.h"

#include "audio/large_buffer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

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

}  // namespace

AudioClip AudioClip::with_frame_rate(int frame_rate) const {
    if (frame_rate < 1)
        throw std::runtime_error("Cannot convert audio to a frame rate of " +
                                 std::to_string(frame_rate) + " Hz.");
    if (frame_rate == frame_rate_) return *this;

    const std::int64_t in_frames = frame_count();
    // round(in_frames x frame_rate / frame_rate_), ties up, in integers; split
    // into whole seconds and the rest so that no product can overflow.
    const std::int64_t from = frame_rate_, to = frame_rate;
    const std::int64_t target =
        (in_frames / from) * to + ((in_frames % from) * to * 2 + from) / (2 * from);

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
