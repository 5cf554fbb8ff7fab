// talvern-cli process: stage texts as they come, then one JSON line of results.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proc/run_program.h"
#include "tests/support/harness.h"

namespace {

// Builds the path from the TALVERN_BINARY_DIR compile definition; the test skips when no file
// stands there, so a build without the command line still passes.
std::string cli() { return std::string(TALVERN_BINARY_DIR) + "/talvern-cli"; }

// Splits on '\n' with getline, so a trailing newline adds no empty last line, and lines[7] is the
// final JSON line when the output ends in one.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(ProcessCli, PrintsStagesThenResults) {
    if (!std::filesystem::exists(cli())) GTEST_SKIP() << "talvern-cli is not built";
    harness::ScratchDir dir;
    const std::string speech = dir.file("speech.wav");
    harness::ffmpeg({"-i", harness::data_path("vad/case_a/audio.wav"), "-t", "4", speech});
    const std::string silence = dir.file("silence.wav");
    harness::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-t", "1", "-c:a", "pcm_s16le", silence});

    const auto out = proc::run_program(
        {cli(), "process", speech, dir.file("a.wav"), "--nr", "0.2", "--target", "-3", "--mode", "peak_db"});
    const std::vector<std::string> lines = lines_of(out.out);
    // Seven stage texts, then the results line; the streamed output is printed on failure so a
    // missing or extra stage can be seen.
    ASSERT_EQ(lines.size(), 8u) << out.out;
    EXPECT_EQ(lines[0], "Загрузка аудио…");
    EXPECT_EQ(lines[5], "Измерение пикового уровня после обработки…");
    EXPECT_EQ(lines[6], "True-peak safe лимитер…");
    // rfind with position 0 only matches at the start, so this checks that the results line begins
    // with output_path as its first key.
    EXPECT_EQ(lines[7].rfind("{\"output_path\":", 0), 0u) << lines[7];
    const auto result = nlohmann::json::parse(lines[7]);
    EXPECT_EQ(result["output_path"], dir.file("a.wav"));
    EXPECT_TRUE(result["measured_lufs"].is_number()) << lines[7];
    EXPECT_TRUE(result["gain_db"].is_number()) << lines[7];
    EXPECT_TRUE(std::filesystem::exists(dir.file("a.wav")));

    // No speech: minus infinity, written as a string since JSON has none.
    const auto quiet = proc::run_program({cli(), "process", silence, dir.file("b.wav")});
    // The results are always the last line, so back() finds them whatever number of stage lines
    // came first.
    const auto quiet_result = nlohmann::json::parse(lines_of(quiet.out).back());
    EXPECT_EQ(quiet_result["measured_lufs"], "-inf");
    EXPECT_EQ(quiet_result["gain_db"], 0.0);
    EXPECT_EQ(lines_of(quiet.out)[5], "Измерение громкости после обработки…");

    // Exit status 2 is expected for bad usage (no output path, a non-numeric --comp), and 1 for a
    // run that starts and fails (an input that does not exist).
    EXPECT_EQ(proc::run_program_unchecked({cli(), "process", speech}).exit_status, 2);
    EXPECT_EQ(proc::run_program_unchecked({cli(), "process", speech, dir.file("c.wav"), "--comp", "lots"}).exit_status,
              2);
    EXPECT_EQ(proc::run_program_unchecked({cli(), "process", dir.file("none.wav"), dir.file("d.wav")}).exit_status,
              1);
}

}  // namespace
