// Levels and gains straight on a clip's integers; see clip_levels.h for the
// sample-array expression each function reproduces exactly.
#include "talvern/clip_levels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "audio/loudness_meter.h"
#include "audio/wav_writer.h"
#include "talvern/levels.h"
#include "talvern/sample_convert.h"

namespace talvern {

namespace {

template <typename T>
T read_sample(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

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

double masked_loudness(const audio::AudioClip& clip, const SpeechMask& mask, int frame_rate,
                       int channels) {
    check_mask(clip, mask);
    const std::size_t clip_channels = static_cast<std::size_t>(clip.channels());
    const std::size_t kept = count_selected(mask, true);
    // Like the array path: several channels are metered as such only when the
    // caller says so; otherwise every masked value, channel after channel, is
    // one mono signal.
    const bool several = channels > 1 && clip_channels > 1;
    const std::size_t meter_channels = several ? clip_channels : 1;
    const std::size_t frames = several ? kept : kept * clip_channels;
    const auto min_frames = static_cast<std::int64_t>(0.4 * frame_rate);
    if (static_cast<std::int64_t>(frames) < min_frames) return -std::numeric_limits<double>::infinity();

    const float scale = static_cast<float>(1.0 / full_scale(clip.sample_width()));
    const std::size_t width = static_cast<std::size_t>(clip.sample_width());
    try {
        audio::LoudnessMeter meter(static_cast<int>(meter_channels), frame_rate);
        std::vector<float> buf(kLoudnessBlock * meter_channels);
        with_int_type(clip.sample_width(), [&](auto t) {
            using T = decltype(t);
            // Whole frames (all channels) for a several-channel meter; one
            // channel at a time, in channel order, for a mono one.
            const std::size_t passes = several ? 1 : clip_channels;
            const std::size_t per_frame = several ? clip_channels : 1;
            std::size_t filled = 0;
            for (std::size_t pass = 0; pass < passes; ++pass) {
                const std::uint8_t* p = clip.raw().data() + pass * width;
                for (std::size_t f = 0; f < mask.size(); ++f, p += clip_channels * width) {
                    if (!mask[f]) continue;
                    for (std::size_t c = 0; c < per_frame; ++c)
                        buf[filled * per_frame + c] = sample_to_float(read_sample<T>(p + c * width), scale);
                    if (++filled == kLoudnessBlock) {
                        meter.add(buf.data(), filled);
                        filled = 0;
                    }
                }
            }
            if (filled) meter.add(buf.data(), filled);
        });
        return meter.integrated();
    } catch (const std::runtime_error&) {
        return -std::numeric_limits<double>::infinity();  // the meter rejected the input
    }
}

float peak_amplitude(const audio::AudioClip& clip) {
    const float scale = static_cast<float>(1.0 / full_scale(clip.sample_width()));
    const std::size_t width = static_cast<std::size_t>(clip.sample_width());
    float peak = 0.0f;
    with_int_type(clip.sample_width(), [&](auto t) {
        using T = decltype(t);
        const std::uint8_t* p = clip.raw().data();
        const std::uint8_t* end = p + clip.raw().size() / width * width;
        for (; p < end; p += width) peak = std::max(peak, std::fabs(sample_to_float(read_sample<T>(p), scale)));
    });
    return peak;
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
            std::vector<Out> block(std::min(kBlock, total));
            const std::uint8_t* p = clip.raw().data();
            for (std::size_t at = 0; at < total; at += kBlock) {
                const std::size_t n = std::min(kBlock, total - at);
                for (std::size_t i = 0; i < n; ++i, p += sizeof(In)) {
                    float v = sample_to_float(read_sample<In>(p), scale);
                    v *= factor;
                    block[i] = float_to_sample<Out>(v, max);
                }
                out.write(reinterpret_cast<const std::uint8_t*>(block.data()), n * sizeof(Out));
            }
        });
    });
    out.finish();
}

}  // namespace talvern
