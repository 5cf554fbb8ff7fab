// POST /api/process-voice/start end to end over HTTP, with the real engine:
// defaults and field conversion, concurrent jobs, failures, and the temporary
// directory left as it was found.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/audio_clip.h"
#include "audio/loudness_meter.h"
#include "service/jobs.h"
#include "service/process_voice.h"
#include "tests/support/harness.h"

namespace fs = std::filesystem;

namespace {

// The stage names a running job may report, in pipeline order. A finished job keeps the last one.
const std::vector<std::string> kStages = {
    "Загрузка аудио…",
    "Определение речи (VAD)…",
    "Анализ шумового пола…",
    "Предварительная нормализация (gain staging)…",
    "Шумоподавление, компрессия, EQ (ffmpeg)…",
    "Измерение громкости после обработки…",
    "Измерение пикового уровня после обработки…",
    "True-peak safe лимитер…",
};

// JOBS is read only while JOBS_LOCK is held.
std::size_t job_count() {
    std::lock_guard<std::mutex> lock(service::JOBS_LOCK);
    return service::JOBS.size();
}

struct WavFormat {
    int channels = 0;
    int sample_rate = 0;
    int bits = 0;
};

// Returns all zeros unless the bytes start with RIFF and carry WAVE at offset 8 and a complete fmt
// chunk. Inside that chunk, channels sit 10 bytes after the "fmt " id, the sample rate at 12, and
// the bits per sample at 22.
WavFormat wav_format(const std::string& bytes) {
    WavFormat f;
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return f;
    const auto u16 = [&](std::size_t at) {
        return static_cast<int>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
    };
    const auto fmt = bytes.find("fmt ");
    // fmt + 24 covers the chunk id, its size and the format fields up to bits per sample.
    if (fmt == std::string::npos || fmt + 24 > bytes.size()) return f;
    f.channels = u16(fmt + 10);
    // The sample rate is a 32-bit little-endian field put together from two 16-bit halves; 48000
    // fits in the low half alone.
    f.sample_rate = u16(fmt + 12) | u16(fmt + 14) << 16;
    f.bits = u16(fmt + 22);
    return f;
}

class ProcessVoiceEndpoint : public ::testing::Test {
protected:
    // Each test gets its own client and scratch directory against the shared running service.
    const harness::Service& svc = harness::service();
    httplib::Client client = svc.client();
    harness::ScratchDir scratch;

    std::set<std::string> temp_names() const {
        const auto v = svc.temp_files();
        return {v.begin(), v.end()};
    }

    httplib::Result start(const httplib::MultipartFormDataItems& items) {
        return client.Post("/api/process-voice/start", svc.auth(), items);
    }

    // Requires a 202 answer whose body holds only job_id, made of 32 lowercase hex digits. Returns
    // that id, or an empty string when nothing answered.
    std::string start_job(const httplib::MultipartFormDataItems& items) {
        auto r = start(items);
        if (!r) {
            ADD_FAILURE() << "no answer";
            return "";
        }
        EXPECT_EQ(r->status, 202) << r->body;
        const nlohmann::json body = nlohmann::json::parse(r->body);
        EXPECT_EQ(body.size(), 1u);
        const std::string id = body.value("job_id", "");
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
        return id;
    }

    // Polls until the job has ended; gives its last status answer.
    nlohmann::json wait_for(const std::string& id) {
        // Any status other than running ends the wait. A failed status request, or the 10-minute
        // deadline, adds a failure and returns null JSON, so later checks fail instead of the test
        // hanging.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (std::chrono::steady_clock::now() < deadline) {
            auto r = client.Get(("/api/jobs/" + id + "/status").c_str(), svc.auth());
            if (!r || r->status != 200) {
                ADD_FAILURE() << "status request failed";
                return {};
            }
            nlohmann::json s = nlohmann::json::parse(r->body);
            if (s["status"] != "running") return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "job " << id << " did not end";
        return {};
    }

    httplib::Result result_of(const std::string& id) {
        return client.Get(("/api/jobs/" + id + "/result").c_str(), svc.auth());
    }

    // The result written out and decoded, for level checks.
    audio::AudioClip decode_bytes(const std::string& bytes, const std::string& name) {
        const std::string path = scratch.file(name);
        harness::write_bytes(path, bytes);
        return audio::AudioClip::decode(path);
    }
};

// full is 2^(8*width-1), which is 8388608 for 24-bit samples. An all-zero clip gives log10(0), so
// -inf dBFS.
double peak_dbfs(const audio::AudioClip& clip) {
    double peak = 0.0;
    const double full = std::ldexp(1.0, 8 * clip.sample_width() - 1);
    for (std::size_t i = 0; i < static_cast<std::size_t>(clip.sample_count()); ++i)
        peak = std::max(peak, std::fabs(clip.sample(i) / full));
    return 20.0 * std::log10(peak);
}

// Samples are scaled to floats in the range -1 to 1 in their stored order. The meter is told the
// frame count and channel count so it can read them.
double loudness(const audio::AudioClip& clip) {
    const double full = std::ldexp(1.0, 8 * clip.sample_width() - 1);
    std::vector<float> v(static_cast<std::size_t>(clip.sample_count()));
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(clip.sample(i) / full);
    return audio::integrated_loudness(v.data(), static_cast<std::size_t>(clip.frame_count()), clip.channels(),
                                      clip.frame_rate());
}

// Only the file field is sent, so every other setting takes its default.
TEST_F(ProcessVoiceEndpoint, OnlyTheFileGivesALoudnessNormalisedWav) {
    const std::set<std::string> before = temp_names();
    const std::string id = start_job({harness::file_item("file", harness::data_path("vad/case_b/audio.wav"),
                                                         "take.wav", "audio/wav")});
    // The status is probed once right away. A job that has already ended skips these running-state
    // checks.
    auto early = client.Get(("/api/jobs/" + id + "/status").c_str(), svc.auth());
    ASSERT_TRUE(early);
    const nlohmann::json s = nlohmann::json::parse(early->body);
    if (s["status"] == "running") {
        const std::string stage = s["stage"];
        EXPECT_TRUE(stage == "Запуск…" || std::find(kStages.begin(), kStages.end(), stage) != kStages.end())
            << stage;
        EXPECT_TRUE(s["error"].is_null());
    }

    const nlohmann::json done = wait_for(id);
    ASSERT_EQ(done["status"], "done") << done.dump();
    EXPECT_EQ(done["stage"], "True-peak safe лимитер…");
    EXPECT_TRUE(done["error"].is_null());

    auto r = result_of(id);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "audio/wav");
    EXPECT_EQ(r->get_header_value("Access-Control-Expose-Headers"), "X-Measured-Lufs, X-Gain-Db");
    // Header numbers read back as finite values; -23.0 style text, not "-23".
    const std::regex number_text(R"(-?\d+\.\d+)");
    EXPECT_TRUE(std::regex_match(r->get_header_value("X-Measured-Lufs"), number_text))
        << r->get_header_value("X-Measured-Lufs");
    EXPECT_TRUE(std::regex_match(r->get_header_value("X-Gain-Db"), number_text)) << r->get_header_value("X-Gain-Db");

    const WavFormat f = wav_format(r->body);
    EXPECT_EQ(f.sample_rate, 48000);
    EXPECT_EQ(f.bits, 24);
    EXPECT_EQ(f.channels, 2);
    // The defaults are LUFS mode with a -23 LUFS target.
    EXPECT_NEAR(loudness(decode_bytes(r->body, "out.wav")), -23.0, 1.0);
    // The set of temporary files must equal the one taken before the upload, so nothing from the
    // job is left behind.
    EXPECT_EQ(temp_names(), before);
}

TEST_F(ProcessVoiceEndpoint, ConcurrentJobsWithTheirOwnSettings) {
    const std::string speech48 = scratch.file("speech48.wav");
    harness::ffmpeg({"-i", harness::data_path("vad/case_a/audio.wav"), "-ar", "48000", speech48});
    const std::string mp3 = scratch.file("speech.mp3");
    harness::ffmpeg({"-i", harness::data_path("vad/case_a/audio.wav"), "-c:a", "libmp3lame", "-b:a", "128k", mp3});
    const std::string noise = scratch.file("noise.wav");
    // Low-level pink noise with no speech, expected to be reported with measured loudness -inf.
    harness::ffmpeg({"-f", "lavfi", "-i", "anoisesrc=a=0.003:c=pink:d=3:r=48000", "-c:a", "pcm_s16le", noise});

    const std::set<std::string> before = temp_names();
    struct Job {
        const char* what;
        httplib::MultipartFormDataItems form;
        double peak_db;  // NaN: LUFS mode, checked for loudness instead
        int channels;
        const char* measured_lufs;  // exact header text, or nullptr for a finite number
        std::string id;
    };
    // NaN marks the LUFS-mode jobs. Because NaN compares unequal to everything, isnan is used
    // below to tell the cases apart.
    const double lufs = std::numeric_limits<double>::quiet_NaN();
    // In peak mode the output peak must land on target_lufs in dBFS. "  -6 \n" shows surrounding
    // white space is accepted, and "-1e1" gives -10. A target_mode in capitals is not taken as
    // peak mode, so that job is checked against its LUFS target instead.
    std::vector<Job> jobs = {
        {"peak mode, target with white space",
         {harness::file_item("file", speech48, "a.wav"), harness::text_item("target_mode", "peak_db"),
          harness::text_item("target_lufs", "  -6 \n"), harness::text_item("nr_amount", "0.5"),
          harness::text_item("eq_amount", " 0.7")},
         -6.0, 1, nullptr, ""},
        {"peak mode, exponent and an infinite amount",
         {harness::file_item("file", speech48, "b.wav"), harness::text_item("target_mode", "peak_db"),
          harness::text_item("target_lufs", "-1e1"), harness::text_item("comp_amount", "inf")},
         -10.0, 1, nullptr, ""},
        {"MP3 stored under .wav",
         {harness::file_item("file", mp3, "speech.mp3", "audio/mpeg"), harness::text_item("target_lufs", "-20")},
         lufs, 1, nullptr, ""},
        {"no speech",
         {harness::file_item("file", noise, "noise.wav")},
         lufs, 1, "-inf", ""},
        {"stereo, a mode in capitals means LUFS",
         {harness::file_item("file", harness::data_path("vad/case_b/audio.wav"), "c.wav"),
          harness::text_item("target_mode", "PEAK_DB"), harness::text_item("target_lufs", "-18.0")},
         lufs, 2, nullptr, ""},
    };
    std::set<std::string> ids;
    // Every job is started before any is awaited, so they run at the same time. The set checks
    // that each one got a distinct id.
    for (auto& j : jobs) ids.insert(j.id = start_job(j.form));
    EXPECT_EQ(ids.size(), jobs.size());

    // LUFS targets by job index. The zeros are never read, because those jobs are in peak mode or
    // expect -inf.
    const double lufs_targets[] = {0, 0, -20.0, 0, -18.0};
    for (std::size_t k = 0; k < jobs.size(); ++k) {
        const Job& j = jobs[k];
        SCOPED_TRACE(j.what);
        const nlohmann::json s = wait_for(j.id);
        ASSERT_EQ(s["status"], "done") << s.dump();
        auto r = result_of(j.id);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
        if (j.measured_lufs) EXPECT_EQ(r->get_header_value("X-Measured-Lufs"), j.measured_lufs);
        else EXPECT_NE(r->get_header_value("X-Measured-Lufs"), "-inf");
        const WavFormat f = wav_format(r->body);
        EXPECT_EQ(f.sample_rate, 48000);
        EXPECT_EQ(f.bits, 24);
        EXPECT_EQ(f.channels, j.channels);
        const audio::AudioClip out = decode_bytes(r->body, "job" + std::to_string(k) + ".wav");
        if (!std::isnan(j.peak_db)) {
            // Peak jobs allow 0.01 dB of error; LUFS jobs below allow 1 LU.
            EXPECT_NEAR(peak_dbfs(out), j.peak_db, 0.01);
        } else if (!j.measured_lufs) {
            EXPECT_NEAR(loudness(out), lufs_targets[k], 1.0);
        }
    }
    EXPECT_EQ(temp_names(), before);
}

// 4000 'j' bytes under a .wav name must fail at the loading stage.
TEST_F(ProcessVoiceEndpoint, NonAudioUploadEndsInErrorWithTheInputGone) {
    const std::string junk = scratch.file("junk.wav");
    harness::write_bytes(junk, std::string(4000, 'j'));
    const std::set<std::string> before = temp_names();

    // Stdout is captured until the job ends, because the service prints the failure line while the
    // job runs.
    testing::internal::CaptureStdout();
    const std::string id = start_job({harness::file_item("file", junk, "junk.wav")});
    const nlohmann::json s = wait_for(id);
    const std::string console = testing::internal::GetCapturedStdout();

    ASSERT_EQ(s["status"], "error");
    const std::string error = s["error"];
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(s["stage"], "Загрузка аудио…");
    EXPECT_NE(console.find("❌ Error during voice processing: " + error + "\n"), std::string::npos) << console;
    // Unlike a done result, an error result is not consumed by fetching it, so both requests get
    // the same 500 JSON.
    for (int i = 0; i < 2; ++i) {
        auto r = result_of(id);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        EXPECT_EQ(nlohmann::json::parse(r->body), (nlohmann::json{{"error", error}}));
    }
    EXPECT_EQ(wait_for(id)["status"], "error");  // still visible
    EXPECT_EQ(temp_names(), before);
}

TEST_F(ProcessVoiceEndpoint, RefusedRequestsStoreNothingAndCreateNoJob) {
    const std::string wav = harness::data_path("vad/case_a/audio.wav");
    const std::set<std::string> before = temp_names();
    const std::size_t jobs_before = job_count();

    // The upload is sent under "upload" instead of "file", so the request is refused with 400.
    auto missing = start({harness::file_item("upload", wav, "a.wav"), harness::text_item("nr_amount", "0.5")});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 400);
    EXPECT_EQ(nlohmann::json::parse(missing->body), (nlohmann::json{{"error", "Missing file"}}));

    // A value that does not convert ends in the framework's own 500, not the
    // JSON error body.
    const struct {
        const char* field;
        const char* value;
    } bad[] = {{"nr_amount", "abc"}, {"nr_amount", ""},     {"comp_amount", "1.2.3"},
               {"eq_amount", "0x10"}, {"target_lufs", "-"}, {"target_lufs", "--1"}};
    for (const auto& b : bad) {
        SCOPED_TRACE(std::string(b.field) + "=" + b.value);
        auto r = start({harness::file_item("file", wav, "a.wav"), harness::text_item(b.field, b.value)});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        EXPECT_NE(r->get_header_value("Content-Type"), "application/json");
        EXPECT_EQ(r->body.find("\"error\""), std::string::npos) << r->body;
    }
    // Neither kind of refusal may register a job or leave a saved upload.
    EXPECT_EQ(job_count(), jobs_before);
    EXPECT_EQ(temp_names(), before);
}

TEST_F(ProcessVoiceEndpoint, TemporaryDirectoryNamedLikeAWavFile) {
    // The output is formed from the file name's ".wav" only, beside the input.
    const std::string dir = svc.temp_dir + "/takes.wav.d";
    fs::create_directory(dir);
    // TMPDIR points at the scratch directory only around the start request and is then restored,
    // so later tests use the usual temporary directory.
    const std::string saved = std::getenv("TMPDIR");
    setenv("TMPDIR", dir.c_str(), 1);
    const std::string id = start_job({harness::file_item("file", harness::data_path("vad/case_a/audio.wav"), "a.wav")});
    setenv("TMPDIR", saved.c_str(), 1);
    const nlohmann::json s = wait_for(id);
    EXPECT_EQ(s["status"], "done") << s.dump();
    auto r = result_of(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // An empty directory afterwards shows that nothing the job wrote there was left behind.
    EXPECT_TRUE(fs::is_empty(dir));
    fs::remove(dir);
}

// Only the final ".wav" of the path is replaced. The directory named takes.wav.d and the first
// ".wav" of a.wav.wav are kept as they are.
TEST(ProcessedOutputPath, ReplacesTheFileNamesFinalWav) {
    const struct {
        const char* input;
        const char* output;
    } cases[] = {
        {"/tmp/tmpab12cd34.wav", "/tmp/tmpab12cd34_processed.wav"},
        {"/tmp/takes.wav.d/talvern-x1.wav", "/tmp/takes.wav.d/talvern-x1_processed.wav"},
        {"/tmp/a.wav.wav", "/tmp/a.wav_processed.wav"},
        {"relative.wav", "relative_processed.wav"},
    };
    for (const auto& c : cases) EXPECT_EQ(service::processed_output_path(c.input), c.output);
}

}  // namespace
