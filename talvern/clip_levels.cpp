// Levels and gains straight on a clip's integers; see clip_levels.h for the
// sample-array expression each function reproduces exactly.
#include "talvern/clip_levels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "audio/loudness_meter.h"
#include "audio/wav_writer.h"
#include "talvern/levels.h"
#include "talvern/sample_convert.h"

namespace talvern {

namespace {

void check_mask(const audio::AudioClip& clip, const SpeechMask& mask) {
    const auto frames = static_cast<std::size_t>(clip.frame_count());
    if (mask.size() != frames)
        throw std::runtime_error("A speech mask of " + std::to_string(mask.size()) +
                                 " frames does not fit an array of " + std::to_string(frames) +
                                 " frames.");
}

std::size_t count_selected(const SpeechMask& mask, bool speech) {
    const auto set = static_cast<std::size_t>(
        std::count_if(mask.begin(), mask.end(), [](std::uint8_t m) { return m != 0; }));
    return speech ? set : mask.size() - set;
}

}  // namespace

float gain_factor(double gain_db) { return static_cast<float>(std::pow(10.0, gain_db / 20.0)); }

double masked_rms_db(const audio::AudioClip& clip, const SpeechMask& mask, bool speech,
                     double floor_db) {
    check_mask(clip, mask);
    const std::size_t channels = static_cast<std::size_t>(clip.channels());
    const std::size_t frames = mask.size();
    const std::size_t n = channels * count_selected(mask, speech);
    if (n == 0) return floor_db;
    // measure_rms_db sums the masked channels-first values into four
    // accumulators by position (i mod 4), the last n mod 4 values into the
    // first; the same positions here give the same sums.
    const std::size_t body = n - n % 4;
    double acc[4] = {0, 0, 0, 0};
    std::size_t i = 0;
    const float scale = static_cast<float>(1.0 / full_scale(clip.sample_width()));
    const std::size_t width = static_cast<std::size_t>(clip.sample_width());
    with_int_type(clip.sample_width(), [&](auto t) {
        using T = decltype(t);
        for (std::size_t c = 0; c < channels; ++c) {
            const std::uint8_t* p = clip.raw().data() + c * width;
            for (std::size_t f = 0; f < frames; ++f, p += channels * width) {
                if ((mask[f] != 0) != speech) continue;
                const float v = sample_to_float(read_sample<T>(p), scale);
                const double sq = static_cast<double>(v) * v;
                if (i < body) acc[i & 3] += sq;
                else acc[0] += sq;
                ++i;
            }
        }
    });
    const double mean = (acc[0] + acc[1] + acc[2] + acc[3]) / static_cast<double>(n);
    const double rms = std::sqrt(mean + 1e-12);
    return 20.0 * std::log10(rms + 1e-12);
}

// The masked frames of a clip fed to one meter in blocks of kLoudnessBlock
// frames, whole frames when metering several channels, single values otherwise.
class MaskedLoudness {
public:
    // Measures as masked_loudness(clip, mask, frame_rate, channels) would for
    // a clip of `clip_channels` channels (channels > 1 or a mono clip).
    MaskedLoudness(const SpeechMask& mask, int frame_rate, int channels, int clip_channels);
    ~MaskedLoudness();
    MaskedLoudness(const MaskedLoudness&) = delete;
    MaskedLoudness& operator=(const MaskedLoudness&) = delete;

    void flush16();
    // Interleaved samples of `sample_width` bytes of the frames from
    // first_frame on, in order and without gaps. Frames past the mask are
    // ignored here and refused by result().
    void add(const std::uint8_t* samples, int sample_width, std::int64_t first_frame, std::int64_t count);
    // Masked values in the order the meter takes them (whole frames when
    // metering several channels).
    void add_values(const float* values, std::size_t n);
    // The loudness, once all `total_frames` frames have been added. Throws as
    // masked_loudness does when total_frames is not the mask's length.
    double result(std::int64_t total_frames);

private:
    struct Meter;
    const SpeechMask& mask_;
    int clip_channels_;
    std::size_t meter_channels_;
    std::unique_ptr<Meter> meter_;  // none when there is nothing to measure or the meter refused
    std::vector<float> buf_;
    std::vector<std::int16_t> buf16_;  // 16-bit clips of whole frames go in as they are
    std::size_t filled_ = 0;  // values in buf_ or buf16_
};

struct MaskedLoudness::Meter {
    audio::LoudnessMeter meter;
    Meter(int channels, int rate) : meter(channels, rate) {}
};

MaskedLoudness::MaskedLoudness(const SpeechMask& mask, int frame_rate, int channels, int clip_channels)
    : mask_(mask), clip_channels_(clip_channels) {
    // Like the array path: several channels are metered as such only when the
    // caller says so; otherwise every masked value, channel after channel, is
    // one mono signal.
    const bool several = channels > 1 && clip_channels > 1;
    meter_channels_ = several ? static_cast<std::size_t>(clip_channels) : 1;
    const std::size_t kept = count_selected(mask, true);
    const std::size_t frames = several ? kept : kept * static_cast<std::size_t>(clip_channels);
    if (static_cast<std::int64_t>(frames) < static_cast<std::int64_t>(0.4 * frame_rate)) return;
    try {
        meter_ = std::make_unique<Meter>(static_cast<int>(meter_channels_), frame_rate);
    } catch (const std::runtime_error&) {
        return;  // the meter refused: no measurement
    }
    buf_.resize(kLoudnessBlock * meter_channels_);
}

// Sends a full or final block of 16-bit frames to the meter.
void MaskedLoudness::flush16() {
    if (!meter_ || filled_ == 0) return;
    try {
        meter_->meter.add(buf16_.data(), filled_ / meter_channels_);
    } catch (const std::runtime_error&) {
        meter_.reset();  // the meter rejected its input: no measurement
    }
    filled_ = 0;
}

MaskedLoudness::~MaskedLoudness() = default;

void MaskedLoudness::add_values(const float* values, std::size_t n) {
    if (!meter_) return;
    while (n > 0) {
        const std::size_t take = std::min(n, buf_.size() - filled_);
        std::copy(values, values + take, buf_.data() + filled_);
        filled_ += take;
        values += take;
        n -= take;
        if (filled_ == buf_.size()) {
            try {
                meter_->meter.add(buf_.data(), kLoudnessBlock);
            } catch (const std::runtime_error&) {
                meter_.reset();  // the meter rejected its input: no measurement
                return;
            }
            filled_ = 0;
        }
    }
}

void MaskedLoudness::add(const std::uint8_t* samples, int sample_width, std::int64_t first_frame,
                         std::int64_t count) {
    if (meter_channels_ != static_cast<std::size_t>(clip_channels_))
        throw std::logic_error("Whole frames are added only when metering every channel.");
    if (!meter_) return;
    const std::size_t channels = static_cast<std::size_t>(clip_channels_);
    const std::size_t width = static_cast<std::size_t>(sample_width);
    const std::size_t end16 = std::min(mask_.size(), static_cast<std::size_t>(first_frame + count));
    if (sample_width == 2) {
        // Runs of selected frames copied as they are, in the same blocks.
        if (buf16_.empty()) buf16_.resize(kLoudnessBlock * channels);
        const std::size_t frame_bytes = 2 * channels;
        std::size_t f = static_cast<std::size_t>(first_frame);
        while (f < end16 && meter_) {
            if (!mask_[f]) {
                ++f;
                continue;
            }
            std::size_t run = 1;
            const std::size_t room = kLoudnessBlock - filled_ / channels;
            while (run < room && f + run < end16 && mask_[f + run]) ++run;
            std::memcpy(buf16_.data() + filled_, samples + (f - static_cast<std::size_t>(first_frame)) * frame_bytes,
                        run * frame_bytes);
            filled_ += run * channels;
            f += run;
            if (filled_ == buf16_.size()) flush16();
        }
        return;
    }
    const float scale = static_cast<float>(1.0 / full_scale(sample_width));
    const std::size_t end = std::min(mask_.size(), static_cast<std::size_t>(first_frame + count));
    with_int_type(sample_width, [&](auto t) {
        using T = decltype(t);
        float chunk[1024];
        std::size_t n = 0;
        const std::uint8_t* p = samples;
        for (std::size_t f = static_cast<std::size_t>(first_frame); f < end; ++f, p += channels * width) {
            if (!mask_[f]) continue;
            if (n + channels > sizeof chunk / sizeof chunk[0]) {
                add_values(chunk, n);
                n = 0;
            }
            for (std::size_t c = 0; c < channels; ++c)
                chunk[n++] = sample_to_float(read_sample<T>(p + c * width), scale);
        }
        add_values(chunk, n);
    });
}

double MaskedLoudness::result(std::int64_t total_frames) {
    if (static_cast<std::size_t>(total_frames) != mask_.size())
        throw std::runtime_error("A speech mask of " + std::to_string(mask_.size()) +
                                 " frames does not fit an array of " + std::to_string(total_frames) +
                                 " frames.");
    if (!buf16_.empty()) flush16();
    if (!meter_) return -std::numeric_limits<double>::infinity();
    try {
        if (filled_) meter_->meter.add(buf_.data(), filled_ / meter_channels_);
        filled_ = 0;
        return meter_->meter.integrated();
    } catch (const std::runtime_error&) {
        meter_.reset();
        return -std::numeric_limits<double>::infinity();
    }
}

double masked_loudness(const audio::AudioClip& clip, const SpeechMask& mask, int frame_rate,
                       int channels) {
    check_mask(clip, mask);
    MaskedLoudness loudness(mask, frame_rate, channels, clip.channels());
    if (channels > 1 || clip.channels() == 1) {
        loudness.add(clip.raw().data(), clip.sample_width(), 0, clip.frame_count());
    } else {
        // One mono signal of the masked values of each channel in turn.
        const std::size_t clip_channels = static_cast<std::size_t>(clip.channels());
        const std::size_t width = static_cast<std::size_t>(clip.sample_width());
        const float scale = static_cast<float>(1.0 / full_scale(clip.sample_width()));
        with_int_type(clip.sample_width(), [&](auto t) {
            using T = decltype(t);
            for (std::size_t c = 0; c < clip_channels; ++c) {
                const std::uint8_t* p = clip.raw().data() + c * width;
                for (std::size_t f = 0; f < mask.size(); ++f, p += clip_channels * width) {
                    if (!mask[f]) continue;
                    const float v = sample_to_float(read_sample<T>(p), scale);
                    loudness.add_values(&v, 1);
                }
            }
        });
    }
    return loudness.result(clip.frame_count());
}

float peak_amplitude(const std::uint8_t* samples, std::size_t count, int sample_width) {
    const float scale = static_cast<float>(1.0 / full_scale(sample_width));
    float peak = 0.0f;
    with_int_type(sample_width, [&](auto t) {
        using T = decltype(t);
        for (std::size_t i = 0; i < count; ++i)
            peak = std::max(peak, std::fabs(sample_to_float(read_sample<T>(samples + i * sizeof(T)), scale)));
    });
    return peak;
}

float peak_amplitude(const audio::AudioClip& clip) {
    return peak_amplitude(clip.raw().data(), static_cast<std::size_t>(clip.sample_count()), clip.sample_width());
}

void export_gained_wav(const audio::AudioClip& clip, double gain_db, const audio::AudioClip& reference,
                       const std::string& path) {
    const std::size_t channels = static_cast<std::size_t>(clip.channels());
    if (reference.channels() != clip.channels()) {
        std::string shape = "(";
        if (channels != 1) shape += std::to_string(channels) + ", ";
        shape += std::to_string(clip.frame_count()) + ")";
        const bool mono = reference.channels() == 1;
        throw std::runtime_error("A sample array of shape " + shape + " does not fit a clip of " +
                                 std::to_string(reference.channels()) +
                                 (mono ? " channel (one-dimensional expected)." : " channels (channels-first expected)."));
    }
    const int width = integer_width(reference.sample_width());
    const double max = full_scale(reference.sample_width());
    const float scale = static_cast<float>(1.0 / full_scale(clip.sample_width()));
    const float factor = gain_factor(gain_db);
    audio::WavWriter out(path, reference.frame_rate(), width, reference.channels(),
                         static_cast<std::uint64_t>(clip.frame_count()));
    const std::size_t total = static_cast<std::size_t>(clip.sample_count());
    constexpr std::size_t kBlock = 1 << 16;  // samples per write
    with_int_type(clip.sample_width(), [&](auto in_type) {
        using In = decltype(in_type);
        with_int_type(width, [&](auto out_type) {
            using Out = decltype(out_type);
            auto convert = [&](In v) {
                float x = sample_to_float(v, scale);
                x *= factor;
                return float_to_sample<Out>(x, max);
            };
            // 8- and 16-bit sources have few enough values to convert each
            // once: a table gives the same samples for a fraction of the work.
            std::vector<Out> table;
            if constexpr (sizeof(In) <= 2) {
                constexpr int lo = std::numeric_limits<In>::min(), hi = std::numeric_limits<In>::max();
                table.resize(hi - lo + 1);
                for (int v = lo; v <= hi; ++v) table[static_cast<std::size_t>(v - lo)] = convert(static_cast<In>(v));
            }
            std::vector<Out> block(std::min(kBlock, total));
            const std::uint8_t* p = clip.raw().data();
            for (std::size_t at = 0; at < total; at += kBlock) {
                const std::size_t n = std::min(kBlock, total - at);
                if constexpr (sizeof(In) <= 2) {
                    for (std::size_t i = 0; i < n; ++i, p += sizeof(In))
                        block[i] = table[static_cast<std::size_t>(read_sample<In>(p) - std::numeric_limits<In>::min())];
                } else {
                    for (std::size_t i = 0; i < n; ++i, p += sizeof(In)) block[i] = convert(read_sample<In>(p));
                }
                out.write(reinterpret_cast<const std::uint8_t*>(block.data()), n * sizeof(Out));
            }
        });
    });
    out.finish();
}

}  // namespace talvern
