// Sample arrays, speech masks and level meters, as free functions.
//
// The engine's members of the same names (Talvern::_segment_to_float_array and
// the rest) forward here; none of them needs the speech model or any other
// engine state, so they can be used and tested without constructing an engine.
// Every function works only on its arguments and is safe to call from any
// number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/audio_clip.h"
#include "talvern/sample_array.h"

namespace talvern {

// Full-scale divisor 2^(8w-1) for a sample width of w bytes.
double full_scale(int sample_width);
// Bytes of the integer type an array is written back as: 1, 2 or 4, and 2 for
// any other width (which no clip has).
int integer_width(int sample_width);

// A clip's samples as floats, s / 2^(8w-1): one-dimensional for mono; for
// several channels frames-first, or channels-first when asked.
SampleArray segment_to_float_array(const audio::AudioClip& segment, bool channels_first = false);

// An array (one-dimensional for a mono reference, channels-first otherwise)
// back to a clip in the reference's rate, width and channel count: clipped to
// -1..1, scaled, clamped to the integer range and truncated toward zero, in
// double precision. A value that is not a number is written as 0. Throws
// std::runtime_error when the array's layout does not fit the reference.
audio::AudioClip float_array_to_segment(const SampleArray& array, const audio::AudioClip& reference);

// One flag per frame, set inside any region. A region's frames run from
// trunc(start_ms / 1000.0 * rate) up to trunc(end_ms / 1000.0 * rate), both
// clamped to 0..n_samples, computed in that order in double precision.
SpeechMask regions_to_mask(const std::vector<SpeechRegion>& regions, std::int64_t n_samples,
                           int frame_rate);

// The failures float_array_to_segment and masked raise, for the functions
// that work on clips directly: an array of `shape` (one-dimensional, or
// channels-first) that does not fit a clip of `channels` channels, and a mask
// whose length is not the frame count.
void check_fits_clip(const std::vector<std::size_t>& shape, std::size_t channels);
void check_mask_length(const SpeechMask& mask, std::size_t frames);

// The frames whose mask flag is set, in order, of a one-dimensional or
// channels-first array. Throws std::runtime_error when the mask's length is
// not the array's frame count.
SampleArray masked(const SampleArray& data, const SpeechMask& mask);

// 20 log10(sqrt(mean of squares + 1e-12) + 1e-12) over all values; floor_db
// for an empty array.
double measure_rms_db(const SampleArray& samples, double floor_db = -60.0);

// Frames handed to the loudness meter per call by every measurement.
inline constexpr std::size_t kLoudnessBlock = 8192;

// Integrated loudness in LUFS of a one-dimensional or channels-first array.
// Fewer frames than trunc(0.4 x rate), or a meter that rejects the input,
// give -infinity.
double measure_array_loudness(const SampleArray& samples, int frame_rate, int channels);

// Integrated loudness of clips of one format played one after another;
// -infinity for an empty list, under 400 ms in all, or a rejected input.
// Throws std::runtime_error for clips of different formats.
double measure_loudness(const std::vector<audio::AudioClip>& speech_chunks);

}  // namespace talvern
