// WavWriter: a PCM WAV file written a block at a time.
//
// The header is written first, from the frame count the caller promises, so
// samples can be produced and written in pieces without holding the whole
// signal. Samples are given as the clip layer holds them: signed little-endian
// integers of 1, 2 or 4 bytes, interleaved; 8-bit samples are stored unsigned,
// as WAV defines them. Mono and stereo at 8 or 16 bits get the classic PCM
// header; wider or multi-channel audio the WAVE_FORMAT_EXTENSIBLE one.
// Failures throw std::runtime_error naming the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace audio {

class WavWriter {
public:
    // Creates (or truncates) `path` and writes the header for `frames` frames.
    WavWriter(const std::string& path, int frame_rate, int sample_width, int channels,
              std::uint64_t frames);
    ~WavWriter();  // closes an unfinished file without reporting; see finish()
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Appends whole samples; the total must not exceed the promised size.
    void write(const std::uint8_t* samples, std::size_t bytes);
    // Checks that exactly the promised samples arrived, pads and closes.
    void finish();

private:
    void put(const void* p, std::size_t n);
    [[noreturn]] void fail(const std::string& why) const;

    std::string path_;
    std::FILE* file_ = nullptr;
    int sample_width_;
    std::uint64_t data_bytes_;
    std::uint64_t written_ = 0;
};

}  // namespace audio
