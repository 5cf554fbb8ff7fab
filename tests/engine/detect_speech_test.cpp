// Speech detection by the engine: conversion of any clip to the detector's
// input, the millisecond rule, and regions passed on as the detector gives them.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "audio/audio_clip.h"
#include "talvern/talvern.h"
#include "tests/support/harness.h"
#include "vad/silero_model.h"

namespace {

using talvern::SpeechRegion;
using talvern::Talvern;

// The function-local static is built once, on first use, and every test below shares it, including
// the threaded one. The language guarantees that this first initialisation runs only once even
// when calls overlap.
const Talvern& engine() {
    static const Talvern instance;  // the real detector from models/silero-vad
    return instance;
}

// Writes each sample's lowest width bytes, least significant first, from its two's-complement bit
// pattern. For example, -3 at width 2 gives fd ff, and 70000 at width 4 gives 70 11 01 00.
std::vector<std::uint8_t> little_endian(const std::vector<std::int32_t>& samples, int width) {
    std::vector<std::uint8_t> bytes;
    for (std::int32_t s : samples)
        for (int b = 0; b < width; ++b) bytes.push_back(static_cast<std::uint8_t>((static_cast<std::uint32_t>(s) >> (8 * b)) & 0xff));
    return bytes;
}

// A stand-in detector that records what the engine hands it and answers with
// fixed records in samples.
struct RecordingDetector {
    struct Call {
        std::vector<float> audio;
        int sampling_rate = 0;
        double threshold = 0;
    };
    // The log is held by shared_ptr so the lambda built in loaded() keeps appending to it after
    // the LoadedDetector has been moved into an engine.
    std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();
    std::vector<vad::SpeechTimestamp> answer;

    // The real model is loaded because an engine refuses a detector without one. answer is copied
    // into the lambda here, so changing answer afterwards does not affect a detector already
    // built.
    vad::LoadedDetector loaded() const {
        vad::LoadedDetector d;
        d.model = vad::SileroModel::load_onnx(talvern::_silero_dir() + "/silero_vad.onnx");
        auto log = calls;
        auto reply = answer;
        d.utils.push_back([log, reply](const std::vector<float>& audio, const vad::SileroModel&, int rate,
                                       double threshold) {
            log->push_back({audio, rate, threshold});
            return reply;
        });
        return d;
    }
};

// Expected regions come from running the real model, so they also pin the mono mix and the
// resampler used before detection.
TEST(DetectSpeech, GoldenClipsGiveTheDetectorsRegionsInMilliseconds) {
    struct Case {
        std::string file;
        std::vector<SpeechRegion> expected;
    };
    const std::vector<Case> cases = {
        // 16 kHz mono: the conversions change nothing.
        {"vad/case_a/audio.wav", {{386, 3102}, {4194, 5950}, {6530, 7134}}},
        // 44.1 kHz stereo: mixed to mono, then resampled to 16 kHz. The expected
        // regions are those of libswresample's default filter; the first window
        // is then only 0.0013 above the threshold, so a resampler that moves it
        // below (the SoX engine does) reports the first start at 2 ms, not 0.
        {"vad/case_b/audio.wav", {{0, 2174}, {2946, 5000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(engine()._detect_speech(audio::AudioClip::decode(harness::data_path(c.file))), c.expected);
    }
}

TEST(DetectSpeech, ClipsWithoutSpeechGiveAnEmptyList) {
    harness::ScratchDir dir;
    harness::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", "3", dir.file("silence.wav")});
    harness::ffmpeg({"-f", "lavfi", "-i", "anoisesrc=r=48000:a=0.001:seed=7", "-t", "2", "-c:a", "pcm_s24le",
                     dir.file("hiss.wav")});
    for (const char* name : {"silence.wav", "hiss.wav"})
        EXPECT_TRUE(engine()._detect_speech(audio::AudioClip::decode(dir.file(name))).empty()) << name;
    // Shorter than one analysis window, and no samples at all.
    EXPECT_TRUE(engine()._detect_speech(audio::AudioClip::from_raw(little_endian({1, -1, 2}, 2), 16000, 2, 1)).empty());
    // No bytes at all, declared as 44.1 kHz 16-bit stereo, must still give an empty list rather
    // than throw.
    EXPECT_TRUE(engine()._detect_speech(audio::AudioClip::from_raw({}, 44100, 2, 2)).empty());
}

TEST(DetectSpeech, DetectorPositionsBecomeTruncatedMillisecondsInTheDetectorsOrder) {
    RecordingDetector detector;
    // Out of time order, overlapping, and on the last-millisecond edge: passed on as given.
    detector.answer = {{8000, 24000}, {16016, 16017}, {48000, 32000}, {0, 80000}, {15, 16}};
    const Talvern t(detector.loaded());
    // Two zero samples are enough, because this detector ignores the audio and answers fixed
    // positions.
    const auto regions = t._detect_speech(audio::AudioClip::from_raw(little_endian({0, 0}, 2), 16000, 2, 1));
    const std::vector<SpeechRegion> expected = {{500, 1500}, {1000, 1001}, {3000, 2000}, {0, 5000}, {0, 1}};
    EXPECT_EQ(regions, expected);
}

TEST(DetectSpeech, SamplesAreScaledByTheirWidthAndSettingsHandedOn) {
    RecordingDetector detector;
    const Talvern t(detector.loaded(), 0.7, 16000);
    struct Case {
        int width;
        std::vector<std::int32_t> samples;
        double full_scale;
    };
    // Each width has its own full scale, 2^(8*width-1). So -128 at width 1, -32768 at width 2 and
    // INT32_MIN at width 4 all map to exactly -1.0, while 127 at width 1 maps to 127/128.
    const std::vector<Case> cases = {
        {1, {-128, -1, 0, 1, 127}, 128.0},
        {2, {-32768, -3, 0, 3, 32767}, 32768.0},
        {4, {std::numeric_limits<std::int32_t>::min(), -70000, 0, 70000, std::numeric_limits<std::int32_t>::max()},
         2147483648.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        // One log serves all cases, so it is cleared before each to count exactly one call.
        detector.calls->clear();
        t._detect_speech(audio::AudioClip::from_raw(little_endian(c.samples, c.width), 16000, c.width, 1));
        ASSERT_EQ(detector.calls->size(), 1u);
        const auto& call = detector.calls->front();
        EXPECT_EQ(call.sampling_rate, 16000);
        EXPECT_EQ(call.threshold, 0.7);
        ASSERT_EQ(call.audio.size(), c.samples.size());
        // The expected value is computed in double and then narrowed to float, and it must equal
        // the engine's value exactly.
        for (std::size_t i = 0; i < c.samples.size(); ++i)
            EXPECT_EQ(call.audio[i], static_cast<float>(c.samples[i] / c.full_scale)) << i;
    }
}

TEST(DetectSpeech, StereoClipIsMixedToMonoThenResampledAndLeftUnchanged) {
    RecordingDetector detector;
    const Talvern t(detector.loaded());
    const auto clip = audio::AudioClip::decode(harness::data_path("vad/case_b/audio.wav"));
    ASSERT_EQ(clip.channels(), 2);
    ASSERT_EQ(clip.frame_rate(), 44100);
    // A byte copy is taken so the test can show the engine converts its own copy and leaves the
    // caller's stereo data untouched.
    const auto before = clip.raw();
    t._detect_speech(clip);
    EXPECT_EQ(clip.raw(), before);
    EXPECT_EQ(clip.channels(), 2);

    ASSERT_EQ(detector.calls->size(), 1u);
    const auto& audio = detector.calls->front().audio;
    // The reference runs the same AudioClip conversions, so the detector's input must equal it
    // exactly at every index checked.
    const auto expected = clip.to_mono().with_frame_rate(16000);
    ASSERT_EQ(audio.size(), static_cast<std::size_t>(expected.sample_count()));
    // Five seconds at 16 kHz, within 16 samples (1 ms) of 80000.
    EXPECT_NEAR(static_cast<double>(audio.size()), 5.0 * 16000, 16);
    // Every 997th sample is compared, to keep the loop short over roughly 80000 samples.
    for (std::size_t i = 0; i < audio.size(); i += 997) EXPECT_EQ(audio[i], expected.sample(i) / 32768.0f) << i;
}

TEST(DetectSpeech, DetectorFailurePassesThroughAndTheEngineStaysUsable) {
    vad::LoadedDetector d;
    d.model = vad::SileroModel::load_onnx(talvern::_silero_dir() + "/silero_vad.onnx");
    // The flag is shared with the lambda so the test can switch the failure off after the first
    // call.
    auto fail = std::make_shared<bool>(true);
    d.utils.push_back([fail](const std::vector<float>&, const vad::SileroModel&, int, double) {
        if (*fail) throw std::runtime_error("detector broke");
        return std::vector<vad::SpeechTimestamp>{{16000, 32000}};
    });
    const Talvern t(std::move(d));
    const auto clip = audio::AudioClip::from_raw(little_endian({0, 0, 0}, 2), 16000, 2, 1);
    try {
        t._detect_speech(clip);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "detector broke");
    }
    *fail = false;
    // The second call answers 16000 to 32000 samples, which must become 1000 to 2000 ms. This
    // shows the earlier exception left the engine usable.
    EXPECT_EQ(t._detect_speech(clip), (std::vector<SpeechRegion>{{1000, 2000}}));
}

TEST(DetectSpeech, ConcurrentDetectionsOnOneEngineAgree) {
    const std::vector<audio::AudioClip> clips = {audio::AudioClip::decode(harness::data_path("vad/case_a/audio.wav")),
                                                 audio::AudioClip::decode(harness::data_path("vad/case_b/audio.wav"))};
    std::vector<std::vector<SpeechRegion>> sequential;
    for (const auto& c : clips) sequential.push_back(engine()._detect_speech(c));
    // Eight threads, four per clip, each write only their own slot of results. Every slot must
    // equal the single-threaded answer for its clip.
    std::vector<std::vector<SpeechRegion>> results(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { results[i] = engine()._detect_speech(clips[i % 2]); });
    for (auto& th : threads) th.join();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i], sequential[i % 2]) << i;
}

}  // namespace
