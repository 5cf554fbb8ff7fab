// WAV export read back through the decoder, and the bytes of the header.
#include "audio/audio_clip.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/audio/test_signals.h"
#include "tests/support/harness.h"

using audio::AudioClip;

namespace {

// Reads four little-endian bytes; the top byte is widened to uint32 before the shift by 24, so the
// result never passes through a negative int.
std::uint32_t u32_at(const std::string& b, std::size_t at) {
    return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8 |
           static_cast<std::uint8_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}
std::uint16_t u16_at(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8);
}

}  // namespace

TEST(WavWriter, RoundTripsEveryWidthAndChannelCount) {
    harness::ScratchDir dir;
    struct Case {
        int rate, width, channels;
    };
    // Widths 1, 2 and 4 with one to six channels; each clip is exported, decoded and compared byte
    // for byte with what was written.
    for (const Case c : {Case{8000, 1, 1}, Case{22050, 1, 2}, Case{44100, 2, 1}, Case{48000, 2, 2},
                         Case{48000, 4, 2}, Case{96000, 4, 1}, Case{16000, 2, 3}, Case{48000, 4, 6}}) {
        // Every clip includes both extremes of its width.
        AudioClip clip = test_signals::sine_clip(997, 0, 0.25, c.rate, c.channels, c.width);
        const std::int32_t lo = c.width == 1 ? -128 : c.width == 2 ? -32768 : INT32_MIN;
        const std::int32_t hi = c.width == 1 ? 127 : c.width == 2 ? 32767 : INT32_MAX;
        // Two extra frames: the first with every channel at lo, the second with every channel at
        // hi.
        std::vector<std::int32_t> extremes(2 * c.channels, lo);
        for (int i = 0; i < c.channels; ++i) extremes[c.channels + i] = hi;
        clip = clip.concat(test_signals::clip_of(extremes, c.rate, c.width, c.channels));

        const std::string path = dir.file("out.wav");
        clip.export_wav(path);
        const AudioClip back = AudioClip::decode(path);
        const std::string where = std::to_string(c.rate) + " Hz, width " + std::to_string(c.width) +
                                  ", " + std::to_string(c.channels) + " channels";
        EXPECT_EQ(back.frame_rate(), c.rate) << where;
        EXPECT_EQ(back.sample_width(), c.width) << where;
        EXPECT_EQ(back.channels(), c.channels) << where;
        // Exact raw equality also checks that 8-bit data comes back in the signed form it was
        // given, though the file stores it unsigned.
        EXPECT_TRUE(back.raw() == clip.raw()) << where;
    }
}

TEST(WavWriter, WritesEightBitsUnsignedAndPadsAnOddChunk) {
    harness::ScratchDir dir;
    const AudioClip clip = test_signals::clip_of({-128, 0, 127}, 8000, 1, 1);
    clip.export_wav(dir.file("u8.wav"));
    const std::string bytes = harness::read_bytes(dir.file("u8.wav"));
    // 44 bytes of header, three data bytes and one pad byte that brings the chunk to an even
    // length.
    ASSERT_EQ(bytes.size(), 44u + 4u);  // three samples and a pad byte
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // The RIFF size counts everything after its own 8-byte prefix, pad included, while the data
    // size at 40 leaves the pad out.
    EXPECT_EQ(u32_at(bytes, 4), bytes.size() - 8);
    EXPECT_EQ(u16_at(bytes, 20), 1);   // plain PCM
    EXPECT_EQ(u16_at(bytes, 34), 8);   // bits per sample
    EXPECT_EQ(u32_at(bytes, 40), 3u);  // data chunk size without the pad
    // Unsigned 8-bit storage offsets each sample by 128: -128, 0 and 127 become 0x00, 0x80 and
    // 0xFF.
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[44]), 0x00);
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[45]), 0x80);
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[46]), 0xFF);
    // Decoding undoes the offset and returns the original signed samples.
    EXPECT_EQ(AudioClip::decode(dir.file("u8.wav")).samples(), clip.samples());
}

TEST(WavWriter, DescribesWideSamplesWithTheExtensibleHeader) {
    harness::ScratchDir dir;
    test_signals::clip_of({1, 2}, 48000, 4, 2).export_wav(dir.file("s32.wav"));
    const std::string bytes = harness::read_bytes(dir.file("s32.wav"));
    // 32-bit samples use the extensible format tag 0xFFFE rather than plain PCM's 1.
    EXPECT_EQ(u16_at(bytes, 20), 0xFFFE);
    EXPECT_EQ(u16_at(bytes, 22), 2);        // channels
    EXPECT_EQ(u32_at(bytes, 24), 48000u);   // rate
    // 48000 frames × 2 channels × 4 bytes = 384000.
    EXPECT_EQ(u32_at(bytes, 28), 384000u);  // bytes per second
    EXPECT_EQ(u16_at(bytes, 34), 32);       // bits per sample
    EXPECT_EQ(u16_at(bytes, 38), 32);       // valid bits
}

TEST(WavWriter, ReportsAPathThatCannotBeWritten) {
    try {
        test_signals::clip_of({1}, 8000, 2, 1).export_wav("/nonexistent-dir/x.wav");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // The error text must name the path that failed.
        EXPECT_NE(std::string(e.what()).find("/nonexistent-dir/x.wav"), std::string::npos) << e.what();
    }
}
