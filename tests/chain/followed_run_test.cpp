// FFmpeg's WAV output read while FFmpeg writes it: the clip is identical to
// decoding the finished file, whether it could be followed or not.
#include "talvern/followed_run.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/harness.h"

using audio::AudioClip;

TEST(FollowedRun, FfmpegOutputIsReadWhileWrittenToTheLastFrame) {
    harness::ScratchDir dir;
    harness::ffmpeg({"-f", "lavfi", "-i", "anoisesrc=d=20:r=44100:a=0.3", "-ac", "2", "-c:a", "pcm_s16le",
                     dir.file("in.wav")});
    for (const std::string layout : {"mono", "stereo", "5.1"}) {
        SCOPED_TRACE(layout);
        const std::string out = dir.file("out_" + layout + ".wav");
        // An older file of the same name is not taken for the new output.
        harness::write_bytes(out, std::string(300000, 'x'));
        const talvern::FollowedOutput got = talvern::run_reading_wav(
            {"ffmpeg", "-y", "-i", dir.file("in.wav"), "-af",
             "afftdn,highpass=f=80,aformat=channel_layouts=" + layout, out},
            out, 20 * 44100);
        EXPECT_TRUE(got.followed);
        const AudioClip decoded = AudioClip::decode(out);
        EXPECT_EQ(got.clip.raw(), decoded.raw());
        EXPECT_EQ(got.clip.channels(), decoded.channels());
        EXPECT_EQ(got.clip.frame_rate(), 44100);
        EXPECT_EQ(got.clip.frame_count(), 20 * 44100);
    }
}

TEST(FollowedRun, OutputThatCannotBeFollowedIsDecodedWhenFinished) {
    harness::ScratchDir dir;
    const std::string out = dir.file("wide.wav");
    const talvern::FollowedOutput got = talvern::run_reading_wav(
        {"ffmpeg", "-y", "-f", "lavfi", "-i", "sine=d=1:r=48000", "-c:a", "pcm_s24le", out}, out, 0);
    EXPECT_FALSE(got.followed);
    EXPECT_EQ(got.clip.raw(), AudioClip::decode(out).raw());
    EXPECT_EQ(got.clip.sample_width(), 4);
}

TEST(FollowedRun, AFailedRunThrowsAfterTheReaderStops) {
    harness::ScratchDir dir;
    const std::string out = dir.file("out.wav");
    EXPECT_THROW(talvern::run_reading_wav({"ffmpeg", "-y", "-i", dir.file("missing.wav"), out}, out, 0),
                 std::runtime_error);
}
