// process_voice on real speech: output format, loudness and peak targets, stage
// texts, measurements without speech, and no intermediate file left behind on
// success or failure.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_clip.h"
#include "audio/loudness_meter.h"
#include "proc/run_program.h"
#include "talvern/talvern.h"
#include "tests/support/harness.h"

namespace fs = std::filesystem;

namespace {

const talvern::Talvern& engine() {
    static const auto instance = std::make_unique<talvern::Talvern>();
    return *instance;
}

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

struct StreamFormat {
    std::string codec;
    int sample_rate = 0;
    int channels = 0;
};

StreamFormat probe(const std::string& path) {
    const auto out = proc::run_program({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                        "stream=codec_name,sample_rate,channels", "-of",
                                        "default=noprint_wrappers=1", path});
    StreamFormat f;
    std::string text = out.out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto eol = text.find('\n', pos);
        const std::string line = text.substr(pos, eol - pos);
        pos = eol == std::string::npos ? text.size() : eol + 1;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "codec_name") f.codec = value;
        if (key == "sample_rate") f.sample_rate = std::stoi(value);
        if (key == "channels") f.channels = std::stoi(value);
    }
    return f;
}

// Interleaved float samples of a decoded file, full scale 1.0.
std::vector<float> float_samples(const audio::AudioClip& clip) {
    const double full = std::ldexp(1.0, 8 * clip.sample_width() - 1);
    std::vector<float> v(static_cast<std::size_t>(clip.sample_count()));
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(clip.sample(i) / full);
    return v;
}

// The largest absolute sample of a decoded file, full scale 1.0.
double peak_of(const std::string& path) {
    const audio::AudioClip clip = audio::AudioClip::decode(path);
    double peak = 0.0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(clip.sample_count()); ++i)
        peak = std::max(peak, std::fabs(clip.sample(i) / std::ldexp(1.0, 8 * clip.sample_width() - 1)));
    return peak;
}

double peak_dbfs_of(const std::string& path) { return 20.0 * std::log10(peak_of(path)); }

double loudness_of(const std::string& path) {
    const audio::AudioClip clip = audio::AudioClip::decode(path);
    const std::vector<float> v = float_samples(clip);
    return audio::integrated_loudness(v.data(), static_cast<std::size_t>(clip.frame_count()), clip.channels(),
                                      clip.frame_rate());
}

const std::vector<std::string> kLufsStages = {
    "Загрузка аудио…",
    "Определение речи (VAD)…",
    "Анализ шумового пола…",
    "Предварительная нормализация (gain staging)…",
    "Шумоподавление, компрессия, EQ (ffmpeg)…",
    "Измерение громкости после обработки…",
    "True-peak safe лимитер…",
};

std::vector<std::string> with_peak_stage(std::vector<std::string> stages) {
    stages[5] = "Измерение пикового уровня после обработки…";
    return stages;
}

TEST(ProcessVoice, LufsModeOnRealSpeech) {
    // case_a: 16 kHz mono; case_b: 44.1 kHz stereo with digital silence in the pauses.
    const struct {
        const char* fixture;
        int channels;
        double nr, comp, eq;
    } cases[] = {
        {"vad/case_a/audio.wav", 1, 0.5, 0.4, 0.6},
        {"vad/case_b/audio.wav", 2, 0.0, 0.0, 0.0},
        {"vad/case_b/audio.wav", 2, 1.0, 1.0, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        harness::ScratchDir dir;
        const std::string input = dir.file("take.wav");
        fs::copy_file(harness::data_path(c.fixture), input);
        const std::string output = dir.file("take_processed.wav");

        std::vector<std::string> stages;
        const talvern::VoiceResult r = engine().process_voice(
            input, output, c.nr, c.comp, c.eq, -23.0, "lufs",
            [&](const std::string& s) { stages.push_back(s); });

        EXPECT_EQ(r.output_path, output);
        EXPECT_EQ(stages, kLufsStages);
        EXPECT_TRUE(std::isfinite(r.measured_lufs));
        EXPECT_TRUE(std::isfinite(r.gain_db));

        const StreamFormat f = probe(output);
        EXPECT_EQ(f.codec, "pcm_s24le");
        EXPECT_EQ(f.sample_rate, 48000);
        EXPECT_EQ(f.channels, c.channels);
        EXPECT_NEAR(loudness_of(output), -23.0, 1.0);
        // The limiter holds LUFS-mode output at -2 dBFS.
        EXPECT_LE(peak_dbfs_of(output), -2.0 + 0.01);
        EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"take.wav", "take_processed.wav"}));
    }
}

TEST(ProcessVoice, PeakModePutsTheLargestSampleAtTheTarget) {
    // A 48 kHz input, so the limiter run converts without resampling and the
    // largest sample it writes is the largest one it was given.
    harness::ScratchDir dir;
    const std::string input = dir.file("take48.wav");
    harness::ffmpeg({"-i", harness::data_path("vad/case_a/audio.wav"), "-ar", "48000", input});
    for (const double target : {-1.0, -6.0, -13.5}) {
        SCOPED_TRACE(target);
        const std::string output = dir.file("out.wav");
        std::vector<std::string> stages;
        const talvern::VoiceResult r = engine().process_voice(
            input, output, 0.3, 0.5, 0.2, target, "peak_db", [&](const std::string& s) { stages.push_back(s); });
        EXPECT_EQ(stages, with_peak_stage(kLufsStages));
        const StreamFormat f = probe(output);
        EXPECT_EQ(f.codec, "pcm_s24le");
        EXPECT_EQ(f.sample_rate, 48000);
        EXPECT_EQ(f.channels, 1);
        // The post-gain brings the largest sample to 10^(target/20); the
        // pre-limiter file is 16-bit like the input and truncates toward zero,
        // so its peak is the 16-bit step just under the target. That lies under
        // the limiter's ceiling, and the 24-bit output carries it unchanged.
        const double expected = std::floor(std::pow(10.0, target / 20.0) * 32768.0) / 32768.0;
        EXPECT_EQ(peak_of(output), expected);
        EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"take48.wav", "out.wav"}));
        fs::remove(output);
    }
}

TEST(ProcessVoice, TargetsAreClamped) {
    // Peak mode clamps to -24..0 dBFS, and a target that is not a number ends at 0.
    harness::ScratchDir dir;
    const std::string input = dir.file("take48.wav");
    harness::ffmpeg({"-i", harness::data_path("vad/case_a/audio.wav"), "-ar", "48000", "-t", "4", input});
    const struct {
        double target;
        double peak_db;
    } cases[] = {{-30.0, -24.0}, {std::numeric_limits<double>::quiet_NaN(), 0.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string output = dir.file("out.wav");
        engine().process_voice(input, output, 0, 0, 0, c.target, "peak_db");
        EXPECT_NEAR(peak_dbfs_of(output), c.peak_db, 0.01);
    }
}

TEST(ProcessVoice, NoSpeechMeasuresMinusInfinityAndAppliesNoGain) {
    harness::ScratchDir dir;
    const std::string input = dir.file("hum.wav");
    // Low noise with a steady hum: nothing the detector takes for speech.
    harness::ffmpeg({"-f", "lavfi", "-i", "anoisesrc=a=0.003:c=pink:d=3:r=44100,aformat=s16", "-f", "lavfi",
                     "-i", "sine=f=60:d=3:r=44100", "-filter_complex", "amix=inputs=2", "-ac", "2", input});
    const std::string output = dir.file("out.wav");
    const talvern::VoiceResult r = engine().process_voice(input, output, 0.5, 0.5, 0.5, -23.0, "lufs");
    EXPECT_EQ(r.measured_lufs, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(r.gain_db, 0.0);
    EXPECT_EQ(probe(output).channels, 2);
}

TEST(ProcessVoice, DigitalSilenceInPeakModeReportsTheWholeGain) {
    // Nothing to measure after processing: the peak counts as -90 dBFS, the
    // post-gain is target + 90 and the output stays silent.
    harness::ScratchDir dir;
    const std::string input = dir.file("silence.wav");
    harness::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono", "-t", "2", "-c:a", "pcm_s16le", input});
    const std::string output = dir.file("out.wav");
    const talvern::VoiceResult r = engine().process_voice(input, output, 0, 0, 0, -1.0, "peak_db");
    EXPECT_EQ(r.measured_lufs, -std::numeric_limits<double>::infinity());
    EXPECT_DOUBLE_EQ(r.gain_db, 89.0);
    EXPECT_EQ(peak_dbfs_of(output), -std::numeric_limits<double>::infinity());
}

TEST(ProcessVoice, FailuresLeaveNoFilesBehind) {
    harness::ScratchDir dir;
    const std::string speech = dir.file("take.wav");
    harness::ffmpeg({"-i", harness::data_path("vad/case_a/audio.wav"), "-t", "3", speech});
    const std::string not_audio = dir.file("notes.wav");
    harness::write_bytes(not_audio, "these are not audio samples\n");

    const struct {
        const char* what;
        std::string input;
        std::string output;
        std::size_t stages_reported;
    } cases[] = {
        // The decoder refuses the input before any file is written.
        {"undecodable input", not_audio, dir.file("a.wav"), 1},
        // The staged file cannot be written: no such directory.
        {"unwritable staged file", speech, dir.file("missing/b.wav"), 5},
        // The limiter run creates the output, then fails: MP3 holds no 24-bit PCM.
        {"limiter fails after creating its output", speech, dir.file("c.mp3"), 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::set<std::string> before = names_in(dir.path);
        std::vector<std::string> stages;
        EXPECT_THROW(engine().process_voice(c.input, c.output, 0, 0, 0, -23, "lufs",
                                            [&](const std::string& s) { stages.push_back(s); }),
                     std::exception);
        EXPECT_EQ(stages.size(), c.stages_reported);
        EXPECT_EQ(names_in(dir.path), before);
    }
}

TEST(ProcessVoice, FailedRunsRemoveTheirIntermediateFilesButNotForeignOnes) {
    harness::ScratchDir dir;
    const std::string speech = dir.file("take.wav");
    harness::ffmpeg({"-i", harness::data_path("vad/case_a/audio.wav"), "-t", "3", speech});

    // The first FFmpeg run cannot write its output (a directory stands there):
    // the staged file goes, the directory and its content stay.
    const std::string out1 = dir.file("d.wav");
    fs::create_directory(out1 + ".dsp.wav");
    harness::write_bytes(out1 + ".dsp.wav/keep", "x");
    std::vector<std::string> stages;
    EXPECT_THROW(engine().process_voice(speech, out1, 0, 0, 0, -23, "lufs",
                                        [&](const std::string& s) { stages.push_back(s); }),
                 std::runtime_error);
    EXPECT_EQ(stages.size(), 5u);
    EXPECT_FALSE(fs::exists(out1 + ".staged.wav"));
    EXPECT_TRUE(fs::exists(out1 + ".dsp.wav/keep"));

    // The limiter run fails before it opens an output that was already there
    // (no muxer for ".xyz"): that file is not the engine's to delete.
    const std::string out2 = dir.file("e.xyz");
    harness::write_bytes(out2, "someone else's file");
    EXPECT_THROW(engine().process_voice(speech, out2, 0, 0, 0, -23, "lufs"), std::runtime_error);
    EXPECT_EQ(harness::read_bytes(out2), "someone else's file");
    EXPECT_FALSE(fs::exists(out2 + ".prenorm.wav"));
    EXPECT_FALSE(fs::exists(out2 + ".staged.wav"));
    EXPECT_FALSE(fs::exists(out2 + ".dsp.wav"));
}

TEST(ApplyDynaudnorm, LevelsAFileWithTheLevellerAlone) {
    harness::ScratchDir dir;
    const std::string output = dir.file("levelled.wav");
    EXPECT_EQ(talvern::Talvern::apply_dynaudnorm(harness::data_path("vad/case_a/audio.wav"), output, 100), output);
    const StreamFormat f = probe(output);
    EXPECT_EQ(f.sample_rate, 16000);
    EXPECT_EQ(f.channels, 1);
    // The leveller lifts the -6 dBFS phrases towards its 0.95 peak target.
    EXPECT_GT(peak_dbfs_of(output), -3.0);
    try {
        talvern::Talvern::apply_dynaudnorm(dir.file("absent.wav"), dir.file("x.wav"), 0);
        ADD_FAILURE() << "no failure for a missing input";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("non-zero exit status 1"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("dynaudnorm=f=500:g=31:p=0.95:m=2.00:t=0.000000"),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace
