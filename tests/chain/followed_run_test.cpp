// FFmpeg's WAV output read while FFmpeg writes it: every frame handed on in
// order, and the clip identical to decoding the finished file.
#include "talvern/followed_run.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/harness.h"

using audio::AudioClip;

namespace {

struct Seen {
    std::string bytes;
    std::int64_t next_frame = 0;
    bool in_order = true;
};

talvern::FramesCallback collect(Seen& seen) {
    return [&seen](const std::uint8_t* samples, std::int64_t first, std::int64_t count, int channels) {
        if (first != seen.next_frame) seen.in_order = false;
        seen.next_frame = first + count;
        seen.bytes.append(reinterpret_cast<const char*>(samples), static_cast<std::size_t>(count * channels * 2));
    };
}

}  // namespace

TEST(FollowedRun, FfmpegOutputIsFollowedToTheLastFrame) {
    harness::ScratchDir dir;
    harness::ffmpeg({"-f", "lavfi", "-i", "anoisesrc=d=3:r=44100:a=0.3", "-ac", "2", "-c:a", "pcm_s16le",
                     dir.file("in.wav")});
    for (const std::string layout : {"mono", "stereo", "5.1"}) {
        SCOPED_TRACE(layout);
        const std::string out = dir.file("out_" + layout + ".wav");
        // An older file of the same name is not taken for the new output.
        harness::write_bytes(out, std::string(300000, 'x'));
        Seen seen;
        const talvern::FollowedOutput got = talvern::run_and_follow_wav(
            {"ffmpeg", "-y", "-i", dir.file("in.wav"), "-af", "highpass=f=80,aformat=channel_layouts=" + layout,
             out},
            out, 3 * 44100, collect(seen));
        EXPECT_TRUE(got.followed);
        EXPECT_TRUE(seen.in_order);
        const AudioClip decoded = AudioClip::decode(out);
        EXPECT_EQ(got.clip.raw(), decoded.raw());
        EXPECT_EQ(got.clip.channels(), decoded.channels());
        EXPECT_EQ(got.clip.frame_rate(), 44100);
        EXPECT_EQ(seen.bytes, std::string(decoded.raw().begin(), decoded.raw().end()));
    }
}

TEST(FollowedRun, OutputThatCannotBeFollowedIsDecodedWhenFinished) {
    harness::ScratchDir dir;
    const std::string out = dir.file("wide.wav");
    Seen seen;
    const talvern::FollowedOutput got = talvern::run_and_follow_wav(
        {"ffmpeg", "-y", "-f", "lavfi", "-i", "sine=d=1:r=48000", "-c:a", "pcm_s24le", out}, out, 0,
        collect(seen));
    EXPECT_FALSE(got.followed);
    EXPECT_EQ(got.clip.raw(), AudioClip::decode(out).raw());
    EXPECT_EQ(got.clip.sample_width(), 4);
}

TEST(FollowedRun, AFailingConsumerFallsBackToTheDecodedFile) {
    harness::ScratchDir dir;
    const std::string out = dir.file("out.wav");
    const talvern::FollowedOutput got = talvern::run_and_follow_wav(
        {"ffmpeg", "-y", "-f", "lavfi", "-i", "sine=d=2:r=48000", out}, out, 0,
        [](const std::uint8_t*, std::int64_t, std::int64_t, int) { throw std::runtime_error("no"); });
    EXPECT_FALSE(got.followed);
    EXPECT_EQ(got.clip.raw(), AudioClip::decode(out).raw());
}

TEST(FollowedRun, AFailedRunThrowsAfterTheReaderStops) {
    harness::ScratchDir dir;
    const std::string out = dir.file("out.wav");
    Seen seen;
    EXPECT_THROW(talvern::run_and_follow_wav({"ffmpeg", "-y", "-i", dir.file("missing.wav"), out}, out, 0,
                                             collect(seen)),
                 std::runtime_error);
}
