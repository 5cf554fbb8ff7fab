// Decoding by content: every format is stored under a ".wav" name, the way the
// service stores uploads, and must decode as what it really is.
#include "audio/audio_clip.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/audio/test_signals.h"
#include "tests/support/harness.h"

using audio::AudioClip;

namespace {

// Everything written to the process's standard error while fn runs.
std::string stderr_of(const std::function<void()>& fn) {
    // Sends file descriptor 2 to a scratch file while `fn` runs. This catches text written
    // straight to the descriptor by a library, not only text sent through C++ streams.
    harness::ScratchDir dir;
    const std::string path = dir.file("stderr.txt");
    // Flushes first so earlier buffered stderr text goes to the real stream, not into the capture.
    std::fflush(stderr);
    const int saved = dup(2);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    fn();
    // Flushes again so text that `fn` left in the stdio buffer lands in the file before descriptor
    // 2 is restored.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return harness::read_bytes(path);
}

// A 16-bit stereo source with both extremes and distinct channels, 1 s at 44.1 kHz.
AudioClip source_clip() {
    AudioClip clip = test_signals::sine_clip(440, -1, 1.0, 44100, 2, 2);
    // Two frames holding both extremes, with the channels opposite each other. A lossless decode
    // must keep the full range and the channel order.
    return clip.concat(test_signals::clip_of({-32768, 32767, 32767, -32768}, 44100, 2, 2));
}

// Applies `f` to every sample of the source, giving the samples expected after a change of width.
std::vector<std::int32_t> transformed(const AudioClip& clip, const std::function<std::int32_t(std::int32_t)>& f) {
    std::vector<std::int32_t> out = clip.samples();
    for (auto& s : out) s = f(s);
    return out;
}

class Decode : public ::testing::Test {
protected:
    // The source is written once for the whole suite and every `make` converts from it. All paths
    // handed out become invalid once `TearDownTestSuite` deletes the directory.
    static void SetUpTestSuite() {
        dir_ = new harness::ScratchDir;
        source_clip().export_wav(dir_->file("source.wav"));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // The source converted by the ffmpeg program, stored as <name>.wav.
    static std::string make(const std::string& name, std::vector<std::string> args) {
        // Every output is named ".wav" whatever its real format.
        const std::string path = dir_->file(name + ".wav");
        // `args` come after the source input, so they apply to the output. The exception is a
        // further `-i` inside them: that adds input 1, which the video case maps as `1:v`.
        std::vector<std::string> full = {"-i", dir_->file("source.wav")};
        full.insert(full.end(), args.begin(), args.end());
        full.push_back(path);
        harness::ffmpeg(full);
        return path;
    }
    static harness::ScratchDir* dir_;
};
harness::ScratchDir* Decode::dir_ = nullptr;

}  // namespace

TEST_F(Decode, LosslessFormatsGiveTheSourceSamplesAtTheirWidth) {
    const AudioClip src = source_clip();
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int width;
        std::function<std::int32_t(std::int32_t)> expected;  // from a 16-bit source sample
    };
    // Expected samples from a 16-bit source sample `s`. Eight-bit output keeps the top byte
    // (-32768 becomes -128). The 24-bit, 32-bit and float outputs all decode to width 4 as `s`
    // times 65536, which puts the 16 bits at the top of 32.
    const std::vector<Case> cases = {
        {"pcm_u8", {"-c:a", "pcm_u8"}, 1, [](std::int32_t s) { return s >> 8; }},
        {"pcm_s16", {"-c:a", "pcm_s16le"}, 2, [](std::int32_t s) { return s; }},
        {"pcm_s24", {"-c:a", "pcm_s24le"}, 4, [](std::int32_t s) { return s * 65536; }},
        {"pcm_s32", {"-c:a", "pcm_s32le"}, 4, [](std::int32_t s) { return s * 65536; }},
        {"pcm_f32", {"-c:a", "pcm_f32le"}, 4, [](std::int32_t s) { return s * 65536; }},
        {"pcm_f64", {"-c:a", "pcm_f64le"}, 4, [](std::int32_t s) { return s * 65536; }},
        {"flac16", {"-c:a", "flac", "-f", "flac"}, 2, [](std::int32_t s) { return s; }},
        {"flac24", {"-c:a", "flac", "-sample_fmt", "s32", "-f", "flac"}, 4,
         [](std::int32_t s) { return s * 65536; }},
    };
    for (const auto& c : cases) {
        const AudioClip clip = AudioClip::decode(make(c.name, c.args));
        EXPECT_EQ(clip.sample_width(), c.width) << c.name;
        EXPECT_EQ(clip.frame_rate(), 44100) << c.name;
        EXPECT_EQ(clip.channels(), 2) << c.name;
        EXPECT_EQ(clip.frame_count(), src.frame_count()) << c.name;
        // `EXPECT_TRUE` on `==` keeps a failure from printing tens of thousands of samples.
        EXPECT_TRUE(clip.samples() == transformed(src, c.expected)) << c.name;
    }
}

TEST_F(Decode, CompressedFormatsAndVideoSoundTracks) {
    const AudioClip src = source_clip();
    struct Case {
        std::string name;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"mp3", {"-c:a", "libmp3lame", "-b:a", "192k", "-f", "mp3"}},
        {"aac_mp4", {"-c:a", "aac", "-b:a", "192k", "-f", "mp4"}},
        {"video_mp4", {"-f", "lavfi", "-i", "testsrc=d=1:s=64x48:r=10", "-map", "1:v", "-map", "0:a",
                       "-c:v", "mpeg4", "-c:a", "aac", "-f", "mp4"}},
        {"opus_ogg", {"-c:a", "libopus", "-ar", "48000", "-f", "ogg"}},
    };
    for (const auto& c : cases) {
        const std::string path = make(c.name, c.args);
        std::string noise;
        AudioClip clip;
        // Lossy formats do not give back the source samples, so only the format, length, level and
        // silence on stderr are checked.
        noise = stderr_of([&] { clip = AudioClip::decode(path); });
        EXPECT_EQ(clip.sample_width(), 4) << c.name;  // float decoders come out 4 bytes wide
        EXPECT_EQ(clip.channels(), 2) << c.name;
        // Only the Opus output is set to 48000 Hz with `-ar`; the rest keep the source rate.
        EXPECT_EQ(clip.frame_rate(), c.name == "opus_ogg" ? 48000 : 44100) << c.name;
        EXPECT_NEAR(static_cast<double>(clip.duration_ms()), 1000.0, 30.0) << c.name;
        // The tone survives: its level lies close to the source's.
        EXPECT_NEAR(clip.slice_ms(100, 900).peak_dbfs(), -1.0, 1.0) << c.name;
        EXPECT_EQ(noise, "") << c.name;
    }
}

TEST_F(Decode, DamagedFramesAreSkippedQuietly) {
    // FFmpeg's MP3 decoder logs errors for these frames; none may reach the console.
    const std::string path = make("damaged_mp3", {"-c:a", "libmp3lame", "-b:a", "192k", "-f", "mp3"});
    // At 192 kbit/s, one second is about 24000 bytes, so bytes 6000 to 6599 lie within the audio.
    // The fixed seed makes the damage the same on every run.
    std::string bytes = harness::read_bytes(path);
    std::mt19937 rng(1);
    for (std::size_t i = 6000; i < 6600; ++i) bytes[i] = static_cast<char>(rng());
    harness::write_bytes(path, bytes);
    AudioClip clip;
    const std::string noise = stderr_of([&] { clip = AudioClip::decode(path); });
    EXPECT_EQ(noise, "");
    // What survives is what the ffmpeg program itself decodes from the file.
    const std::string ref = dir_->file("damaged_ref.wav");
    // Converting to 32-bit float produces width-4 samples, the same as `decode` gives for MP3, so
    // the raw bytes can be compared exactly.
    harness::ffmpeg({"-i", path, "-c:a", "pcm_f32le", ref});
    const AudioClip expected = AudioClip::decode(ref);
    EXPECT_GT(clip.frame_count(), 0);
    EXPECT_EQ(clip.frame_count(), expected.frame_count());
    EXPECT_TRUE(clip.raw() == expected.raw());
}

TEST_F(Decode, WhatCannotBeDecodedFailsWithAReason) {
    // Failing inputs, each with the reason its message must carry. They are a video with no sound,
    // 200000 random bytes, a line of text, an empty file, a path that does not exist, and the
    // scratch directory itself.
    const std::string no_audio = dir_->file("no_audio.wav");
    harness::ffmpeg({"-f", "lavfi", "-i", "testsrc=d=1:s=64x48:r=10", "-c:v", "mpeg4", "-f", "mp4", no_audio});
    const std::string garbage = dir_->file("garbage.wav");
    std::mt19937 rng(1234);
    std::string bytes(200000, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    harness::write_bytes(garbage, bytes);
    const std::string text = dir_->file("text.wav");
    harness::write_bytes(text, "This is a note about the recording, not the recording itself.\n");
    const std::string empty = dir_->file("empty.wav");
    harness::write_bytes(empty, "");

    struct Case {
        std::string path;
        std::string reason;
    };
    for (const Case& c : {Case{no_audio, "has no audio stream"}, Case{garbage, "not an audio or video file"},
                          Case{text, "not an audio or video file"}, Case{empty, "is empty"},
                          Case{dir_->file("missing.wav"), "does not exist"},
                          Case{dir_->path, "is a directory"}}) {
        std::string message;
        // The exception is caught inside the captured function, so descriptor 2 is always restored
        // before the checks.
        const std::string noise = stderr_of([&] {
            try {
                AudioClip::decode(c.path);
            } catch (const std::runtime_error& e) {
                message = e.what();
            }
        });
        EXPECT_NE(message.find(c.reason), std::string::npos) << c.path << ": " << message;
        // The message must also name the path in single quotes.
        EXPECT_NE(message.find("'" + c.path + "'"), std::string::npos) << message;
        EXPECT_EQ(noise, "") << c.path;
    }
}

TEST_F(Decode, AWavWithoutSampleFramesIsAnEmptyClipInItsOwnFormat) {
    // One written with a zero-length data chunk, and one whose data was cut off after the header.
    const std::string zero_frames = dir_->file("zero_frames.wav");
    // Writing a clip with no bytes gives a WAV whose data chunk is zero bytes long.
    AudioClip::from_raw({}, 44100, 4, 2).export_wav(zero_frames);
    const std::string header_only = dir_->file("header_only.wav");
    // Keeps the first 44 bytes of the 16-bit stereo source, so `b` must come back with that
    // source's format and no frames.
    harness::write_bytes(header_only, harness::read_bytes(dir_->file("source.wav")).substr(0, 44));

    const AudioClip a = AudioClip::decode(zero_frames);
    EXPECT_EQ(a.frame_count(), 0);
    EXPECT_EQ(a.duration_ms(), 0);
    EXPECT_EQ(a.frame_rate(), 44100);
    EXPECT_EQ(a.sample_width(), 4);
    EXPECT_EQ(a.channels(), 2);

    const AudioClip b = AudioClip::decode(header_only);
    EXPECT_EQ(b.frame_count(), 0);
    EXPECT_EQ(b.frame_rate(), 44100);
    EXPECT_EQ(b.sample_width(), 2);
    EXPECT_EQ(b.channels(), 2);
}

TEST_F(Decode, ListsNamingOtherFilesAreNotFollowed) {
    // An uploaded concat list would otherwise make the decoder read whatever
    // file it names, relative to the working directory.
    const auto saved = std::filesystem::current_path();
    // Moving into the scratch directory makes the relative name `source.wav` resolve, so the list
    // could be followed if the decoder allowed it. The old directory is restored afterwards.
    std::filesystem::current_path(dir_->path);
    // A concat list and an HLS playlist, each naming the source file.
    const std::vector<std::string> lists = {
        "ffconcat version 1.0\nfile 'source.wav'\n",
        "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nsource.wav\n#EXT-X-ENDLIST\n",
    };
    for (const auto& text : lists) {
        const std::string list = dir_->file("list.wav");
        harness::write_bytes(list, text);
        std::string message;
        try {
            AudioClip::decode(list);
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        // If `decode` returned without throwing, `message` stays empty and this check fails.
        EXPECT_NE(message.find("names other files"), std::string::npos) << text << ": " << message;
    }
    std::filesystem::current_path(saved);
}

TEST_F(Decode, SeveralThreadsDecodeAtOnce) {
    const std::vector<std::string> paths = {make("t_mp3", {"-c:a", "libmp3lame", "-f", "mp3"}),
                                            make("t_flac", {"-c:a", "flac", "-f", "flac"}),
                                            make("t_aac", {"-c:a", "aac", "-f", "mp4"}),
                                            make("t_f32", {"-c:a", "pcm_f32le"})};
    std::vector<std::vector<std::uint8_t>> expected;
    // The expected bytes are decoded on this thread alone, before any concurrency.
    for (const auto& p : paths) expected.push_back(AudioClip::decode(p).raw());

    // Eight threads cover the four files, two threads per file, for three rounds each. Each thread
    // writes only its own slot in `got`, so no lock is needed.
    constexpr int kThreads = 8;
    std::vector<std::vector<std::uint8_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) got[t] = AudioClip::decode(paths[t % paths.size()]).raw();
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(got[t] == expected[t % paths.size()]) << paths[t % paths.size()];
}
