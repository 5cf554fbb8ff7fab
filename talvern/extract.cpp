// Audio extraction: one FFmpeg run that writes a 48 kHz, 24-bit PCM WAV of a
// file's sound track. FFmpeg picks the stream and keeps the channel layout.
#include "proc/run_program.h"
#include "talvern/talvern.h"

namespace talvern {

std::string Talvern::extract_audio(const std::string& input_path, const std::string& output_path) {
    proc::run_program({"ffmpeg", "-y", "-i", input_path, "-vn", "-acodec", "pcm_s24le", "-ar", "48000",
                       output_path});
    return output_path;
}

}  // namespace talvern
