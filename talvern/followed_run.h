// A program run whose WAV output is read while the program writes it.
//
// The voice chain's first FFmpeg run takes most of a call's time, and what
// comes after it (reading its output and measuring it) needs only the samples
// in order. Following the output as it grows (audio/growing_wav.h) does that
// work on another core while FFmpeg is still running. When the output cannot
// be followed, the finished file is decoded as usual and `followed` says so,
// so the caller measures the clip itself instead.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "audio/audio_clip.h"

namespace talvern {

// Called on the reading thread with each newly arrived run of whole frames:
// interleaved 16-bit samples of frames first_frame .. first_frame + count - 1.
using FramesCallback =
    std::function<void(const std::uint8_t* samples, std::int64_t first_frame, std::int64_t count, int channels)>;

struct FollowedOutput {
    audio::AudioClip clip;  // the output, as AudioClip::decode reads it
    bool followed = false;  // every frame went through on_frames, in order
};

// Removes output_path, runs argv (which writes output_path) as
// proc::run_program does, and returns the output's samples. A failed run
// throws proc::run_program's failure once the reading thread has stopped.
FollowedOutput run_and_follow_wav(const std::vector<std::string>& argv, const std::string& output_path,
                                  std::int64_t expected_frames, const FramesCallback& on_frames);

}  // namespace talvern
