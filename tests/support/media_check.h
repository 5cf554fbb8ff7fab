// Looking into media files that tests get back: a WAV header reader and ffprobe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace media_check {

struct Wav {
    int format_tag = 0;  // 1 PCM, 0xFFFE extensible
    int channels = 0;
    int frame_rate = 0;
    int bits = 0;
    std::string data;    // the bytes of the "data" chunk
    std::int64_t frames() const {
        return channels && bits ? static_cast<std::int64_t>(data.size()) / (channels * bits / 8) : 0;
    }
};

// Parses a RIFF/WAVE file's "fmt " and "data" chunks; throws std::runtime_error
// when the bytes are not one.
Wav parse_wav(const std::string& bytes);

// A WAV file's bytes with a plain PCM header around `data`.
std::string make_wav(int channels, int frame_rate, int bits, const std::string& data);

// `ffprobe -v error -show_entries <entries> -of csv=p=0 <path>`, one line per
// stream or entry, trailing blanks and empty lines removed.
std::vector<std::string> probe(const std::string& path, const std::string& entries);

// The container's duration in seconds, as ffprobe reports it.
double probe_duration(const std::string& path);

}  // namespace media_check
