// Following a WAV file while it is written: exactly the finished file's
// samples, or a clear refusal that sends the caller to a normal decode.
#include "audio/growing_wav.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/audio/test_signals.h"
#include "tests/support/harness.h"

using audio::AudioClip;
using audio::GrowingWav;

namespace {

// Appends `v` as four little-endian bytes.
void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Appends `v` as two little-endian bytes.
void put16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}

// Writes a WAV the way FFmpeg does: placeholder sizes, an INFO list, the
// samples in pieces (the reader polls between them), then the real sizes.
class FfmpegLikeWriter {
public:
    // Builds the header in memory. The RIFF and data sizes start as 0xFFFFFFFF. The fmt chunk is
    // 16 bytes of PCM (format 1): at 8000 Hz stereo 16-bit the byte rate is 32000 and the block is
    // 4 bytes. Then comes a 26-byte LIST chunk (4 + 4 + 4 + 14). The whole header is 78 bytes, and
    // the data size sits at offset 74.
    FfmpegLikeWriter(const std::string& path, int channels, int rate, int bits = 16) : path_(path) {
        std::string h = "RIFF";
        put32(h, 0xFFFFFFFFu);
        h += "WAVEfmt ";
        put32(h, 16);
        put16(h, 1);
        put16(h, static_cast<std::uint16_t>(channels));
        put32(h, static_cast<std::uint32_t>(rate));
        put32(h, static_cast<std::uint32_t>(rate * channels * bits / 8));
        put16(h, static_cast<std::uint16_t>(channels * bits / 8));
        put16(h, static_cast<std::uint16_t>(bits));
        h += "LIST";
        put32(h, 26);
        h += "INFOISFT";
        put32(h, 14);
        h += std::string("Lavf59.27.100\0", 14);
        h += "data";
        data_size_at_ = h.size();
        put32(h, 0xFFFFFFFFu);
        header_ = h;
        // Opening with "wb" creates the file empty, so a reader sees zero bytes until the first
        // append.
        f_ = std::fopen(path.c_str(), "wb");
    }
    ~FfmpegLikeWriter() {
        if (f_) std::fclose(f_);
    }
    // Appends raw bytes (the header goes out with the first piece, as
    // FFmpeg's buffered writes do).
    void append(const std::string& bytes) {
        // Only the first call prepends the header; `data_bytes_` counts sample bytes alone.
        std::string out = written_header_ ? bytes : header_ + bytes;
        written_header_ = true;
        std::fwrite(out.data(), 1, out.size(), f_);
        std::fflush(f_);
        data_bytes_ += bytes.size();
    }
    // The data size written here may differ from what was really appended, so a test can announce
    // a wrong size. The RIFF size always follows the real count: 78 - 8 + data bytes.
    void close(std::uint64_t announced_data_bytes) {
        std::string size;
        put32(size, static_cast<std::uint32_t>(announced_data_bytes));
        std::fseek(f_, static_cast<long>(data_size_at_), SEEK_SET);
        std::fwrite(size.data(), 1, 4, f_);
        std::string riff;
        put32(riff, static_cast<std::uint32_t>(header_.size() - 8 + data_bytes_));
        std::fseek(f_, 4, SEEK_SET);
        std::fwrite(riff.data(), 1, 4, f_);
        std::fclose(f_);
        f_ = nullptr;
    }
    std::uint64_t data_bytes() const { return data_bytes_; }

private:
    std::string path_;
    std::string header_;
    std::size_t data_size_at_ = 0;
    bool written_header_ = false;
    std::uint64_t data_bytes_ = 0;
    std::FILE* f_ = nullptr;
};

std::string bytes_of(const AudioClip& clip) {
    return std::string(clip.raw().begin(), clip.raw().end());
}

}  // namespace

TEST(GrowingWav, FollowsAFileWrittenInPiecesAndEndsWithItsSamples) {
    harness::ScratchDir dir;
    const std::string path = dir.file("out.wav");
    const std::string samples = bytes_of(test_signals::sine_clip(440, -6, 0.5, 8000, 2));

    GrowingWav wav(path, 4000);
    // Before anything is written, poll still returns true with zero frames: waiting is not a
    // failure.
    EXPECT_TRUE(wav.poll());  // nothing there yet
    EXPECT_EQ(wav.frames(), 0);
    FfmpegLikeWriter writer(path, 2, 8000);
    // Pieces that split frames and samples: only whole frames are handed on.
    std::size_t at = 0;
    // Running totals of 3, 4, 1003, 5099 and 5106 bytes. At 4 bytes per stereo 16-bit frame these
    // give 0, 1, 250, 1274 and 1276 whole frames.
    for (const std::size_t piece : {3u, 1u, 999u, 4096u, 7u}) {
        writer.append(samples.substr(at, piece));
        at += piece;
        ASSERT_TRUE(wav.poll());
        EXPECT_EQ(wav.frames(), static_cast<std::int64_t>(at / 4));
        EXPECT_EQ(wav.channels(), 2);
        EXPECT_EQ(wav.frame_rate(), 8000);
    }
    // The remainder brings the total to 0.5 s at 8000 Hz times 4 bytes, which is 16000 bytes.
    writer.append(samples.substr(at));
    writer.close(writer.data_bytes());

    // After a successful finish, the followed clip must match a fresh decode of the closed file
    // byte for byte.
    ASSERT_TRUE(wav.finish());
    const AudioClip followed = wav.take_clip();
    const AudioClip decoded = AudioClip::decode(path);
    EXPECT_EQ(followed.raw(), decoded.raw());
    EXPECT_EQ(followed.frame_rate(), decoded.frame_rate());
    EXPECT_EQ(followed.channels(), decoded.channels());
    EXPECT_EQ(followed.sample_width(), 2);
}

TEST(GrowingWav, GivesUpOnWhatItCannotFollow) {
    harness::ScratchDir dir;
    const std::string samples = bytes_of(test_signals::sine_clip(440, -6, 0.1, 8000, 1));
    {
        SCOPED_TRACE("24-bit samples");
        const std::string path = dir.file("wide.wav");
        FfmpegLikeWriter writer(path, 1, 8000, 24);
        GrowingWav wav(path);
        // Six bytes are two 24-bit mono samples. The first poll already refuses, and finish stays
        // refused.
        writer.append("abcdef");
        EXPECT_FALSE(wav.poll());
        writer.close(6);
        EXPECT_FALSE(wav.finish());
    }
    {
        SCOPED_TRACE("the finished header announces fewer samples than were read");
        const std::string path = dir.file("short.wav");
        FfmpegLikeWriter writer(path, 1, 8000);
        GrowingWav wav(path);
        writer.append(samples);
        ASSERT_TRUE(wav.poll());
        // Announcing two bytes fewer than were appended must make finish refuse.
        writer.close(samples.size() - 2);
        EXPECT_FALSE(wav.finish());
    }
    {
        SCOPED_TRACE("the sizes were never filled in");
        const std::string path = dir.file("unfinished.wav");
        FfmpegLikeWriter writer(path, 1, 8000);
        GrowingWav wav(path);
        writer.append(samples);
        ASSERT_TRUE(wav.poll());
        // The data size is left at its placeholder value.
        writer.close(0xFFFFFFFFu);
        EXPECT_FALSE(wav.finish());
    }
    {
        SCOPED_TRACE("not a WAV");
        const std::string path = dir.file("text.wav");
        harness::write_bytes(path, std::string(100, 'x'));
        GrowingWav wav(path);
        // For a file of 100 'x' bytes, poll returns false at once.
        EXPECT_FALSE(wav.poll());
        EXPECT_FALSE(wav.finish());
    }
    {
        SCOPED_TRACE("the file was replaced by another of the same name");
        const std::string path = dir.file("replaced.wav");
        FfmpegLikeWriter writer(path, 1, 8000);
        GrowingWav wav(path);
        writer.append(samples);
        ASSERT_TRUE(wav.poll());
        writer.close(samples.size());
        const std::string copy = harness::read_bytes(path);
        // The file is deleted and written again with identical bytes, so finish is expected to
        // refuse even though the content matches.
        std::remove(path.c_str());
        harness::write_bytes(path, copy);
        EXPECT_FALSE(wav.finish());
    }
}
