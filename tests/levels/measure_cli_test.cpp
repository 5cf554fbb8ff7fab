// talvern-cli measure: a file's format, loudness and peak as one JSON object.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proc/run_program.h"
#include "tests/audio/test_signals.h"
#include "tests/support/harness.h"

namespace {

using nlohmann::json;

// The path is fixed at build time from TALVERN_BINARY_DIR.
std::string cli() { return std::string(TALVERN_BINARY_DIR) + "/talvern-cli"; }

TEST(MeasureCli, PrintsFormatLoudnessAndPeak) {
    if (!std::filesystem::exists(cli())) GTEST_SKIP() << "talvern-cli is not built";
    harness::ScratchDir dir;
    // EBU Tech 3341's first tone, stored as FLAC under a ".wav" name.
    const std::string tone = dir.file("tone.wav");
    // 20 s of 1 kHz at -23 dBFS, stereo, 16-bit, re-encoded as FLAC under a .wav name, so measure
    // has to decode by content.
    test_signals::sine_clip(1000, -23, 20, 48000, 2, 2).export_wav(dir.file("src.wav"));
    harness::ffmpeg({"-i", dir.file("src.wav"), "-c:a", "flac", "-f", "flac", tone});
    const auto out = proc::run_program({cli(), "measure", tone}).out;
    const json m = json::parse(out);
    EXPECT_EQ(m["duration_ms"], 20000);
    EXPECT_EQ(m["frame_rate"], 48000);
    EXPECT_EQ(m["sample_width"], 2);
    EXPECT_EQ(m["channels"], 2);
    EXPECT_NEAR(m["integrated_lufs"].get<double>(), -23.0, 0.1);
    // The level given to sine_clip is the tone's peak.
    EXPECT_NEAR(m["peak_dbfs"].get<double>(), -23.0, 0.01);
    // Offset 2 is just past the opening brace and quote, so duration_ms is the first key.
    EXPECT_EQ(out.find("duration_ms"), 2u);  // keys in the documented order
    EXPECT_LT(out.find("integrated_lufs"), out.find("peak_dbfs"));

    // Silence has neither loudness nor peak.
    const std::string silence = dir.file("silence.wav");
    // 8000 zero samples at 8000 Hz, 8-bit mono, is 1000 ms; JSON has no infinity, so both levels
    // print as the string "-inf".
    test_signals::clip_of(std::vector<std::int32_t>(8000), 8000, 1, 1).export_wav(silence);
    EXPECT_EQ(json::parse(proc::run_program({cli(), "measure", silence}).out),
              (json{{"duration_ms", 1000}, {"frame_rate", 8000}, {"sample_width", 1}, {"channels", 1},
                    {"integrated_lufs", "-inf"}, {"peak_dbfs", "-inf"}}));
}

TEST(MeasureCli, AFileThatCannotBeDecodedExitsWithOne) {
    if (!std::filesystem::exists(cli())) GTEST_SKIP() << "talvern-cli is not built";
    harness::ScratchDir dir;
    const std::string junk = dir.file("junk.wav");
    harness::write_bytes(junk, "not audio at all");
    const auto r = proc::run_program_unchecked({cli(), "measure", junk});
    // A decode failure gives status 1, no standard output and the file named on standard error,
    // while a missing argument gives 2.
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Cannot decode '" + junk + "'"), std::string::npos) << r.err;
    EXPECT_EQ(proc::run_program_unchecked({cli(), "measure"}).exit_status, 2);
}

}  // namespace
