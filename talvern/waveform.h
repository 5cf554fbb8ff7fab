// The waveform envelope of an already decoded clip, apart from the decoding so
// that it can be checked on clips built in memory.
#pragma once

#include "audio/audio_clip.h"
#include "talvern/talvern.h"

namespace talvern {

// Mixes the clip to one channel, scales each sample to a 32-bit float
// (divided by 2^(8w-1)), cuts the samples into buckets of max(1, n / buckets)
// and gives [min, max] per whole bucket; a tail shorter than a bucket is
// dropped. The duration is the clip's. Throws std::invalid_argument when
// buckets < 1.
WaveformPeaks waveform_peaks_of(const audio::AudioClip& clip, int buckets);

}  // namespace talvern
