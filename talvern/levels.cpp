// Sample arrays, speech masks and level meters: the engine's floating-point
// view of a clip and the measurements made on it.
#include "talvern/levels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "audio/large_buffer.h"
#include "audio/loudness_meter.h"
#include "talvern/sample_convert.h"
#include "talvern/talvern.h"

namespace talvern {

namespace {

// Returned by both loudness measures when there is too little audio or the meter rejects its
// input, so callers can tell "no measurement" from a real level.
constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// Formats a shape for error messages: {2, 480000} becomes "(2, 480000)", an empty shape "()".
std::string shape_text(const std::vector<std::size_t>& shape) {
    std::string s = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + ")";
}

// An array whose values do not fill its shape would be read out of bounds.
void check_consistent(const SampleArray& a) {
    // The product of the dimensions must equal the number of values, and only one- or
    // two-dimensional shapes pass; shape (2, 3) with 5 values throws, as does an empty shape.
    std::size_t n = a.shape.empty() ? 0 : 1;
    for (const std::size_t d : a.shape) n *= d;
    if (a.shape.empty() || a.shape.size() > 2 || n != a.values.size())
        throw std::runtime_error("A sample array of shape " + shape_text(a.shape) + " with " +
                                 std::to_string(a.values.size()) + " values is malformed.");
}

// Streams interleaved float frames of a clip into a meter, a block at a time.
void feed_clip(audio::LoudnessMeter& meter, const audio::AudioClip& clip) {
    // Each sample is divided by the clip's full scale, 32768 for 16-bit. A block is 8192 whole
    // frames of samples, so every meter.add gets n / channels frames; p runs on across blocks and
    // the last block is shorter. The buffer is never larger than the clip.
    const float scale = static_cast<float>(1.0 / full_scale(clip.sample_width()));
    const std::uint8_t* p = clip.raw().data();
    const std::size_t total = static_cast<std::size_t>(clip.sample_count());
    const std::size_t block = 8192 * static_cast<std::size_t>(clip.channels());
    std::vector<float> buf(std::min(total, block));
    audio::with_sample_type(clip.sample_width(), [&](auto t) {
        using T = decltype(t);
        for (std::size_t at = 0; at < total; at += block) {
            const std::size_t n = std::min(block, total - at);
            for (std::size_t i = 0; i < n; ++i, p += sizeof(T)) {
                buf[i] = sample_to_float(audio::load_sample<T>(p), scale);
            }
            meter.add(buf.data(), n / static_cast<std::size_t>(clip.channels()));
        }
    });
}

}  // namespace

// 2^(8 * width - 1): width 1 gives 128, 2 gives 32768, 3 gives 8388608.
double full_scale(int sample_width) { return std::ldexp(1.0, 8 * sample_width - 1); }

// The width float arrays are written back at: 1 and 4 bytes stay, every other width, 3 included,
// becomes 2.
int integer_width(int sample_width) {
    return sample_width == 1 || sample_width == 4 ? sample_width : 2;
}

// With channels_first a stereo clip L0 R0 L1 R1 L2 R2 becomes rows L0 L1 L2 and R0 R1 R2, shape
// (2, 3); otherwise the interleaved order is kept with shape (3, 2). A mono clip is
// one-dimensional either way.
SampleArray segment_to_float_array(const audio::AudioClip& segment, bool channels_first) {
    const std::size_t channels = static_cast<std::size_t>(segment.channels());
    const std::size_t frames = static_cast<std::size_t>(segment.frame_count());
    const float scale = static_cast<float>(1.0 / full_scale(segment.sample_width()));
    std::vector<float> values;
    audio::reserve_large(values, frames * channels);
    values.resize(frames * channels);
    // Mono needs no transposition, since both layouts index the same value.
    const bool transpose = channels_first && channels > 1;
    audio::with_sample_type(segment.sample_width(), [&](auto t) {
        using T = decltype(t);
        const std::uint8_t* p = segment.raw().data();
        for (std::size_t f = 0; f < frames; ++f)
            for (std::size_t c = 0; c < channels; ++c, p += sizeof(T)) {
                values[transpose ? c * frames + f : f * channels + c] = sample_to_float(audio::load_sample<T>(p), scale);
            }
    });
    if (channels == 1) return SampleArray::one_dim(std::move(values));
    return transpose ? SampleArray::two_dim(std::move(values), channels, frames)
                     : SampleArray::two_dim(std::move(values), frames, channels);
}

// Reads the array as channels-first rows (value c * frames + f) and interleaves them into integer
// bytes of integer_width(reference), with the reference's rate and channel count; check_fits_clip
// has already refused other layouts, so frames * channels covers every value.
audio::AudioClip float_array_to_segment(const SampleArray& array, const audio::AudioClip& reference) {
    check_consistent(array);
    const std::size_t channels = static_cast<std::size_t>(reference.channels());
    check_fits_clip(array.shape, channels);
    const std::size_t frames = array.size() / channels;
    const int width = integer_width(reference.sample_width());
    const double max = full_scale(reference.sample_width());
    std::vector<std::uint8_t> bytes;
    audio::reserve_large(bytes, array.size() * static_cast<std::size_t>(width));
    bytes.resize(array.size() * static_cast<std::size_t>(width));
    audio::with_sample_type(width, [&](auto t) {
        using T = decltype(t);
        std::uint8_t* out = bytes.data();
        for (std::size_t f = 0; f < frames; ++f)
            for (std::size_t c = 0; c < channels; ++c, out += sizeof(T)) {
                const T s = float_to_sample<T>(array.values[c * frames + f], max);
                std::memcpy(out, &s, sizeof s);
            }
    });
    return audio::AudioClip::from_raw(std::move(bytes), reference.frame_rate(), width,
                                      reference.channels());
}

// Marks frames from each region's start (inclusive) to its end (exclusive): at 48 kHz a region of
// 500 to 1500 ms sets frames 24000 to 71999. Overlapping regions simply set the same flags again.
SpeechMask regions_to_mask(const std::vector<SpeechRegion>& regions, std::int64_t n_samples,
                           int frame_rate) {
    if (n_samples < 0)
        throw std::runtime_error("A speech mask cannot have " + std::to_string(n_samples) + " frames.");
    SpeechMask mask;
    // One flag per frame is tens of megabytes for a long recording.
    audio::reserve_large(mask, static_cast<std::size_t>(n_samples));
    mask.resize(static_cast<std::size_t>(n_samples), 0);
    // ms / 1000.0 * rate, in that order: 9 ms at 48 kHz is 431.99999999999994,
    // frame 431. The clamp happens before the conversion so that no value
    // outside the integer range is ever converted.
    auto to_frame = [&](std::int64_t ms) -> std::int64_t {
        const double f = static_cast<double>(ms) / 1000.0 * frame_rate;
        // Zero and negative times map to frame 0; times at or past the end map to n_samples, which
        // is still a valid exclusive end.
        if (!(f > 0.0)) return 0;
        if (f >= static_cast<double>(n_samples)) return n_samples;
        return static_cast<std::int64_t>(f);
    };
    for (const SpeechRegion& r : regions) {
        const std::int64_t first = to_frame(r.start_ms);
        const std::int64_t end = to_frame(r.end_ms);
        // A region whose end, after clamping, falls at or before its start marks nothing.
        if (end > first) std::fill(mask.begin() + first, mask.begin() + end, std::uint8_t{1});
    }
    return mask;
}

void check_fits_clip(const std::vector<std::size_t>& shape, std::size_t channels) {
    // Mono takes a one-dimensional array or a first dimension of 1; more channels need exactly
    // (channels, frames), so a stereo frames-first array of shape (480000, 2) is refused.
    const bool fits = channels == 1 ? shape.size() == 1 || shape[0] == 1 : shape.size() == 2 && shape[0] == channels;
    if (!fits)
        throw std::runtime_error("A sample array of shape " + shape_text(shape) + " does not fit a clip of " +
                                 std::to_string(channels) +
                                 (channels == 1 ? " channel (one-dimensional expected)."
                                                : " channels (channels-first expected)."));
}

void check_mask_length(const SpeechMask& mask, std::size_t frames) {
    if (mask.size() != frames)
        throw std::runtime_error("A speech mask of " + std::to_string(mask.size()) +
                                 " frames does not fit an array of " + std::to_string(frames) +
                                 " frames.");
}

// Keeps, in each row, the frames whose flag is non-zero, in order and with the same mask for every
// row: mask 1, 0, 1 on rows a b c and d e f gives a c and d f, shape (2, 2). The kept count is
// taken first so the output is sized once.
SampleArray masked(const SampleArray& data, const SpeechMask& mask) {
    check_consistent(data);
    const std::size_t rows = data.ndim() == 1 ? 1 : data.shape[0];
    const std::size_t frames = data.ndim() == 1 ? data.shape[0] : data.shape[1];
    check_mask_length(mask, frames);
    const std::size_t kept = static_cast<std::size_t>(std::count_if(
        mask.begin(), mask.end(), [](std::uint8_t m) { return m != 0; }));
    std::vector<float> out;
    audio::reserve_large(out, rows * kept);
    out.resize(rows * kept);
    float* o = out.data();
    for (std::size_t r = 0; r < rows; ++r) {
        const float* row = data.values.data() + r * frames;
        for (std::size_t f = 0; f < frames; ++f)
            if (mask[f]) *o++ = row[f];
    }
    if (data.ndim() == 1) return SampleArray::one_dim(std::move(out));
    return SampleArray::two_dim(std::move(out), rows, kept);
}

// floor_db is only the result for no samples; digital silence still gives 20 * log10(1e-6 +
// 1e-12), about -120 dB, since the 1e-12 terms keep sqrt and log10 off zero. All channels are
// averaged together.
double measure_rms_db(const SampleArray& samples, double floor_db) {
    if (samples.values.empty()) return floor_db;
    // Four sums in double: exact enough for hours of audio, and free to vectorise.
    double acc[4] = {0, 0, 0, 0};
    const std::size_t n = samples.values.size();
    const float* v = samples.values.data();
    std::size_t i = 0;
    // Value i goes to acc[i % 4] and the leftover tail to acc[0]; another path must repeat this
    // fixed order of additions to get the same result.
    for (; i + 4 <= n; i += 4)
        for (int k = 0; k < 4; ++k) acc[k] += static_cast<double>(v[i + k]) * v[i + k];
    for (; i < n; ++i) acc[0] += static_cast<double>(v[i]) * v[i];
    const double mean = (acc[0] + acc[1] + acc[2] + acc[3]) / static_cast<double>(n);
    const double rms = std::sqrt(mean + 1e-12);
    return 20.0 * std::log10(rms + 1e-12);
}

double measure_array_loudness(const SampleArray& samples, int frame_rate, int channels) {
    check_consistent(samples);
    // Channels-first input is read frames-first by the meter; anything else is
    // measured as one channel of all its values.
    const bool several = channels > 1 && samples.ndim() == 2;
    const std::size_t meter_channels = several ? samples.shape[0] : 1;
    // In the one-channel case a (2, 1000) array is metered as 2000 frames of a single channel.
    const std::size_t frames = several ? samples.shape[1] : samples.size();
    // 0.4 s of frames, truncated: 19200 at 48 kHz; anything shorter has no integrated loudness
    // here.
    const auto min_frames = static_cast<std::int64_t>(0.4 * frame_rate);
    if (static_cast<std::int64_t>(frames) < min_frames) return kMinusInfinity;
    try {
        audio::LoudnessMeter meter(static_cast<int>(meter_channels), frame_rate);
        // Fed kLoudnessBlock frames at a time: libebur128 flushes tiny filter
        // states at each call, so the same blocks give the same result as the
        // measurements made straight on clips.
        constexpr std::size_t kBlock = kLoudnessBlock;
        if (!several) {
            for (std::size_t at = 0; at < frames; at += kBlock)
                meter.add(samples.values.data() + at, std::min(kBlock, frames - at));
        } else {
            // Transposed a block at a time rather than into a second whole array.
            std::vector<float> buf(kBlock * meter_channels);
            // buf holds one block interleaved, frame f of channel c at f * meter_channels + c, and
            // is reused for every block.
            for (std::size_t at = 0; at < frames; at += kBlock) {
                const std::size_t n = std::min(kBlock, frames - at);
                for (std::size_t c = 0; c < meter_channels; ++c) {
                    const float* row = samples.values.data() + c * frames + at;
                    for (std::size_t f = 0; f < n; ++f) buf[f * meter_channels + c] = row[f];
                }
                meter.add(buf.data(), n);
            }
        }
        return meter.integrated();
    } catch (const std::runtime_error&) {
        return kMinusInfinity;  // the meter rejected the input: no measurement
    }
}

// Empty clips are skipped both in the format check and when feeding; the format mismatch is thrown
// outside the try, so it reaches the caller instead of becoming minus infinity.
double measure_loudness(const std::vector<audio::AudioClip>& speech_chunks) {
    if (speech_chunks.empty()) return kMinusInfinity;
    // The clips are measured as their concatenation, without building it:
    // the same checks as joining them, then every clip streamed into one meter.
    const audio::AudioClip* first = nullptr;
    std::int64_t frames = 0;
    for (const auto& clip : speech_chunks) {
        if (clip.frame_count() == 0) continue;
        if (!first) first = &clip;
        else if (clip.frame_rate() != first->frame_rate() || clip.sample_width() != first->sample_width() ||
                 clip.channels() != first->channels())
            throw std::runtime_error("Cannot measure the loudness of clips of different formats together.");
        frames += clip.frame_count();
    }
    // All clips empty, or under 400 ms together by frames_to_ms, gives no measurement.
    if (!first || audio::AudioClip::frames_to_ms(frames, first->frame_rate()) < 400) return kMinusInfinity;
    try {
        audio::LoudnessMeter meter(first->channels(), first->frame_rate());
        for (const auto& clip : speech_chunks)
            if (clip.frame_count() > 0) feed_clip(meter, clip);
        return meter.integrated();
    } catch (const std::runtime_error&) {
        return kMinusInfinity;
    }
}

// --- the engine's members of the same names

Talvern::WidthType Talvern::_WIDTH_TO_DTYPE(int sample_width) {
    // The written width and the full scale of the given width: 3 gives {2, 8388608}.
    return {integer_width(sample_width), full_scale(sample_width)};
}

// These members forward unchanged to the free functions above, so both give identical results.
SampleArray Talvern::_segment_to_float_array(const audio::AudioClip& segment, bool channels_first) const {
    return segment_to_float_array(segment, channels_first);
}

audio::AudioClip Talvern::_float_array_to_segment(const SampleArray& array,
                                                  const audio::AudioClip& reference) const {
    return float_array_to_segment(array, reference);
}

SpeechMask Talvern::_regions_to_mask(const std::vector<SpeechRegion>& regions, std::int64_t n_samples,
                                     int frame_rate) {
    return regions_to_mask(regions, n_samples, frame_rate);
}

SampleArray Talvern::_masked(const SampleArray& data, const SpeechMask& mask) { return masked(data, mask); }

double Talvern::_measure_rms_db(const SampleArray& samples, double floor_db) {
    return measure_rms_db(samples, floor_db);
}

double Talvern::_measure_array_loudness(const SampleArray& samples, int frame_rate, int channels) const {
    return measure_array_loudness(samples, frame_rate, channels);
}

double Talvern::_measure_loudness(const std::vector<audio::AudioClip>& speech_chunks) const {
    return measure_loudness(speech_chunks);
}

}  // namespace talvern
