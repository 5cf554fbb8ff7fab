// Levels and gains worked straight on a clip's integer samples.
//
// The voice chain measures and scales whole recordings several times. Going
// through a float copy of the clip (segment_to_float_array, masked,
// float_array_to_segment) holds hundreds of megabytes more per call and costs
// more in fresh memory than in arithmetic. These functions read the clip's
// integers and convert each sample where it is used, with the same float and
// double operations in the same order, so their results are identical to the
// sample-array path named with each one. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_clip.h"
#include "talvern/sample_array.h"

namespace talvern {

// measure_rms_db(masked(segment_to_float_array(clip, true), m)), where m
// selects the frames whose mask flag is set (`speech` true) or clear (false).
// Throws std::runtime_error, as masked does, when the mask's length is not
// the clip's frame count.
double masked_rms_db(const audio::AudioClip& clip, const SpeechMask& mask, bool speech,
                     double floor_db = -60.0);

// measure_array_loudness(masked(segment_to_float_array(clip, true), mask),
// frame_rate, channels): the integrated loudness of the frames whose mask flag
// is set. Throws like masked_rms_db for a mask of the wrong length.
double masked_loudness(const audio::AudioClip& clip, const SpeechMask& mask, int frame_rate,
                       int channels);

// masked_loudness for a clip that arrives a run of frames at a time, as the
// first FFmpeg run's output does: the same meter fed the same blocks.
class MaskedLoudness {
public:
    // Measures as masked_loudness(clip, mask, frame_rate, channels) would for
    // a clip of `clip_channels` channels (channels > 1 or a mono clip).
    MaskedLoudness(const SpeechMask& mask, int frame_rate, int channels, int clip_channels);
    ~MaskedLoudness();
    MaskedLoudness(const MaskedLoudness&) = delete;
    MaskedLoudness& operator=(const MaskedLoudness&) = delete;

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
    std::size_t filled_ = 0;  // values in buf_
};

// The largest absolute value of segment_to_float_array(clip); 0 for no samples.
float peak_amplitude(const audio::AudioClip& clip);
// The same over `count` samples of `sample_width` bytes.
float peak_amplitude(const std::uint8_t* samples, std::size_t count, int sample_width);

// float_array_to_segment(gained, reference).export_wav(path), where `gained`
// is segment_to_float_array(clip, true) with every value multiplied by the
// float 10^(gain_db / 20): the clip scaled, clipped and written a block at a
// time in the reference's rate, width and channel count. Throws
// std::runtime_error, as float_array_to_segment does, when the channel counts
// differ, and when the file cannot be written.
void export_gained_wav(const audio::AudioClip& clip, double gain_db, const audio::AudioClip& reference,
                       const std::string& path);

// The float factor of a gain in dB, as the chain multiplies samples by it.
float gain_factor(double gain_db);

}  // namespace talvern
