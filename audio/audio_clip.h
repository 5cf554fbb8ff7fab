// AudioClip: decoded PCM audio held once, at its own sample width.
//
// Samples are signed little-endian integers of 1, 2 or 4 bytes, interleaved
// frame by frame (left 0, right 0, left 1, right 1, ...). Decoding goes through
// FFmpeg's libraries in-process and recognises the format from the content, so
// an MP3 stored under a ".wav" name decodes as MP3. Every conversion returns a
// new clip and leaves the original untouched. Failures throw std::runtime_error
// with a sentence that names what went wrong. Any number of threads may decode
// and convert clips at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace audio {

class AudioClip {
public:
    AudioClip() = default;  // empty mono 16-bit clip at 48000 Hz

    // Decodes the best audio stream of any file FFmpeg reads, all of it.
    // 8-bit sources come out 1 byte wide, 16-bit 2 bytes, anything wider
    // (24-bit, 32-bit, float) 4 bytes; rate and channel count are the file's.
    // Damaged frames are skipped as FFmpeg's own tools skip them. A missing,
    // empty or non-audio file, or one without an audio stream or any decodable
    // sample, throws; so does a playlist or concat list, since only the file
    // itself is ever read. FFmpeg's log lines never reach the console.
    static AudioClip decode(const std::string& path);

    // A clip from interleaved signed little-endian integers.
    static AudioClip from_raw(std::vector<std::uint8_t> bytes, int frame_rate,
                              int sample_width, int channels);

    int frame_rate() const { return frame_rate_; }
    int sample_width() const { return sample_width_; }
    int channels() const { return channels_; }
    std::int64_t frame_count() const;
    std::int64_t sample_count() const;  // frames x channels

    // Length in whole milliseconds (frames x 1000 / rate, rounded to nearest,
    // an exact half to even).
    std::int64_t duration_ms() const;
    static std::int64_t frames_to_ms(std::int64_t frames, int frame_rate);

    // Sample i of the interleaved sequence as a signed integer of the clip's
    // width (throws std::out_of_range past the end).
    std::int32_t sample(std::size_t i) const;
    // All samples as 32-bit integers (a convenience copy for small clips and tests).
    std::vector<std::int32_t> samples() const;
    // The raw little-endian bytes, sample_count() x sample_width() of them.
    const std::vector<std::uint8_t>& raw() const { return data_; }

    // One channel: the mean of the channels (rounded to nearest, halves up),
    // same rate, width and length.
    AudioClip to_mono() const;
    // Another frame rate with a proper resampler (libswresample, default
    // options), same width and channels; round(frames x new rate / old rate)
    // frames, aligned in time.
    AudioClip with_frame_rate(int frame_rate) const;
    // to_mono().with_frame_rate(frame_rate) as floats, each sample divided by
    // 2^(8 x width - 1): the same values bit for bit, made in pieces without the
    // intermediate clips. A long clip takes one extra thread on a machine with
    // more than one core, unless `second_thread` is false.
    std::vector<float> to_mono_floats(int frame_rate, bool second_thread = true) const;
    // The frames from start_ms up to end_ms. Millisecond positions map to frame
    // floor(ms x rate / 1000), clamped to the clip, so adjacent slices join
    // without gaps or overlaps; a slice starting at or after the end is empty.
    AudioClip slice_ms(std::int64_t start_ms, std::int64_t end_ms) const;
    // This clip followed by another of the same format (throws on a mismatch;
    // an empty clip joins with any format).
    AudioClip concat(const AudioClip& other) const;
    // Level of the largest absolute sample in dBFS; -infinity for silence or no samples.
    double peak_dbfs() const;

    // Writes a PCM WAV file with the clip's own rate, width and channel count
    // (1-byte samples are written as WAV's unsigned 8-bit form).
    void export_wav(const std::string& path) const;

private:
    std::vector<std::uint8_t> data_;
    int frame_rate_ = 48000;
    int sample_width_ = 2;
    int channels_ = 1;
};

}  // namespace audio
