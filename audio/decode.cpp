// Decoding a file into an AudioClip with FFmpeg's libraries, in-process.
//
// The format is found from the file's content alone: the file is opened through
// an I/O context of our own and probed under an empty name, so an MP3 stored as
// "upload.wav" decodes as MP3. Samples are converted straight into the clip's
// byte buffer, frame by frame, without an intermediate copy of the whole file.
#include "audio/audio_clip.h"

#include "audio/large_buffer.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace audio {

namespace {

// FFmpeg's own log lines stay off the console. Error lines are kept per thread,
// so that a failed decode can name the decoder's reason in its exception.
thread_local std::string last_ffmpeg_error;

void collect_ffmpeg_log(void*, int level, const char* fmt, std::va_list args) {
    if (level > AV_LOG_ERROR) return;
    char line[512];
    std::vsnprintf(line, sizeof line, fmt, args);
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (!text.empty()) last_ffmpeg_error = text;
}

void quiet_ffmpeg_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_ERROR);
        av_log_set_callback(collect_ffmpeg_log);
    });
}

// Playlists and concat lists (HLS, ffconcat, ...) name further files or URLs.
// An upload is decoded as the one file it is: such formats are refused by name
// once probed, and any further open a demuxer asks for is refused as well.
thread_local bool nested_open_refused = false;

bool names_other_files(const AVInputFormat* fmt) {
    static const char* const kListFormats[] = {"concat", "hls", "dash", "imf", "webm_dash_manifest",
                                               "sdp", "rtsp", "rtp"};
    std::string names = fmt->name;  // e.g. "mov,mp4,m4a,3gp,3g2,mj2"
    std::size_t at = 0;
    while (at <= names.size()) {
        const std::size_t end = std::min(names.find(',', at), names.size());
        const std::string one = names.substr(at, end - at);
        for (const char* list : kListFormats)
            if (one == list) return true;
        at = end + 1;
    }
    return false;
}

int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    nested_open_refused = true;
    return AVERROR(EPERM);
}

std::string av_error_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct IoCloser {
    void operator()(AVIOContext* c) const { avio_closep(&c); }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrFree {
    void operator()(SwrContext* s) const { swr_free(&s); }
};

// The clip's width for what the decoder delivers: 8-bit material 1 byte,
// 16-bit 2 bytes, everything wider or floating-point 4 bytes.
int width_for(AVSampleFormat fmt, int bits_per_raw_sample) {
    switch (av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_U8: return 1;
        case AV_SAMPLE_FMT_S16:
            // Some decoders (FLAC) carry 8-bit material left-aligned in 16 bits.
            return bits_per_raw_sample > 0 && bits_per_raw_sample <= 8 ? 1 : 2;
        default: return 4;
    }
}

AVSampleFormat packed_format_for(int width) {
    switch (width) {
        case 1: return AV_SAMPLE_FMT_U8;
        case 2: return AV_SAMPLE_FMT_S16;
        default: return AV_SAMPLE_FMT_S32;
    }
}

// Appends decoded frames to a byte buffer in the clip's packed format. Frames
// that already have it are copied; any other format, rate or channel layout
// goes through libswresample (which clips floats into the integer range).
class FrameSink {
public:
    FrameSink(std::vector<std::uint8_t>& data, int width, int rate, const AVChannelLayout& layout)
        : data_(data), width_(width), fmt_(packed_format_for(width)), rate_(rate) {
        av_channel_layout_copy(&layout_, &layout);
        frame_bytes_ = static_cast<std::size_t>(width) * layout_.nb_channels;
    }
    ~FrameSink() {
        av_channel_layout_uninit(&layout_);
        av_channel_layout_uninit(&swr_in_layout_);
    }
    FrameSink(const FrameSink&) = delete;
    FrameSink& operator=(const FrameSink&) = delete;

    void push(const AVFrame* f) {
        if (f->nb_samples <= 0) return;
        const bool direct = f->format == fmt_ && f->sample_rate == rate_ &&
                            av_channel_layout_compare(&f->ch_layout, &layout_) == 0;
        if (direct) {
            flush();
            const std::size_t bytes = static_cast<std::size_t>(f->nb_samples) * frame_bytes_;
            const std::size_t old = data_.size();
            data_.resize(old + bytes);
            std::memcpy(data_.data() + old, f->data[0], bytes);
            to_signed(old);
            return;
        }
        if (!swr_ || f->format != swr_in_fmt_ || f->sample_rate != swr_in_rate_ ||
            av_channel_layout_compare(&f->ch_layout, &swr_in_layout_) != 0)
            start_converter(f);
        convert(const_cast<const std::uint8_t**>(f->extended_data), f->nb_samples);
    }

    // Drains what the resampler still holds (only a rate change holds any).
    void flush() {
        if (!swr_) return;
        convert(nullptr, 0);
        swr_.reset();
    }

private:
    void start_converter(const AVFrame* f) {
        flush();
        SwrContext* s = nullptr;
        // FFmpeg 5.1 declares the layouts non-const; they are only read.
        int err = swr_alloc_set_opts2(&s, &layout_, fmt_, rate_,
                                      const_cast<AVChannelLayout*>(&f->ch_layout),
                                      static_cast<AVSampleFormat>(f->format), f->sample_rate, 0,
                                      nullptr);
        if (err >= 0) err = swr_init(s);
        if (err < 0) {
            swr_free(&s);
            throw std::runtime_error("Cannot convert the decoded audio to integer samples: " +
                                     av_error_text(err) + ".");
        }
        swr_.reset(s);
        swr_in_fmt_ = f->format;
        swr_in_rate_ = f->sample_rate;
        av_channel_layout_uninit(&swr_in_layout_);
        av_channel_layout_copy(&swr_in_layout_, &f->ch_layout);
    }

    void convert(const std::uint8_t** in, int n) {
        const int room = swr_get_out_samples(swr_.get(), n);
        if (room <= 0) return;
        const std::size_t old = data_.size();
        data_.resize(old + static_cast<std::size_t>(room) * frame_bytes_);
        std::uint8_t* out = data_.data() + old;
        const int got = swr_convert(swr_.get(), &out, room, in, n);
        if (got < 0) {
            data_.resize(old);
            throw std::runtime_error("Cannot convert the decoded audio to integer samples: " +
                                     av_error_text(got) + ".");
        }
        data_.resize(old + static_cast<std::size_t>(got) * frame_bytes_);
        to_signed(old);
    }

    // WAV and most codecs carry 8-bit audio unsigned; clips hold it signed.
    void to_signed(std::size_t from) {
        if (width_ != 1) return;
        for (std::size_t i = from; i < data_.size(); ++i) data_[i] ^= 0x80;
    }

    std::vector<std::uint8_t>& data_;
    int width_;
    AVSampleFormat fmt_;
    int rate_;
    AVChannelLayout layout_{};
    std::size_t frame_bytes_;
    std::unique_ptr<SwrContext, SwrFree> swr_;
    int swr_in_fmt_ = -1;
    int swr_in_rate_ = 0;
    AVChannelLayout swr_in_layout_{};
};

// Room for the whole stream up front, from its declared duration, so that a
// long file is not copied again and again while its buffer grows.
void reserve_for(std::vector<std::uint8_t>& data, const AVFormatContext* fmt, const AVStream* st,
                 int rate, std::size_t frame_bytes) {
    double seconds = 0.0;
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
        seconds = static_cast<double>(st->duration) * av_q2d(st->time_base);
    else if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0)
        seconds = static_cast<double>(fmt->duration) / AV_TIME_BASE;
    if (!(seconds > 0.0)) return;
    const double bytes = (seconds * rate * 1.01 + 8192.0) * static_cast<double>(frame_bytes);
    if (bytes > 16.0 * 1024 * 1024 * 1024) return;  // an implausible header; grow as we go
    try {
        reserve_large(data, static_cast<std::size_t>(bytes));
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace

AudioClip AudioClip::decode(const std::string& path) {
    quiet_ffmpeg_once();
    last_ffmpeg_error.clear();
    nested_open_refused = false;
    const std::string name = "'" + path + "'";

    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status))
        throw std::runtime_error("Cannot decode " + name + ": the file does not exist.");
    if (std::filesystem::is_directory(status))
        throw std::runtime_error("Cannot decode " + name + ": it is a directory, not a file.");
    if (std::filesystem::is_regular_file(status) && std::filesystem::file_size(path, ec) == 0 && !ec)
        throw std::runtime_error("Cannot decode " + name + ": the file is empty.");

    // "file:" keeps a name with a colon from being read as another protocol.
    AVIOContext* io_raw = nullptr;
    int err = avio_open2(&io_raw, ("file:" + path).c_str(), AVIO_FLAG_READ, nullptr, nullptr);
    if (err < 0)
        throw std::runtime_error("Cannot open " + name + ": " + av_error_text(err) + ".");
    std::unique_ptr<AVIOContext, IoCloser> io(io_raw);

    // Probing with an empty name: only the content decides.
    const AVInputFormat* input_format = nullptr;
    int probe = av_probe_input_buffer2(io.get(), &input_format, "", nullptr, 0, 0);
    if (probe < 0 || !input_format)
        throw std::runtime_error("Cannot decode " + name +
                                 ": it is not an audio or video file that FFmpeg recognises (" +
                                 av_error_text(probe < 0 ? probe : AVERROR_INVALIDDATA) + ").");
    const std::string names_files =
        ": it is a list or playlist that names other files, and only self-contained audio or "
        "video files are read.";
    if (names_other_files(input_format)) throw std::runtime_error("Cannot decode " + name + names_files);

    AVFormatContext* fmt_raw = avformat_alloc_context();
    if (!fmt_raw) throw std::bad_alloc();
    fmt_raw->pb = io.get();
    fmt_raw->io_open = refuse_nested_open;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    err = avformat_open_input(&fmt_raw, "", input_format, &opts);  // frees the context on failure
    av_dict_free(&opts);
    if (err < 0 && nested_open_refused) throw std::runtime_error("Cannot decode " + name + names_files);
    if (err < 0)
        throw std::runtime_error("Cannot decode " + name + ": it looks like " +
                                 (input_format->long_name ? input_format->long_name : input_format->name) +
                                 " but cannot be read (" + av_error_text(err) + ").");
    std::unique_ptr<AVFormatContext, FormatCloser> fmt(fmt_raw);

    err = avformat_find_stream_info(fmt.get(), nullptr);
    if (err < 0)
        throw std::runtime_error("Cannot decode " + name + ": its streams cannot be read (" +
                                 av_error_text(err) + ").");

    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (index == AVERROR_STREAM_NOT_FOUND)
        throw std::runtime_error("Cannot decode " + name + ": the file has no audio stream.");
    if (index < 0 || !codec)
        throw std::runtime_error("Cannot decode " + name +
                                 ": FFmpeg has no decoder for its audio stream.");
    AVStream* st = fmt->streams[index];
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        if (static_cast<int>(i) != index) fmt->streams[i]->discard = AVDISCARD_ALL;

    std::unique_ptr<AVCodecContext, CodecCloser> dec(avcodec_alloc_context3(codec));
    if (!dec) throw std::bad_alloc();
    err = avcodec_parameters_to_context(dec.get(), st->codecpar);
    dec->pkt_timebase = st->time_base;
    if (err >= 0) err = avcodec_open2(dec.get(), codec, nullptr);
    if (err < 0)
        throw std::runtime_error("Cannot decode " + name + ": the " + codec->name +
                                 " decoder does not accept its audio stream (" +
                                 av_error_text(err) + ").");

    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    if (!pkt || !frame) throw std::bad_alloc();

    AudioClip clip;
    std::unique_ptr<FrameSink> sink;
    int decode_errors = 0;
    int last_error = 0;

    auto drain = [&] {
        for (;;) {
            const int r = avcodec_receive_frame(dec.get(), frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
            if (r < 0) {  // a damaged frame: skip it, as FFmpeg's own tools do
                ++decode_errors;
                last_error = r;
                return;
            }
            if (!sink) {
                const int width = width_for(static_cast<AVSampleFormat>(frame->format),
                                            dec->bits_per_raw_sample);
                const int channels = frame->ch_layout.nb_channels;
                if (channels < 1 || frame->sample_rate < 1)
                    throw std::runtime_error("Cannot decode " + name +
                                             ": its audio has no valid rate or channel count.");
                clip.sample_width_ = width;
                clip.frame_rate_ = frame->sample_rate;
                clip.channels_ = channels;
                reserve_for(clip.data_, fmt.get(), st, frame->sample_rate,
                            static_cast<std::size_t>(width) * channels);
                sink = std::make_unique<FrameSink>(clip.data_, width, frame->sample_rate,
                                                   frame->ch_layout);
            }
            sink->push(frame.get());
            av_frame_unref(frame.get());
        }
    };

    int read_status = 0;
    while ((read_status = av_read_frame(fmt.get(), pkt.get())) >= 0) {
        if (pkt->stream_index == index) {
            const int r = avcodec_send_packet(dec.get(), pkt.get());
            if (r < 0 && r != AVERROR(EAGAIN)) {
                ++decode_errors;
                last_error = r;
            }
            drain();
        }
        av_packet_unref(pkt.get());
    }
    avcodec_send_packet(dec.get(), nullptr);
    drain();
    if (sink) sink->flush();

    if (clip.data_.empty()) {
        std::string why = !last_ffmpeg_error.empty()  ? last_ffmpeg_error
                          : decode_errors > 0          ? av_error_text(last_error)
                          : read_status != AVERROR_EOF ? av_error_text(read_status)
                                                       : "";
        if (why.empty()) {
            // A well-formed stream that simply holds no frames (a WAV without
            // sample frames, say) is an empty clip in the stream's own format.
            const int channels = dec->ch_layout.nb_channels;
            if (channels < 1 || dec->sample_rate < 1)
                throw std::runtime_error("Cannot decode " + name + ": its audio stream holds no samples.");
            clip.sample_width_ = width_for(dec->sample_fmt, dec->bits_per_raw_sample);
            clip.frame_rate_ = dec->sample_rate;
            clip.channels_ = channels;
            return clip;
        }
        throw std::runtime_error("Cannot decode " + name + ": no audio could be decoded (" + why +
                                 ").");
    }
    // A header that promised far more than the stream held leaves unused room behind.
    if (clip.data_.capacity() > clip.data_.size() + clip.data_.size() / 8 + (1u << 20))
        clip.data_.shrink_to_fit();
    return clip;
}

}  // namespace audio
