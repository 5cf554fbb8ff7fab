// The preparation endpoints over HTTP, with media made by ffmpeg in each test.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "talvern/number_format.h"
#include "tests/support/harness.h"
#include "tests/support/media_check.h"
#include "tests/support/raw_multipart.h"

namespace {

using nlohmann::json;

// Drives the four preparation endpoints over HTTP, with inputs made by ffmpeg in each test's
// scratch directory. post() sends multipart forms with the service's auth. expect_error then
// requires an exact {"error": text} body, while expect_failure takes any 500 whose body holds a
// single non-empty error string. TearDown checks the service's list of temporary files after every
// test, so every answer, including failures, must clean up after itself.
class Preparation : public testing::Test {
protected:
    const harness::Service& svc = harness::service();
    harness::ScratchDir dir;

    void TearDown() override {
        // Every answer, success or failure, leaves nothing in the temporary directory.
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }

    // TearDown and the trim loop both compare this list with an empty vector.
    std::vector<std::string> leftovers() const { return svc.temp_files(); }

    // Every request carries svc.auth(), so it passes the token guard that frame_test checks.
    httplib::Result post(const std::string& path, const httplib::MultipartFormDataItems& items) const {
        return svc.client().Post(path.c_str(), svc.auth(), items);
    }

    // A five-second clip with different content in every frame.
    std::string five_seconds(const std::string& name, const std::string& codec, int rate, int channels) {
        const std::string path = dir.file(name);
        // aevalsrc takes one expression per channel, separated by '|', and -ac then sets the
        // output channel count. The rate and the 5-second length go into the filter string, so a
        // 44100 Hz clip has 220500 frames.
        harness::ffmpeg({"-f", "lavfi", "-i",
                         "aevalsrc=0.5*sin(2*PI*(220+40*t)*t)|0.4*sin(2*PI*330*t):s=" + std::to_string(rate) +
                             ":d=5",
                         "-ac", std::to_string(channels), "-c:a", codec, path});
        return path;
    }
};

void expect_error(const httplib::Result& r, int status, const std::string& text) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
    // Parsing with exceptions off turns a non-JSON body into a discarded value, which the
    // is_object check rejects while printing the raw body.
    const json body = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r->body;
    EXPECT_EQ(body, (json{{"error", text}}));
}

// The error text is not fixed because it comes from decoding or writing, so only the shape of the
// body is checked.
void expect_failure(const httplib::Result& r) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    const json body = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r->body;
    ASSERT_EQ(body.size(), 1u);
    EXPECT_TRUE(body["error"].is_string() && !body["error"].get<std::string>().empty()) << r->body;
}

// The form has a text field named "file" but no file part, plus an invalid start_ms. Getting "No
// file provided" even from trim-audio shows that the file check runs before any field is read.
TEST_F(Preparation, EveryEndpointAsksForAFile) {
    for (const char* path : {"/api/prepare-audio", "/api/waveform-peaks", "/api/trim-audio", "/api/analyze-voice"}) {
        SCOPED_TRACE(path);
        expect_error(post(path, {harness::text_item("start_ms", "abc"), harness::text_item("file", "x")}), 400,
                     "No file provided");
    }
}

// The upload is named clip.MOV in upper case while the stored file is source.mov, so only the
// form's filename decides whether this counts as video.
TEST_F(Preparation, VideoNamedInAnyCaseBecomes48kHz24BitWav) {
    const std::string mov = dir.file("source.mov");
    harness::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-f", "lavfi", "-i",
                     "sine=frequency=440:sample_rate=44100:duration=1", "-c:v", "mpeg4", "-c:a", "aac",
                     "-shortest", mov});
    const auto r = post("/api/prepare-audio", {harness::file_item("file", mov, "clip.MOV", "video/quicktime")});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "audio/wav");
    const auto wav = media_check::parse_wav(r->body);
    EXPECT_EQ(wav.frame_rate, 48000);
    EXPECT_EQ(wav.bits, 24);
    EXPECT_EQ(wav.channels, 1);
    // A tolerance of 2400 frames, 50 ms at 48 kHz, around the one-second source.
    EXPECT_NEAR(static_cast<double>(wav.frames()), 48000.0, 2400.0);
}

TEST_F(Preparation, AnythingNotNamedAsVideoComesBackByteForByte) {
    const std::string mp3 = dir.file("voice.mp3");
    harness::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=44100:duration=0.5", "-c:a",
                     "libmp3lame", mp3});
    const std::string ts = dir.file("movie.ts");
    harness::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-f", "lavfi", "-i",
                     "sine=sample_rate=44100:duration=1", "-c:v", "mpeg4", "-c:a", "aac", "-shortest", ts});
    struct Case {
        std::string source, filename, declared, expected;
    };
    // Content-Type is the declared type reduced to type/subtype, or octet-stream when empty.
    // movie.ts is a real video container, yet it comes back unchanged because of its name.
    const Case cases[] = {
        {mp3, "voice.mp3", "audio/mpeg", "audio/mpeg"},
        {mp3, "voice.mp3", "", "application/octet-stream"},
        {mp3, "voice.mp3", "audio/mpeg; charset=binary", "audio/mpeg"},
        {mp3, "no_suffix", "audio/mpeg", "audio/mpeg"},
        {mp3, ".mp4", "audio/mpeg", "audio/mpeg"},  // a leading dot is no suffix
        {ts, "movie.ts", "video/mp2t", "video/mp2t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filename + " as '" + c.declared + "'");
        const auto r = post("/api/prepare-audio", {harness::file_item("file", c.source, c.filename, c.declared)});
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type"), c.expected);
        // Compared inside EXPECT_TRUE so a mismatch does not print both bodies.
        EXPECT_TRUE(r->body == harness::read_bytes(c.source));
    }
}

TEST_F(Preparation, FilePartWithEmptyNamePassesThrough) {
    // httplib's client leaves out an empty filename, so the body is written by hand.
    const std::string payload = "not audio at all\r\n--\r\n";
    // The payload holds CRLF and "--", which look like delimiter material. An empty filename still
    // marks a file part, and with no suffix the bytes come back undecoded under the declared type.
    const auto r = svc.client().Post("/api/prepare-audio", svc.auth(),
                                     raw_multipart::body({{"file", "", "audio/mpeg", payload}}),
                                     raw_multipart::content_type().c_str());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "audio/mpeg");
    EXPECT_EQ(r->body, payload);
}

// A video with no audio stream cannot become a WAV, so the conversion ends in a 500 error body.
TEST_F(Preparation, VideoWithoutSoundFails) {
    const std::string mp4 = dir.file("silent.mp4");
    harness::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-c:v", "mpeg4", mp4});
    expect_failure(post("/api/prepare-audio", {harness::file_item("file", mp4, "silent.mp4", "video/mp4")}));
}

// A WAV with no sample data gives an empty peak list and 0 ms, not an error.
TEST_F(Preparation, WaveformOfAnEmptyFile) {
    const std::string empty = dir.file("empty.wav");
    harness::write_bytes(empty, media_check::make_wav(1, 44100, 16, ""));
    const auto r = post("/api/waveform-peaks", {harness::file_item("file", empty, "empty.wav")});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(json::parse(r->body), (json{{"peaks", json::array()}, {"duration_ms", 0}}));
}

// 2999 mono 16-bit frames at 8000 Hz last 374.875 ms, reported as 375. Peaks come in one [min,
// max] pair per two samples, so 2999 / 2 gives 1499 pairs and the odd last sample is dropped.
TEST_F(Preparation, WaveformOf2999SamplesDropsTheLast) {
    const std::string wav = dir.file("short.wav");
    harness::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=8000", "-af", "atrim=end_sample=2999",
                     "-c:a", "pcm_s16le", wav});
    const auto source = media_check::parse_wav(harness::read_bytes(wav));
    ASSERT_EQ(source.frames(), 2999);
    // Reads sample i as little-endian signed 16-bit and scales it by 32768 into [-1, 1), the scale
    // the peaks are expected in.
    auto sample = [&](std::int64_t i) {
        const auto lo = static_cast<unsigned char>(source.data[2 * i]);
        const auto hi = static_cast<unsigned char>(source.data[2 * i + 1]);
        return static_cast<std::int16_t>(lo | (hi << 8)) / 32768.0;
    };

    const auto r = post("/api/waveform-peaks", {harness::file_item("file", wav, "short.wav")});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const json body = json::parse(r->body);
    EXPECT_EQ(body["duration_ms"], 375);
    const auto& peaks = body["peaks"];
    ASSERT_EQ(peaks.size(), 1499u);
    for (std::size_t p = 0; p < peaks.size(); ++p) {
        const double a = sample(2 * static_cast<std::int64_t>(p)), b = sample(2 * static_cast<std::int64_t>(p) + 1);
        // Pair p is [min, max] of samples 2p and 2p+1, compared as exact doubles.
        ASSERT_EQ(peaks[p], (json{std::min(a, b), std::max(a, b)})) << "pair " << p;
    }
}

// Trimming must return the same PCM bytes in the clip's own rate, channel count and sample width,
// with nothing resampled or re-encoded.
TEST_F(Preparation, TrimKeepsTheClipsOwnFormat) {
    struct Source {
        std::string name, codec;
        int rate, channels, bits;
    };
    const Source sources[] = {{"s16.wav", "pcm_s16le", 44100, 2, 16}, {"u8.wav", "pcm_u8", 22050, 1, 8}};
    struct Range {
        const char* start;
        const char* end;
        std::int64_t start_frame_ms, end_frame_ms;  // the expected cut, in ms
    };
    // Expected cuts are the parsed values clamped to 0..5000 ms. A start past the end is accepted
    // and gives no frames, and the 1e30 row stays ordered and clamps both ends.
    const Range ranges[] = {
        {"1000", "2500.7", 1000, 2500},
        {"4000", "99999", 4000, 5000},     // past the end: up to the end
        {"6000", "7000", 5000, 5000},      // starts past the end: no frames
        {"-0.5", "1000", 0, 1000},         // -0.5 cuts to 0
        {" 1000\t", "1_500", 1000, 1500},  // whitespace and digit grouping are numbers
        {"1e30", "2e30", 5000, 5000},      // beyond 64 bits: very large, still ordered
    };
    for (const Source& s : sources) {
        const std::string path = five_seconds(s.name, s.codec, s.rate, s.channels);
        const auto source = media_check::parse_wav(harness::read_bytes(path));
        // For example 2 * 16 / 8 = 4 bytes for the stereo s16 clip and 1 byte for the mono u8
        // clip.
        const std::size_t frame_bytes = static_cast<std::size_t>(s.channels * s.bits / 8);
        for (const Range& g : ranges) {
            SCOPED_TRACE(s.name + " " + g.start + ".." + g.end);
            const auto r = post("/api/trim-audio", {harness::file_item("file", path, "any.name"),
                                                    harness::text_item("start_ms", g.start),
                                                    harness::text_item("end_ms", g.end)});
            ASSERT_TRUE(r);
            ASSERT_EQ(r->status, 200) << r->body;
            EXPECT_EQ(r->get_header_value("Content-Type"), "audio/wav");
            const auto cut = media_check::parse_wav(r->body);
            EXPECT_EQ(cut.frame_rate, s.rate);
            EXPECT_EQ(cut.channels, s.channels);
            EXPECT_EQ(cut.bits, s.bits);
            // For s16 at 44100 Hz, 1000..2500 gives from = 44100 * 4 = 176400 and to = 110250 * 4
            // = 441000, so 264600 bytes.
            const std::size_t from = static_cast<std::size_t>(g.start_frame_ms * s.rate / 1000) * frame_bytes;
            const std::size_t to = static_cast<std::size_t>(g.end_frame_ms * s.rate / 1000) * frame_bytes;
            EXPECT_EQ(cut.data.size(), to - from);
            // Comparing with the source's data bytes proves the cut is a byte range of the
            // original, not a re-encode.
            EXPECT_TRUE(cut.data == source.data.substr(from, to - from));
        }
    }
}

TEST_F(Preparation, TrimRejectsBadValuesAndRanges) {
    const std::string path = five_seconds("clip.wav", "pcm_s16le", 8000, 1);
    const std::string garbage = dir.file("garbage.wav");
    harness::write_bytes(garbage, std::string(4000, 'x'));
    struct Case {
        std::string file;
        std::vector<std::pair<std::string, std::string>> fields;
        int status;
        std::string error;  // empty: a failure text of the decoder
    };
    // The rows show the order of checks: start is parsed first, then end, both before any
    // decoding. The range check comes after decoding, since garbage with -5 gives 500. The range
    // needs start >= 0 and start < end after cutting toward zero, so 2000..2000.9 is empty and
    // -1.5 becomes -1, which is refused.
    const Case cases[] = {
        {path, {{"start_ms", "abc"}, {"end_ms", "1000"}}, 400, "Invalid start_ms/end_ms"},
        {path, {{"start_ms", "0"}, {"end_ms", "1e"}}, 400, "Invalid start_ms/end_ms"},
        {path, {{"start_ms", "nan"}, {"end_ms", "1000"}}, 400, "Invalid start_ms/end_ms"},
        {path, {{"start_ms", ""}, {"end_ms", "1000"}}, 400, "Invalid start_ms/end_ms"},
        {path, {{"start_ms", "abc"}, {"end_ms", "inf"}}, 400, "Invalid start_ms/end_ms"},  // start is read first
        {garbage, {{"start_ms", "abc"}}, 400, "Invalid start_ms/end_ms"},  // before any decoding
        {path, {{"start_ms", "1000"}}, 400, "Invalid trim range"},  // end defaults to 0
        {path, {{"start_ms", "2000"}, {"end_ms", "2000.9"}}, 400, "Invalid trim range"},
        {path, {{"start_ms", "-1.5"}, {"end_ms", "1000"}}, 400, "Invalid trim range"},
        {garbage, {{"start_ms", "-5"}, {"end_ms", "1000"}}, 500, ""},  // decoding comes first
        {garbage, {}, 500, ""},
    };
    for (const Case& c : cases) {
        httplib::MultipartFormDataItems items{harness::file_item("file", c.file, "clip.wav")};
        std::string trace = c.file == garbage ? "garbage" : "clip";
        for (const auto& [k, v] : c.fields) {
            items.push_back(harness::text_item(k, v));
            trace += " " + k + "=" + v;
        }
        SCOPED_TRACE(trace);
        const auto r = post("/api/trim-audio", items);
        if (c.error.empty()) {
            expect_failure(r);
        } else {
            expect_error(r, c.status, c.error);
        }
        // Checked after each case as well as in TearDown, so a leftover file is tied to the case
        // that left it.
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

// whole_ms throws overflow_error for infinity and the handler lets it through. The answer is the
// framework's own 500, without the JSON error body.
TEST_F(Preparation, TrimToInfinityIsTheFrameworksServerError) {
    const std::string path = five_seconds("clip.wav", "pcm_s16le", 8000, 1);
    // In {"inf", "abc"} the start throws before the invalid end is ever read.
    for (const auto& [start, end] : std::vector<std::pair<std::string, std::string>>{
             {"inf", "abc"}, {"0", "1e999"}, {"-Infinity", "100"}}) {
        SCOPED_TRACE(start + ".." + end);
        const auto r = post("/api/trim-audio", {harness::file_item("file", path, "clip.wav"),
                                                harness::text_item("start_ms", start),
                                                harness::text_item("end_ms", end)});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        const json body = json::parse(r->body, nullptr, false);
        EXPECT_FALSE(body.is_object() && body.contains("error")) << r->body;
    }
}

TEST_F(Preparation, TrimThatCannotBeWrittenLeavesNoFile) {
    // An MP3 upload is small, its cut as WAV is not: with the file size limit
    // between the two, storing the upload works and writing the cut fails
    // part-way, after the "_trimmed.wav" file was created.
    const std::string mp3 = dir.file("long.mp3");
    harness::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=44100:duration=5", "-ac", "2", "-c:a",
                     "libmp3lame", "-b:a", "64k", mp3});
    // The upload stays under the 200000-byte limit, while five seconds of 44.1 kHz stereo PCM is
    // larger than it at any sample width of 8 bits or more.
    ASSERT_LT(harness::read_bytes(mp3).size(), 100000u);

    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    // With SIGXFSZ ignored, writing past RLIMIT_FSIZE fails with an error instead of killing the
    // process.
    const auto old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 200000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto r = post("/api/trim-audio", {harness::file_item("file", mp3, "long.mp3"),
                                            harness::text_item("start_ms", "0"),
                                            harness::text_item("end_ms", "5000")});
    // The limit and the signal handler are restored before the result is asserted, so a failed
    // assertion cannot leave them in place for later tests.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    expect_failure(r);
}

TEST_F(Preparation, AnalyzeVoiceOnSilence) {
    const std::string wav = dir.file("silence.wav");
    harness::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "3", "-c:a", "pcm_s16le", wav});
    const auto r = post("/api/analyze-voice", {harness::file_item("file", wav, "silence.wav")});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    // Silence leaves nothing to measure, so the answer is exactly the fall-back amounts.
    EXPECT_EQ(json::parse(r->body), (json{{"nr_amount", 0.3}, {"comp_amount", 0.4}, {"eq_amount", 0.4}}));
}

TEST_F(Preparation, AnalyzeVoiceOnSpeech) {
    const auto r = post("/api/analyze-voice",
                        {harness::file_item("file", harness::data_path("vad/case_a/audio.wav"), "speech.wav")});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const json body = json::parse(r->body);
    ASSERT_EQ(body.size(), 3u);
    for (const char* key : {"nr_amount", "comp_amount", "eq_amount"}) {
        ASSERT_TRUE(body.contains(key) && body[key].is_number_float()) << r->body;
        const double v = body[key];
        EXPECT_GE(v, 0.0);
        EXPECT_LE(v, 1.0);
        // Equal to its own value rounded to two places means the service already rounded it to at
        // most two decimals.
        EXPECT_EQ(v, talvern::round_decimals(v, 2)) << key << " has more than two decimals";
    }
    // The eq amount stays at 0.4 even for measured speech.
    EXPECT_EQ(body["eq_amount"], 0.4);
    // Measured speech gives a crest of its own, not the fall-back 0.33 or 0.4.
    EXPECT_NE(body["comp_amount"], 0.33);
    EXPECT_NE(body["comp_amount"], 0.4);
}

// Four thousand 'x' bytes do not decode, and both endpoints report that as a 500 failure body.
TEST_F(Preparation, AnalyzeVoiceOfAnUndecodableFileFails) {
    const std::string garbage = dir.file("garbage.wav");
    harness::write_bytes(garbage, std::string(4000, 'x'));
    expect_failure(post("/api/analyze-voice", {harness::file_item("file", garbage, "garbage.wav")}));
    expect_failure(post("/api/waveform-peaks", {harness::file_item("file", garbage, "garbage.wav")}));
}

}  // namespace
