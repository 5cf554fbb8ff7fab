// Making ffmpeg and ffprobe findable: a program started from the desktop gets
// a minimal PATH, while the audio decoder and the separation model start both
// programs by name.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace app {

// Where FFmpeg may live, in order: for an installed build the executable's
// directory and the resource directory, then always /opt/homebrew/bin,
// /usr/local/bin and /opt/local/bin.
std::vector<std::string> ffmpeg_dir_candidates();

// The PATH that puts every candidate that is a directory (by `is_dir`) and not
// already in `path` in front of the existing entries, which keep their order.
std::string _extended_path(const std::string& path, const std::vector<std::string>& candidates,
                           const std::function<bool(const std::string&)>& is_dir);

// True when `name` is an executable regular file in some directory of `path`.
bool find_program(const std::string& name, const std::string& path);

// Rewrites PATH in the process environment with _extended_path, then prints
// the FFmpeg warning when ffmpeg or ffprobe is still not found. Never throws
// for a missing FFmpeg: start-up goes on.
void _ensure_ffmpeg_on_path(const std::vector<std::string>& candidates,
                            const std::function<bool(const std::string&)>& is_dir);
void _ensure_ffmpeg_on_path();

}  // namespace app
