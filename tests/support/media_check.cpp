/*
 * Reads and writes WAV bytes, and wraps ffprobe. parse_wav walks the RIFF chunks that follow the
 * 12-byte header, reads little-endian fields with le, keeps the format fields from "fmt ", and
 * keeps the bytes of "data". make_wav writes a 44-byte PCM header with put in front of the data.
 * probe runs ffprobe and returns its trimmed, non-empty lines, and probe_duration parses the first
 * of them.
 */
#include "tests/support/media_check.h"

#include <sstream>
#include <stdexcept>

#include "proc/run_program.h"

namespace media_check {

namespace {

// An unsigned little-endian value of n bytes starting at `at`, built from the last byte down.
// Bytes 0x10 0x27 with n 2 give 0x2710 = 10000. b.at throws std::out_of_range past the end.
std::uint32_t le(const std::string& b, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b.at(at + static_cast<std::size_t>(i)));
    return v;
}

// Appends the low n bytes of v, least significant byte first.
void put(std::string& out, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

Wav parse_wav(const std::string& b) {
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0)
        throw std::runtime_error("not a RIFF/WAVE file");
    Wav w;
    bool fmt = false, data = false;
    // The loop needs a whole 8-byte chunk header. Unknown chunks are skipped; a repeated chunk
    // replaces what was read before.
    for (std::size_t at = 12; at + 8 <= b.size();) {
        const std::string id = b.substr(at, 4);
        const std::size_t size = le(b, at + 4, 4);
        if (id == "fmt ") {
            w.format_tag = static_cast<int>(le(b, at + 8, 2));
            w.channels = static_cast<int>(le(b, at + 10, 2));
            w.frame_rate = static_cast<int>(le(b, at + 12, 4));
            w.bits = static_cast<int>(le(b, at + 22, 2));
            fmt = true;
        } else if (id == "data") {
            // A data chunk that claims more bytes than the file holds is cut to what is there.
            w.data = b.substr(at + 8, std::min(size, b.size() - at - 8));
            data = true;
        }
        // Odd-sized chunks are followed by a pad byte: a size of 3 advances at by 8 + 3 + 1 = 12.
        at += 8 + size + (size & 1);
    }
    if (!fmt || !data) throw std::runtime_error("WAV file without fmt or data chunk");
    return w;
}

std::string make_wav(int channels, int frame_rate, int bits, const std::string& data) {
    std::string out = "RIFF";
    // 36 counts "WAVE", the 24-byte fmt chunk and the 8-byte data header, which is the file size
    // minus the 8 bytes of "RIFF" and this field.
    put(out, static_cast<std::uint32_t>(36 + data.size()), 4);
    out += "WAVEfmt ";
    put(out, 16, 4);
    put(out, 1, 2);
    put(out, static_cast<std::uint32_t>(channels), 2);
    put(out, static_cast<std::uint32_t>(frame_rate), 4);
    // Bytes per second: 2 channels at 48000 frames/s and 16 bits give 192000. The next field is
    // bytes per frame, 4 in that case.
    put(out, static_cast<std::uint32_t>(frame_rate * channels * bits / 8), 4);
    put(out, static_cast<std::uint32_t>(channels * bits / 8), 2);
    put(out, static_cast<std::uint32_t>(bits), 2);
    out += "data";
    put(out, static_cast<std::uint32_t>(data.size()), 4);
    return out + data;
}

std::vector<std::string> probe(const std::string& path, const std::string& entries) {
    const auto out =
        proc::run_program({"ffprobe", "-v", "error", "-show_entries", entries, "-of", "csv=p=0", path});
    std::vector<std::string> lines;
    std::istringstream in(out.out);
    for (std::string line; std::getline(in, line);) {
        // Removes the trailing spaces, carriage returns and commas that csv output can leave.
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == ','))
            line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

double probe_duration(const std::string& path) {
    const auto lines = probe(path, "format=duration");
    if (lines.empty()) throw std::runtime_error("ffprobe reported no duration for " + path);
    // Only the first line is used. stod throws when it holds no number.
    return std::stod(lines.front());
}

}  // namespace media_check
