// WAV export: the clip's samples as PCM at its own rate, width and channel count.
//
// Mono and stereo clips of 8 or 16 bits get the classic PCM header; wider or
// multi-channel clips get the WAVE_FORMAT_EXTENSIBLE header that the format's
// definition asks for. 8-bit samples are stored unsigned, as WAV defines them.
#include "audio/audio_clip.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace audio {

namespace {

void put16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

void AudioClip::export_wav(const std::string& path) const {
    const std::uint64_t data_bytes = data_.size();
    const bool odd = data_bytes % 2 != 0;  // RIFF chunks are padded to an even length
    const bool extensible = channels_ > 2 || sample_width_ > 2;
    const std::uint32_t fmt_bytes = extensible ? 40 : 16;
    const std::uint64_t riff_bytes = 4 + (8 + fmt_bytes) + (8 + data_bytes + (odd ? 1 : 0));
    if (riff_bytes > 0xFFFFFFFFull)
        throw std::runtime_error("Cannot write '" + path +
                                 "': the audio is too long for a WAV file (over 4 GB).");

    const std::uint16_t bits = static_cast<std::uint16_t>(8 * sample_width_);
    const std::uint16_t block_align = static_cast<std::uint16_t>(sample_width_ * channels_);
    std::string header;
    header += "RIFF";
    put32(header, static_cast<std::uint32_t>(riff_bytes));
    header += "WAVEfmt ";
    put32(header, fmt_bytes);
    put16(header, extensible ? 0xFFFE : 0x0001);
    put16(header, static_cast<std::uint16_t>(channels_));
    put32(header, static_cast<std::uint32_t>(frame_rate_));
    put32(header, static_cast<std::uint32_t>(frame_rate_) * block_align);
    put16(header, block_align);
    put16(header, bits);
    if (extensible) {
        put16(header, 22);    // size of the extension
        put16(header, bits);  // valid bits per sample
        put32(header, channels_ == 1 ? 0x4u : channels_ == 2 ? 0x3u : 0u);  // speaker mask
        // KSDATAFORMAT_SUBTYPE_PCM: 00000001-0000-0010-8000-00aa00389b71
        static const unsigned char pcm_guid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                   0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        header.append(reinterpret_cast<const char*>(pcm_guid), sizeof pcm_guid);
    }
    header += "data";
    put32(header, static_cast<std::uint32_t>(data_bytes));

    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file)
        throw std::runtime_error("Cannot write '" + path + "': " + std::strerror(errno) + ".");
    auto write = [&](const void* p, std::size_t n) {
        if (n && std::fwrite(p, 1, n, file.get()) != n)
            throw std::runtime_error("Cannot write '" + path + "': " + std::strerror(errno) + ".");
    };
    write(header.data(), header.size());
    if (sample_width_ == 1) {
        // Signed to unsigned a block at a time, without a copy of the whole clip.
        unsigned char block[1 << 16];
        for (std::size_t at = 0; at < data_.size(); at += sizeof block) {
            const std::size_t n = std::min(sizeof block, data_.size() - at);
            for (std::size_t i = 0; i < n; ++i) block[i] = data_[at + i] ^ 0x80;
            write(block, n);
        }
    } else {
        write(data_.data(), data_.size());
    }
    if (odd) write("\0", 1);
    std::FILE* f = file.release();
    if (std::fclose(f) != 0)
        throw std::runtime_error("Cannot write '" + path + "': " + std::strerror(errno) + ".");
}

}  // namespace audio
