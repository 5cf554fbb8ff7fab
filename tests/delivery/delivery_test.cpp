// The delivery endpoints over HTTP, and the command line sharing their FFmpeg runs.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proc/run_program.h"
#include "talvern/delivery.h"
#include "tests/support/harness.h"
#include "tests/support/media_check.h"
#include "tests/support/raw_multipart.h"

namespace {

using nlohmann::json;

// Every test shares one running service and gets its own scratch directory; TearDown asks the
// service for its temporary files, so any endpoint path that leaves a file behind fails its test.
class Delivery : public testing::Test {
protected:
    const harness::Service& svc = harness::service(false);
    harness::ScratchDir dir;

    // TearDown runs after each test body, even when that body's assertions failed, so leftovers
    // are reported separately from the test's own checks.
    void TearDown() override { EXPECT_EQ(leftovers(), std::vector<std::string>{}); }

    std::vector<std::string> leftovers() const { return svc.temp_files(); }

    httplib::Result post(const std::string& path, const httplib::MultipartFormDataItems& items) const {
        return svc.client().Post(path.c_str(), svc.auth(), items);
    }

    // A 440 Hz sine at 48 kHz in 24-bit PCM; to_string writes the duration with six decimals, for
    // example 0.5 becomes "0.500000".
    std::string tone(const std::string& name, double seconds, int channels = 1) {
        const std::string path = dir.file(name);
        harness::ffmpeg({"-f", "lavfi", "-i",
                         "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds), "-ac",
                         std::to_string(channels), "-c:a", "pcm_s24le", path});
        return path;
    }

    // A 64x48 test pattern at 10 frames per second in MPEG-4 with no sound track, so any audio in
    // a mux result comes from the uploaded WAV.
    std::string video(const std::string& name, double seconds) {
        const std::string path = dir.file(name);
        harness::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=" + std::to_string(seconds),
                         "-c:v", "mpeg4", path});
        return path;
    }

    // The answer's bytes in a scratch file, for ffprobe.
    std::string saved(const httplib::Result& r, const std::string& name) {
        // Reads r->body without checking r, so callers first assert that the request succeeded
        // with status 200.
        const std::string path = dir.file(name);
        harness::write_bytes(path, r->body);
        return path;
    }
};

// A failure inside the server must answer 500 with a JSON object holding exactly one key, a
// non-empty "error" string. Parsing with exceptions off turns a non-JSON body into a discarded
// value, so the assertion fails and prints the body instead of throwing.
void expect_failure(const httplib::Result& r) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    const json body = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body.size() == 1 && body["error"].is_string()) << r->body;
    EXPECT_FALSE(body["error"].get<std::string>().empty());
}

// With the format missing or "wav", the uploaded bytes come back unchanged as audio/wav; even a
// text file passes, since nothing opens it.
TEST_F(Delivery, ConvertWavGivesTheUploadUnexamined) {
    const std::string wav = tone("result.wav", 0.5);
    const std::string text = dir.file("notes.txt");
    harness::write_bytes(text, "not a wav file");
    for (const auto& [file, format] : std::vector<std::pair<std::string, const char*>>{
             {wav, nullptr}, {wav, "wav"}, {text, "wav"}}) {
        SCOPED_TRACE(file + " " + (format ? format : "(no format)"));
        httplib::MultipartFormDataItems items{harness::file_item("file", file, "result.wav")};
        if (format) items.push_back(harness::text_item("format", format));
        const auto r = post("/api/convert-audio", items);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type"), "audio/wav");
        EXPECT_TRUE(r->body == harness::read_bytes(file));
    }
}

// Only the exact lower-case "wav" passes the upload through: "WAV", "flac" and an empty format all
// produce MP3.
TEST_F(Delivery, ConvertAnyOtherFormatGives320kMp3) {
    const std::string wav = tone("result.wav", 1.0);
    for (const char* format : {"mp3", "WAV", "flac", ""}) {
        SCOPED_TRACE(std::string("format '") + format + "'");
        const auto r = post("/api/convert-audio",
                            {harness::file_item("file", wav, "result.wav"), harness::text_item("format", format)});
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type"), "audio/mpeg");
        const auto streams = media_check::probe(saved(r, "out.mp3"), "stream=codec_name,bit_rate");
        // media_check::probe gives one line per stream with the requested fields joined by commas:
        // one MP3 stream at 320000 bit/s.
        EXPECT_EQ(streams, std::vector<std::string>{"mp3,320000"});
    }
}

// The first request names a file that is not on disk and must end in the 500 JSON failure; a
// request with no file part at all is turned away earlier with 400 and a fixed message.
TEST_F(Delivery, ConvertFailures) {
    expect_failure(post("/api/convert-audio", {harness::file_item("file", dir.file("missing"), "x.wav"),
                                               harness::text_item("format", "mp3")}));
    const auto r = post("/api/convert-audio", {harness::text_item("format", "mp3")});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(json::parse(r->body), (json{{"error", "No file provided"}}));
}

TEST_F(Delivery, MuxEndsWithTheVideo) {
    const std::string mov = video("clip.mov", 2.0);
    const std::string wav = tone("result.wav", 4.0);
    // clip.MOV keeps its suffix; an empty name (sent by hand: httplib's client
    // drops filename="") is stored as .mp4.
    const std::string body = raw_multipart::body({{"video", "", "video/quicktime", harness::read_bytes(mov)},
                                                  {"audio", "result.wav", "audio/wav", harness::read_bytes(wav)}});
    // The same pair is sent twice: through httplib with the name clip.MOV, and as a hand-built
    // body whose video part has an empty filename.
    const httplib::Result answers[] = {
        post("/api/mux-video", {harness::file_item("video", mov, "clip.MOV", "video/quicktime"),
                                harness::file_item("audio", wav, "result.wav")}),
        svc.client().Post("/api/mux-video", svc.auth(), body, raw_multipart::content_type().c_str()),
    };
    for (const auto& r : answers) {
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type"), "video/mp4");
        const std::string out = saved(r, "out.mp4");
        EXPECT_NE(media_check::probe(out, "format=format_name").front().find("mp4"), std::string::npos);
        EXPECT_EQ(media_check::probe(out, "stream=codec_name,codec_type"),
                  (std::vector<std::string>{"mpeg4,video", "aac,audio"}))
            << "picture copied, sound as AAC";
        // The video lasts 2 s and the tone 4 s; -shortest stops at the shorter stream, so about 2
        // s comes back, with 0.15 s of slack for container timing.
        EXPECT_NEAR(media_check::probe_duration(out), 2.0, 0.15);
    }
}

// The mux command maps only the first picture of input 0 and the first sound of input 1, copies
// the picture and encodes the sound as 320k AAC; each output name is built from its input name.
TEST(DeliveryCommands, ExactArgumentLists) {
    EXPECT_EQ(talvern::mp3_command("in.wav", "in.wav.mp3"),
              (std::vector<std::string>{"ffmpeg", "-y", "-i", "in.wav", "-codec:a", "libmp3lame", "-b:a", "320k",
                                        "in.wav.mp3"}));
    EXPECT_EQ(talvern::mux_command("v.MOV", "a.wav", "v.MOV_muxed.mp4"),
              (std::vector<std::string>{"ffmpeg", "-y", "-i", "v.MOV", "-i", "a.wav", "-map", "0:v:0", "-map",
                                        "1:a:0", "-c:v", "copy", "-c:a", "aac", "-b:a", "320k", "-shortest",
                                        "v.MOV_muxed.mp4"}));
}

// The source holds a picture, two stereo AAC tracks and an SRT subtitle; only the picture and the
// mono tone may reach the result.
TEST_F(Delivery, MuxKeepsOnlyThePictureAndTheNewSound) {
    // A source with two stereo sound tracks and subtitles; the result is mono.
    const std::string srt = dir.file("subs.srt");
    harness::write_bytes(srt, "1\n00:00:00,000 --> 00:00:01,000\nhello\n");
    const std::string mkv = dir.file("source.mkv");
    harness::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2", "-f", "lavfi", "-i",
                     "sine=frequency=300:duration=2", "-f", "lavfi", "-i", "sine=frequency=500:duration=2", "-i",
                     srt, "-map", "0", "-map", "1", "-map", "2", "-map", "3", "-c:v", "mpeg4", "-c:a", "aac",
                     "-ac", "2", "-c:s", "srt", mkv});
    // Confirms that all four source streams were written, otherwise dropping them would not be
    // tested.
    ASSERT_EQ(media_check::probe(mkv, "stream=codec_type").size(), 4u);
    const std::string wav = tone("result.wav", 2.0, 1);
    const auto r = post("/api/mux-video", {harness::file_item("video", mkv, "source.mkv"),
                                           harness::file_item("audio", wav, "result.wav")});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(media_check::probe(saved(r, "out.mp4"), "stream=codec_type,channels"),
              (std::vector<std::string>{"video", "audio,1"}));
}

TEST_F(Delivery, MuxFailures) {
    const std::string mov = video("clip.mov", 1.0);
    const std::string wav = tone("result.wav", 1.0);
    // The video alone, the audio alone and an empty form each get 400 with the same message.
    for (const auto& items : std::vector<httplib::MultipartFormDataItems>{
             {harness::file_item("video", mov, "clip.mov")}, {harness::file_item("audio", wav, "result.wav")}, {}}) {
        const auto r = post("/api/mux-video", items);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(json::parse(r->body), (json{{"error", "Missing video or audio file"}}));
    }
    // A "video" without any picture: FFmpeg finds no stream 0:v:0.
    expect_failure(post("/api/mux-video",
                        {harness::file_item("video", wav, "clip.mp4"), harness::file_item("audio", wav, "a.wav")}));
}

// The answer ignores the request body and names HOME plus /Downloads, with trailing slashes on
// HOME removed first: "/home/u/" gives "/home/u/Downloads".
TEST_F(Delivery, SelectFolderNamesDownloads) {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    std::string expected = home;
    while (!expected.empty() && expected.back() == '/') expected.pop_back();
    expected += "/Downloads";
    for (const std::string& body : {std::string(), std::string("{\"path\": \"/elsewhere\"}")}) {
        const auto r = svc.client().Post("/api/select-folder", svc.auth(), body, "application/json");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
        EXPECT_EQ(json::parse(r->body), (json{{"path", expected}, {"folder_name", "Загрузки"}}));
    }
}

// The command line runs the same FFmpeg command lines as the endpoints.
class DeliveryCli : public Delivery {
protected:
    // An empty string stands for a missing binary, and the test skips on it.
    std::string cli() const {
        const std::string exe = std::string(TALVERN_BINARY_DIR) + "/talvern-cli";
        return std::filesystem::exists(exe) ? exe : "";
    }
};

TEST_F(DeliveryCli, ConvertAndMux) {
    if (cli().empty()) GTEST_SKIP() << "talvern-cli is not built";
    const std::string wav = tone("result.wav", 1.0);
    const std::string mov = video("clip.mov", 1.0);

    proc::run_program({cli(), "convert", wav, dir.file("copy.wav")});
    EXPECT_TRUE(harness::read_bytes(dir.file("copy.wav")) == harness::read_bytes(wav));
    proc::run_program({cli(), "convert", wav, dir.file("out.mp3"), "--format", "mp3"});
    EXPECT_EQ(media_check::probe(dir.file("out.mp3"), "stream=codec_name,bit_rate"),
              std::vector<std::string>{"mp3,320000"});
    // The command line rejects an unknown format such as "ogg" with usage status 2, while the HTTP
    // endpoint turns any format other than "wav" into MP3.
    EXPECT_EQ(proc::run_program_unchecked({cli(), "convert", wav, dir.file("x"), "--format", "ogg"}).exit_status, 2);

    proc::run_program({cli(), "mux", mov, wav, dir.file("out.mp4")});
    EXPECT_EQ(media_check::probe(dir.file("out.mp4"), "stream=codec_type,codec_name"),
              (std::vector<std::string>{"mpeg4,video", "aac,audio"}));
    // A WAV given as the video has no picture for -map 0:v:0, so the mux fails; only a non-zero
    // status is required.
    EXPECT_NE(proc::run_program_unchecked({cli(), "mux", wav, wav, dir.file("bad.mp4")}).exit_status, 0);
}

}  // namespace
