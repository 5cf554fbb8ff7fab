// A program run whose WAV output is read while the program writes it.
//
// The voice chain's first FFmpeg run takes most of a call's time, and its
// output has to be read back afterwards. Following the output as it grows
// (audio/growing_wav.h) reads it while FFmpeg is still running, so the samples
// are in memory when the run ends. Measuring them during the run as well was
// tried and dropped: on machines whose cores share their arithmetic units it
// slowed FFmpeg by more than the measurement costs afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/audio_clip.h"

namespace talvern {

struct FollowedOutput {
    audio::AudioClip clip;  // the output, exactly as AudioClip::decode reads it
    bool followed = false;  // read while written; false: decoded after the run
};

// Removes output_path, runs argv (which writes output_path) as
// proc::run_program does and returns the output's samples. When the output
// cannot be followed (not 16-bit PCM WAV, or not written front to back), the
// finished file is decoded instead. A failed run throws proc::run_program's
// failure once the reading thread has stopped.
FollowedOutput run_reading_wav(const std::vector<std::string>& argv, const std::string& output_path,
                               std::int64_t expected_frames);

}  // namespace talvern
