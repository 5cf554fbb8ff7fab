/*
 * Builds the FFmpeg argument vectors for the two deliveries and runs them through
 * proc::run_program. The builders are separate from the runners, so the exact command can be had
 * without starting a run.
 */
#include "talvern/delivery.h"

#include "proc/run_program.h"

namespace talvern {

// -y lets FFmpeg overwrite an existing output_path without prompting, so delivering twice to the
// same path does not stall.
std::vector<std::string> mp3_command(const std::string& input_path, const std::string& output_path) {
    return {"ffmpeg", "-y", "-i", input_path, "-codec:a", "libmp3lame", "-b:a", "320k", output_path};
}

std::vector<std::string> mux_command(const std::string& video_path, const std::string& audio_path,
                                     const std::string& output_path) {
    return {"ffmpeg", "-y",   "-i",  video_path, "-i",   audio_path, "-map",      "0:v:0",
            "-map",   "1:a:0", "-c:v", "copy",     "-c:a", "aac",      "-b:a",      "320k",
            "-shortest", output_path};
}

void encode_mp3(const std::string& input_path, const std::string& output_path) {
    proc::run_program(mp3_command(input_path, output_path));
}

void mux_video(const std::string& video_path, const std::string& audio_path,
               const std::string& output_path) {
    proc::run_program(mux_command(video_path, audio_path, output_path));
}

}  // namespace talvern
