// analyze_voice on real speech: the noise-reduction suggestion follows the
// recording's noise, and silence takes the fixed fall-backs.
#include <string>

#include <gtest/gtest.h>

#include "talvern/talvern.h"
#include "tests/support/harness.h"

namespace {

// The function-local static builds one engine on first use, and every test in this file shares it
// after that, so the engine is set up at most once per test run.
const talvern::Talvern& engine() {
    static const talvern::Talvern instance;
    return instance;
}

TEST(AnalyzeVoice, NoisierSpeechGetsMoreNoiseReduction) {
    harness::ScratchDir dir;
    const std::string speech = harness::data_path("vad/case_a/audio.wav");
    // Mixes the speech with pink noise of the given amplitude and a fixed seed, so each run writes
    // the same file. normalize=0 stops amix from scaling its inputs down, so a larger amplitude
    // really means more noise under the same speech. The mix is written as mono and then analysed.
    auto with_noise = [&](const std::string& amplitude) {
        const std::string path = dir.file("noisy_" + amplitude + ".wav");
        harness::ffmpeg({"-i", speech, "-f", "lavfi", "-i",
                         "anoisesrc=color=pink:seed=7:sample_rate=16000:duration=7.5:amplitude=" + amplitude,
                         "-filter_complex", "[0][1]amix=inputs=2:normalize=0", "-ac", "1", path});
        return engine().analyze_voice(path);
    };
    const auto clean = engine().analyze_voice(speech);
    const auto some = with_noise("0.03");
    const auto much = with_noise("0.1");
    EXPECT_LT(clean.nr_amount, some.nr_amount);
    EXPECT_LT(some.nr_amount, much.nr_amount);
    for (const auto& a : {clean, some, much}) {
        // 0.33 and 0.4 are the compression values the unit tests get when speech is short or
        // missing. A value different from both, and above zero, shows that the crest was measured.
        EXPECT_GT(a.comp_amount, 0.0);  // measured crest, not a fall-back
        EXPECT_NE(a.comp_amount, 0.33);
        EXPECT_NE(a.comp_amount, 0.4);
        EXPECT_EQ(a.eq_amount, 0.4);
    }
}

TEST(AnalyzeVoice, SilenceTakesTheFallBacks) {
    harness::ScratchDir dir;
    const std::string path = dir.file("silence.wav");
    // Two seconds of digital silence, 44.1 kHz stereo 16-bit. With no speech found, all three
    // suggestions take their fixed fall-backs.
    harness::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", "2", "-c:a", "pcm_s16le", path});
    const auto a = engine().analyze_voice(path);
    EXPECT_EQ(a.nr_amount, 0.3);
    EXPECT_EQ(a.comp_amount, 0.4);
    EXPECT_EQ(a.eq_amount, 0.4);
}

}  // namespace
