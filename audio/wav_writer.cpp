// WAV files written from interleaved signed samples, whole clips or a block at a time.
#include "audio/wav_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "audio/audio_clip.h"

namespace audio {

namespace {

// Writes v little-endian, low byte first: 0xFFFE appends 0xFE, then 0xFF.
void put16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

WavWriter::WavWriter(const std::string& path, int frame_rate, int sample_width, int channels,
                     std::uint64_t frames)
    : path_(path), sample_width_(sample_width) {
    // Data size comes from the promised frame count: 1000 frames of 16-bit stereo give 1000 * 2 *
    // 2 = 4000 bytes.
    data_bytes_ = frames * static_cast<std::uint64_t>(sample_width) * static_cast<std::uint64_t>(channels);
    const bool odd = data_bytes_ % 2 != 0;  // RIFF chunks are padded to an even length
    // 24-bit stereo (width 3) or any audio with three or more channels takes the 40-byte
    // extensible fmt body; 8 or 16-bit mono and stereo keep the 16-byte one.
    const bool extensible = channels > 2 || sample_width > 2;
    const std::uint32_t fmt_bytes = extensible ? 40 : 16;
    // The RIFF size counts "WAVE", both chunk headers, their bodies and the pad byte: 4000 data
    // bytes with a classic header give 4 + 24 + 4008 = 4036.
    const std::uint64_t riff_bytes = 4 + (8 + fmt_bytes) + (8 + data_bytes_ + (odd ? 1 : 0));
    // Checked before fopen, so an oversized request leaves no file behind.
    if (riff_bytes > 0xFFFFFFFFull) fail("the audio is too long for a WAV file (over 4 GB).");

    const std::uint16_t bits = static_cast<std::uint16_t>(8 * sample_width);
    const std::uint16_t block_align = static_cast<std::uint16_t>(sample_width * channels);
    std::string header;
    header += "RIFF";
    put32(header, static_cast<std::uint32_t>(riff_bytes));
    header += "WAVEfmt ";
    put32(header, fmt_bytes);
    put16(header, extensible ? 0xFFFE : 0x0001);
    put16(header, static_cast<std::uint16_t>(channels));
    put32(header, static_cast<std::uint32_t>(frame_rate));
    // Byte rate is frames per second times bytes per frame, e.g. 48000 * 4 = 192000 for 16-bit
    // stereo.
    put32(header, static_cast<std::uint32_t>(frame_rate) * block_align);
    put16(header, block_align);
    put16(header, bits);
    if (extensible) {
        put16(header, 22);    // size of the extension
        put16(header, bits);  // valid bits per sample
        // Front centre for mono, front left and right for stereo; 0 leaves wider layouts without
        // speaker positions.
        put32(header, channels == 1 ? 0x4u : channels == 2 ? 0x3u : 0u);  // speaker mask
        // KSDATAFORMAT_SUBTYPE_PCM: 00000001-0000-0010-8000-00aa00389b71
        static const unsigned char pcm_guid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                   0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        header.append(reinterpret_cast<const char*>(pcm_guid), sizeof pcm_guid);
    }
    header += "data";
    put32(header, static_cast<std::uint32_t>(data_bytes_));

    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) fail(std::string(std::strerror(errno)) + ".");
    put(header.data(), header.size());
}

WavWriter::~WavWriter() {
    if (file_) std::fclose(file_);
}

void WavWriter::write(const std::uint8_t* samples, std::size_t bytes) {
    // Checked before anything is counted or written, so a rejected block leaves the file and
    // written_ as they were.
    if (written_ + bytes > data_bytes_) fail("more samples than the header announces.");
    written_ += bytes;
    // Samples wider than one byte are already in WAV's signed little-endian layout and go out
    // unchanged.
    if (sample_width_ != 1) {
        put(samples, bytes);
        return;
    }
    // Signed to unsigned a block at a time.
    unsigned char block[1 << 16];
    for (std::size_t at = 0; at < bytes; at += sizeof block) {
        const std::size_t n = std::min(sizeof block, bytes - at);
        // Flipping the top bit maps signed to offset-binary: -128 becomes 0, 0 becomes 128, 127
        // becomes 255.
        for (std::size_t i = 0; i < n; ++i) block[i] = samples[at + i] ^ 0x80;
        put(block, n);
    }
}

void WavWriter::finish() {
    if (written_ != data_bytes_) fail("fewer samples than the header announces.");
    // The pad byte that riff_bytes already counted for an odd data length.
    if (data_bytes_ % 2 != 0) put("\0", 1);
    std::FILE* f = file_;
    // Cleared before fclose so the destructor cannot close the stream a second time, even when
    // fail() throws.
    file_ = nullptr;
    if (std::fclose(f) != 0) fail(std::string(std::strerror(errno)) + ".");
}

void WavWriter::put(const void* p, std::size_t n) {
    if (n && std::fwrite(p, 1, n, file_) != n) fail(std::string(std::strerror(errno)) + ".");
}

void WavWriter::fail(const std::string& why) const {
    throw std::runtime_error("Cannot write '" + path_ + "': " + why);
}

void AudioClip::export_wav(const std::string& path) const {
    // The header announces data_.size() only if it equals frames * width * channels; otherwise
    // write() or finish() throws.
    WavWriter out(path, frame_rate_, sample_width_, channels_,
                  static_cast<std::uint64_t>(frame_count()));
    out.write(data_.data(), data_.size());
    out.finish();
}

}  // namespace audio
