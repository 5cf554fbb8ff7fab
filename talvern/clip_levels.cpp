// Levels and gains straight on a clip's integers; see clip_levels.h for the
// sample-array expression each function reproduces, and how closely.
#include "talvern/clip_levels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "audio/split_loudness.h"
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
    audio::with_sample_type(clip.sample_width(), [&](auto t) {
        using T = decltype(t);
        for (std::size_t c = 0; c < channels; ++c) {
            const std::uint8_t* p = clip.raw().data() + c * width;
            for (std::size_t f = 0; f < frames; ++f, p += channels * width) {
                if ((mask[f] != 0) != speech) continue;
                const float v = sample_to_float(audio::load_sample<T>(p), scale);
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
// sample-array path uses. A meter that rejects its input takes no more.
template <typename Sample, typename Add>
class BlockFeed {
public:
    BlockFeed(std::size_t meter_channels, Add add)
        : add_(std::move(add)), channels_(meter_channels), buf_(kLoudnessBlock * meter_channels) {}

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

    // One value.
    void push_value(Sample v) {
        if (!ok_) return;
        buf_[filled_++] = v;
        if (filled_ == buf_.size()) flush();
    }

    // False when the meter rejected its input.
    bool finish() {
        flush();
        return ok_;
    }

private:
    void flush() {
        if (!ok_ || filled_ == 0) return;
        try {
            add_(buf_.data(), filled_ / channels_);
        } catch (const std::runtime_error&) {
            ok_ = false;
        }
        filled_ = 0;
    }

    Add add_;
    std::size_t channels_;
    std::vector<Sample> buf_;
    std::size_t filled_ = 0;
    bool ok_ = true;
};

// The frame that is the k-th (from 0) whose mask flag is set; the mask's
// length when there are not that many.
std::size_t nth_selected(const SpeechMask& mask, std::size_t k) {
    for (std::size_t f = 0; f < mask.size(); ++f)
        if (mask[f] && k-- == 0) return f;
    return mask.size();
}

// Calls run(frame, count) for each run of consecutive selected frames, from
// the `from`-th selected frame up to, not including, the `to`-th.
template <typename Run>
void for_selected_runs(const SpeechMask& mask, std::size_t from, std::size_t to, Run&& run) {
    std::size_t left = to > from ? to - from : 0;
    for (std::size_t f = nth_selected(mask, from); left > 0 && f < mask.size();) {
        if (!mask[f]) {
            ++f;
            continue;
        }
        std::size_t end = f + 1;
        while (end < mask.size() && mask[end] && end - f < left) ++end;
        run(f, end - f);
        left -= end - f;
        f = end;
    }
}

// Feeds part `part` of `loudness` the whole selected frames it reads. False
// when the meter rejected them.
bool feed_whole_frames(const audio::AudioClip& clip, const SpeechMask& mask, audio::SplitLoudness& loudness,
                       int part) {
    const std::size_t channels = static_cast<std::size_t>(clip.channels());
    const std::size_t width = static_cast<std::size_t>(clip.sample_width());
    const std::uint8_t* raw = clip.raw().data();
    const auto from = static_cast<std::size_t>(loudness.first(part));
    const auto to = static_cast<std::size_t>(loudness.last(part));
    if (width == 2) {
        // 16-bit frames go in as they are, a run of selected frames at a time:
        // the meter reads s / 32768, the value the float conversion gives.
        auto add = [&](const std::int16_t* v, std::size_t frames) { loudness.add(part, v, frames); };
        BlockFeed<std::int16_t, decltype(add)> feed(channels, add);
        for_selected_runs(mask, from, to, [&](std::size_t f, std::size_t n) {
            feed.push(raw + f * channels * width, n * channels);
        });
        return feed.finish();
    }
    auto add = [&](const float* v, std::size_t frames) { loudness.add(part, v, frames); };
    BlockFeed<float, decltype(add)> feed(channels, add);
    const float scale = static_cast<float>(1.0 / full_scale(clip.sample_width()));
    audio::with_sample_type(clip.sample_width(), [&](auto t) {
        using T = decltype(t);
        for_selected_runs(mask, from, to, [&](std::size_t f, std::size_t count) {
            const std::uint8_t* p = raw + f * channels * width;
            for (std::size_t i = 0; i < count * channels; ++i, p += width)
                feed.push_value(sample_to_float(audio::load_sample<T>(p), scale));
        });
    });
    return feed.finish();
}

// Threads for one measurement: the machine's, up to eight.
int loudness_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(n, 1u, 8u));
}

// A signal of `frames` frames metered in `parts` parts side by side, where
// feed(loudness, k) hands part k its frames and says whether the meter took
// them. -infinity when the meter refuses the set-up or rejects its input;
// nothing when a joint fell on a passage too quiet to be joined there.
template <typename Feed>
std::optional<double> metered_in_parts(int channels, int frame_rate, std::size_t frames, int parts, Feed feed) {
    std::unique_ptr<audio::SplitLoudness> loudness;
    try {
        loudness = std::make_unique<audio::SplitLoudness>(channels, frame_rate, static_cast<std::int64_t>(frames),
                                                          parts);
    } catch (const std::runtime_error&) {
        return -std::numeric_limits<double>::infinity();  // the meter refused: no measurement
    }
    std::vector<std::future<bool>> others;
    for (int k = 1; k < loudness->parts(); ++k)
        others.push_back(std::async(std::launch::async, [&, k] { return feed(*loudness, k); }));
    bool ok = feed(*loudness, 0);
    for (auto& other : others) ok = other.get() && ok;
    if (!ok) return -std::numeric_limits<double>::infinity();
    try {
        return loudness->integrated();
    } catch (const std::runtime_error&) {
        return -std::numeric_limits<double>::infinity();
    }
}

}  // namespace

double masked_loudness(const audio::AudioClip& clip, const SpeechMask& mask, int frame_rate,
                       int channels) {
    check_mask_length(mask, static_cast<std::size_t>(clip.frame_count()));
    const std::size_t clip_channels = static_cast<std::size_t>(clip.channels());
    // Like the array path: several channels are metered as such only when the
    // caller says so; otherwise every masked value, channel after channel, is
    // one mono signal.
    const bool several = channels > 1 && clip_channels > 1;
    const std::size_t kept = count_selected(mask, true);
    const std::size_t frames = several ? kept : kept * clip_channels;
    if (static_cast<std::int64_t>(frames) < static_cast<std::int64_t>(0.4 * frame_rate))
        return -std::numeric_limits<double>::infinity();

    if (several || clip_channels == 1) {
        // Whole frames: a long recording is metered in parts on the
        // machine's cores, and in one piece when a joint cannot be made.
        const auto whole_frames = [&](audio::SplitLoudness& loudness, int part) {
            return feed_whole_frames(clip, mask, loudness, part);
        };
        const int threads = loudness_threads();
        if (threads > 1)
            if (const auto lufs = metered_in_parts(clip.channels(), frame_rate, kept, threads, whole_frames))
                return *lufs;
        return *metered_in_parts(clip.channels(), frame_rate, kept, 1, whole_frames);
    }

    // One mono signal of each channel's masked values in turn, in one piece.
    const auto channel_after_channel = [&](audio::SplitLoudness& loudness, int part) {
        auto add = [&](const float* v, std::size_t n) { loudness.add(part, v, n); };
        BlockFeed<float, decltype(add)> feed(1, add);
        const std::size_t width = static_cast<std::size_t>(clip.sample_width());
        const float scale = static_cast<float>(1.0 / full_scale(clip.sample_width()));
        audio::with_sample_type(clip.sample_width(), [&](auto t) {
            using T = decltype(t);
            for (std::size_t c = 0; c < clip_channels; ++c) {
                const std::uint8_t* p = clip.raw().data() + c * width;
                for (std::size_t f = 0; f < mask.size(); ++f, p += clip_channels * width)
                    if (mask[f]) feed.push_value(sample_to_float(audio::load_sample<T>(p), scale));
            }
        });
        return feed.finish();
    };
    return *metered_in_parts(1, frame_rate, frames, 1, channel_after_channel);
}

float peak_amplitude(const audio::AudioClip& clip) {
    const float scale = static_cast<float>(1.0 / full_scale(clip.sample_width()));
    const std::size_t count = static_cast<std::size_t>(clip.sample_count());
    float peak = 0.0f;
    audio::with_sample_type(clip.sample_width(), [&](auto t) {
        using T = decltype(t);
        const std::uint8_t* p = clip.raw().data();
        for (std::size_t i = 0; i < count; ++i, p += sizeof(T))
            peak = std::max(peak, std::fabs(sample_to_float(audio::load_sample<T>(p), scale)));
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
    audio::with_sample_type(clip.sample_width(), [&](auto in_type) {
        using In = decltype(in_type);
        audio::with_sample_type(width, [&](auto out_type) {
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
                        block[i] = table[static_cast<std::size_t>(audio::load_sample<In>(p) - std::numeric_limits<In>::min())];
                } else {
                    for (std::size_t i = 0; i < n; ++i, p += sizeof(In)) block[i] = convert(audio::load_sample<In>(p));
                }
                out.write(reinterpret_cast<const std::uint8_t*>(block.data()), n * sizeof(Out));
            }
        });
    });
    out.finish();
}

}  // namespace talvern
