// Levels and gains straight on a clip's integers; see clip_levels.h for the
// sample-array expression each function reproduces exactly.
#include "talvern/clip_levels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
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

std::size_t count_selected(const SpeechMask& mask, bool speech) {
    const auto set = static_cast<std::size_t>(
        std::count_if(mask.begin(), mask.end(), [](std::uint8_t m) { return m != 0; }));
    return speech ? set : mask.size() - set;
}

}  // namespace

float gain_factor(double gain_db) { return static_cast<float>(std::pow(10.0, gain_db / 20.0)); }

double masked_rms_db(const audio::AudioClip& clip, const SpeechMask& mask, bool speech,
                     double floor_db) {
    check_mask_length(mask, static_cast<std::size_t>(clip.frame_count()));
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

namespace {

// Hands values to a meter kLoudnessBlock frames at a time, the blocks the
// sample-array path uses. A meter that rejects its input leaves no measurement.
template <typename Sample>
class BlockFeed {
public:
    BlockFeed(audio::LoudnessMeter& meter, std::size_t meter_channels)
        : meter_(meter), channels_(meter_channels), buf_(kLoudnessBlock * meter_channels) {}

    // n values of type Sample in the meter's order (whole frames when it
    // meters several channels), from memory of any alignment.
    void push(const void* values, std::size_t n) {
        const auto* from = static_cast<const std::uint8_t*>(values);
        while (n > 0 && ok_) {
            const std::size_t take = std::min(n, buf_.size() - filled_);
            std::memcpy(buf_.data() + filled_, from, take * sizeof(Sample));
            filled_ += take;
            from += take * sizeof(Sample);
            n -= take;
            if (filled_ == buf_.size()) flush();
        }
    }

    double result() {
        flush();
        if (!ok_) return -std::numeric_limits<double>::infinity();
        try {
            return meter_.integrated();
        } catch (const std::runtime_error&) {
            return -std::numeric_limits<double>::infinity();
        }
    }

private:
    void flush() {
        if (!ok_ || filled_ == 0) return;
        try {
            meter_.add(buf_.data(), filled_ / channels_);
        } catch (const std::runtime_error&) {
            ok_ = false;
        }
        filled_ = 0;
    }

    audio::LoudnessMeter& meter_;
    std::size_t channels_;
    std::vector<Sample> buf_;
    std::size_t filled_ = 0;
    bool ok_ = true;
};

}  // namespace

double masked_loudness(const audio::AudioClip& clip, const SpeechMask& mask, int frame_rate,
                       int channels) {
    check_mask_length(mask, static_cast<std::size_t>(clip.frame_count()));
    const std::size_t clip_channels = static_cast<std::size_t>(clip.channels());
    // Like the array path: several channels are metered as such only when the
    // caller says so; otherwise every masked value, channel after channel, is
    // one mono signal.
    const bool several = channels > 1 && clip_channels > 1;
    const std::size_t meter_channels = several ? clip_channels : 1;
    const std::size_t kept = count_selected(mask, true);
    const std::size_t frames = several ? kept : kept * clip_channels;
    if (static_cast<std::int64_t>(frames) < static_cast<std::int64_t>(0.4 * frame_rate))
        return -std::numeric_limits<double>::infinity();
    std::unique_ptr<audio::LoudnessMeter> meter;
    try {
        meter = std::make_unique<audio::LoudnessMeter>(static_cast<int>(meter_channels), frame_rate);
    } catch (const std::runtime_error&) {
        return -std::numeric_limits<double>::infinity();  // the meter refused: no measurement
    }

    const std::size_t width = static_cast<std::size_t>(clip.sample_width());
    const std::uint8_t* raw = clip.raw().data();
    if (width == 2 && meter_channels == clip_channels) {
        // 16-bit frames go in as they are, a run of selected frames at a time:
        // the meter reads s / 32768, the value the float conversion gives.
        BlockFeed<std::int16_t> feed(*meter, meter_channels);
        for (std::size_t f = 0; f < mask.size();) {
            if (!mask[f]) {
                ++f;
                continue;
            }
            std::size_t end = f + 1;
            while (end < mask.size() && mask[end]) ++end;
            feed.push(raw + f * clip_channels * width, (end - f) * clip_channels);
            f = end;
        }
        return feed.result();
    }
    BlockFeed<float> feed(*meter, meter_channels);
    const float scale = static_cast<float>(1.0 / full_scale(clip.sample_width()));
    with_int_type(clip.sample_width(), [&](auto t) {
        using T = decltype(t);
        // Whole frames in one pass for a several-channel meter; one channel
        // per pass, in channel order, for a mono one.
        const std::size_t passes = several ? 1 : clip_channels;
        const std::size_t per_frame = several ? clip_channels : 1;
        float chunk[1024];
        std::size_t n = 0;
        for (std::size_t pass = 0; pass < passes; ++pass) {
            const std::uint8_t* p = raw + pass * width;
            for (std::size_t f = 0; f < mask.size(); ++f, p += clip_channels * width) {
                if (!mask[f]) continue;
                if (n + per_frame > std::size(chunk)) {
                    feed.push(chunk, n);
                    n = 0;
                }
                for (std::size_t c = 0; c < per_frame; ++c)
                    chunk[n++] = sample_to_float(read_sample<T>(p + c * width), scale);
            }
        }
        feed.push(chunk, n);
    });
    return feed.result();
}

float peak_amplitude(const audio::AudioClip& clip) {
    const float scale = static_cast<float>(1.0 / full_scale(clip.sample_width()));
    const std::size_t count = static_cast<std::size_t>(clip.sample_count());
    float peak = 0.0f;
    with_int_type(clip.sample_width(), [&](auto t) {
        using T = decltype(t);
        const std::uint8_t* p = clip.raw().data();
        for (std::size_t i = 0; i < count; ++i, p += sizeof(T))
            peak = std::max(peak, std::fabs(sample_to_float(read_sample<T>(p), scale)));
    });
    return peak;
}

void export_gained_wav(const audio::AudioClip& clip, double gain_db, const audio::AudioClip& reference,
                       const std::string& path) {
    // The shape segment_to_float_array(clip, true) would have.
    const auto channels = static_cast<std::size_t>(clip.channels());
    const auto frames = static_cast<std::size_t>(clip.frame_count());
    check_fits_clip(channels == 1 ? std::vector<std::size_t>{frames} : std::vector<std::size_t>{channels, frames},
                    static_cast<std::size_t>(reference.channels()));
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
