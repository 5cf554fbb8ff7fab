// Levels and gains worked straight on a clip's integer samples.
//
// The voice chain measures and scales whole recordings several times. Going
// through a float copy of the clip (segment_to_float_array, masked,
// float_array_to_segment) holds hundreds of megabytes more per call and costs
// more in fresh memory than in arithmetic. These functions read the clip's
// integers and convert each sample where it is used, with the same float and
// double operations in the same order, so their results are identical to the
// sample-array path named with each one (the loudness of a long selection to
// within rounding; see masked_loudness). Safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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
// is set. More than 40 seconds of whole frames are metered in parts on the
// machine's cores (audio/split_loudness.h), which gives the same value to
// within rounding in the last digits; shorter selections, and a single channel of a
// several-channel clip, give exactly the array path's value. Throws like
// masked_rms_db for a mask of the wrong length.
double masked_loudness(const audio::AudioClip& clip, const SpeechMask& mask, int frame_rate,
                       int channels);

// The largest absolute value of segment_to_float_array(clip); 0 for no samples.
float peak_amplitude(const audio::AudioClip& clip);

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
