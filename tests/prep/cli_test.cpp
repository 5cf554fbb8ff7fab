// talvern-cli peaks, extract and analyze: the same engine operations as the endpoints.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proc/run_program.h"
#include "tests/support/harness.h"
#include "tests/support/media_check.h"

namespace {

using nlohmann::json;

std::string cli() { return std::string(TALVERN_BINARY_DIR) + "/talvern-cli"; }

TEST(PreparationCli, PeaksExtractAnalyze) {
    if (!std::filesystem::exists(cli())) GTEST_SKIP() << "talvern-cli is not built";
    harness::ScratchDir dir;
    const std::string mkv = dir.file("clip.mkv");
    // One second of test video with silent 22050 Hz stereo 16-bit PCM audio.
    harness::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-f", "lavfi", "-i",
                     "anullsrc=r=22050:cl=stereo", "-t", "1", "-c:v", "mpeg4", "-c:a", "pcm_s16le", mkv});

    const std::string wav = dir.file("sound.wav");
    // If extract appended, the file would not parse as a single WAV below.
    harness::write_bytes(wav, "stale");  // replaced, not appended to
    proc::run_program({cli(), "extract", mkv, wav});
    const auto extracted = media_check::parse_wav(harness::read_bytes(wav));
    // The source is 22050 Hz 16-bit, so extract writes 48000 Hz 24-bit whatever the input.
    EXPECT_EQ(extracted.frame_rate, 48000);
    EXPECT_EQ(extracted.bits, 24);
    EXPECT_EQ(extracted.channels, 2);

    auto peaks = json::parse(proc::run_program({cli(), "peaks", wav, "--buckets", "10"}).out);
    EXPECT_EQ(peaks["duration_ms"], 1000);
    // Silence gives ten [0, 0] pairs, one per bucket; zero buckets is refused with the usage
    // status 2.
    EXPECT_EQ(peaks["peaks"], json(std::vector<json>(10, json{0.0, 0.0})));
    EXPECT_EQ(proc::run_program_unchecked({cli(), "peaks", wav, "--buckets", "0"}).exit_status, 2);

    // These are the amounts analyze reports for this silent track.
    EXPECT_EQ(json::parse(proc::run_program({cli(), "analyze", wav}).out),
              (json{{"nr_amount", 0.3}, {"comp_amount", 0.4}, {"eq_amount", 0.4}}));
    EXPECT_NE(proc::run_program_unchecked({cli(), "extract", dir.file("missing.mkv"), wav}).exit_status, 0);
}

}  // namespace
