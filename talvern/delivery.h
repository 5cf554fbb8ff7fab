// Delivery forms of a finished result: a 320 kb/s MP3, or the source video's
// picture with the result as its only sound track. The FFmpeg command lines
// live here once, for the HTTP endpoints and the command line alike.
#pragma once

#include <string>
#include <vector>

namespace talvern {

// ffmpeg -y -i INPUT -codec:a libmp3lame -b:a 320k OUTPUT
// No stream is selected, so FFmpeg's default choice applies.
std::vector<std::string> mp3_command(const std::string& input_path, const std::string& output_path);

// ffmpeg -y -i VIDEO -i AUDIO -map 0:v:0 -map 1:a:0 -c:v copy -c:a aac -b:a 320k -shortest OUTPUT
// The first picture stream is copied, the first sound stream of AUDIO becomes
// AAC; every other stream is left out and the output ends with the shorter one.
std::vector<std::string> mux_command(const std::string& video_path, const std::string& audio_path,
                                     const std::string& output_path);

// Run the commands above; a non-zero exit status throws std::runtime_error.
void encode_mp3(const std::string& input_path, const std::string& output_path);
void mux_video(const std::string& video_path, const std::string& audio_path,
               const std::string& output_path);

}  // namespace talvern
