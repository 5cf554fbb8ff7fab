// Constructing the engine: the model directory beside web/, the loaded
// detector, and a clear failure when the directory or its model is wrong.
#include <gtest/gtest.h>

#include <filesystem>

#include "proc/run_program.h"
#include "talvern/resources.h"
#include "talvern/talvern.h"
#include "tests/support/harness.h"
#include "vad/silero_model.h"

namespace {

namespace fs = std::filesystem;
using talvern::Talvern;

// The CLI tests below rely on this equality to predict the model directory that appears in their
// error messages.
TEST(EngineConstruction, ModelDirectoryIsModelsSileroVadUnderTheResourceBase) {
    EXPECT_EQ(fs::path(talvern::_silero_dir()), fs::path(talvern::resource_base_dir()) / "models" / "silero-vad");
    // Run from a build tree, the base is the source root, where web/ lives too.
    EXPECT_TRUE(fs::equivalent(talvern::resource_base_dir(), harness::source_dir()));
    EXPECT_TRUE(fs::is_directory(fs::path(talvern::resource_base_dir()) / "web"));
}

// The default constructor loads the real detector from the model directory. The two-argument form
// takes the threshold first and the sample rate second, here 0.3 at 16000.
TEST(EngineConstruction, DefaultsAndTheLoadedDetector) {
    const Talvern t;
    EXPECT_EQ(t.vad_threshold, 0.5);
    EXPECT_EQ(t.vad_sample_rate, 16000);
    const Talvern tuned(0.3, 16000);
    EXPECT_EQ(tuned.vad_threshold, 0.3);
}

// A LoadedDetector is accepted only with a model and a non-empty first operation. Each of the
// three shapes below lacks one of these, and building an engine from it must throw
// std::runtime_error.
TEST(EngineConstruction, LoadResultOfAnotherShapeIsRefused) {
    const auto model = vad::SileroModel::load_onnx(talvern::_silero_dir() + "/silero_vad.onnx");
    const vad::SpeechTimestampsFn op = [](const std::vector<float>&, const vad::SileroModel&, int, double) {
        return std::vector<vad::SpeechTimestamp>{};
    };
    std::vector<vad::LoadedDetector> broken(3);
    broken[0].utils = {op};                  // no model
    broken[1].model = model;                 // no operations
    broken[2].model = model;
    broken[2].utils = {vad::SpeechTimestampsFn{}, op};  // first operation empty
    // The throw must come from construction itself; no detection call is made.
    for (auto& d : broken) EXPECT_THROW(Talvern{std::move(d)}, std::runtime_error);
}

// talvern-cli copied into <scratch>/build/, so that its resource base (and with
// it the model directory) is <scratch>.
struct RelocatedCli {
    // root is declared before exe and model_dir so it is constructed first, because both of their
    // initialisers call root.file.
    harness::ScratchDir root;
    std::string exe = root.file("build/talvern-cli");
    std::string model_dir = root.file("models/silero-vad");
    RelocatedCli() {
        fs::create_directories(root.file("build"));
        // Only the binary is copied, so <scratch>/models does not exist yet, which is the first
        // failure case below.
        fs::copy_file(std::string(TALVERN_BINARY_DIR) + "/talvern-cli", exe);
    }
    proc::ProgramOutput speech(const std::string& file) const {
        // Callers read exit_status, out and err from the result, including after an exit status of
        // 1.
        return proc::run_program_unchecked({exe, "speech", file});
    }
};

// The four steps share one relocated copy and build on one another: no directory, then an empty
// one, then a file that is not a model, then the real model. Reordering them changes which message
// is expected.
TEST(EngineConstruction, MissingEmptyOrWrongModelDirectoryFailsWithAClearMessage) {
    ASSERT_TRUE(fs::exists(std::string(TALVERN_BINARY_DIR) + "/talvern-cli")) << "build talvern-cli first";
    const std::string wav = harness::data_path("vad/case_a/audio.wav");
    RelocatedCli cli;

    auto out = cli.speech(wav);
    EXPECT_EQ(out.exit_status, 1);
    // find lets other text surround the message in stderr, but the full expected path must be part
    // of it.
    EXPECT_NE(out.err.find("Speech detector model directory not found: " + cli.model_dir), std::string::npos) << out.err;
    // A failed run prints nothing on stdout, so a caller parsing the JSON gets no partial output.
    EXPECT_EQ(out.out, "");

    fs::create_directories(cli.model_dir);
    out = cli.speech(wav);
    EXPECT_EQ(out.exit_status, 1);
    EXPECT_NE(out.err.find("Speech detector model file not found: " + cli.model_dir + "/silero_vad.onnx"),
              std::string::npos)
        << out.err;

    harness::write_bytes(cli.model_dir + "/silero_vad.onnx", "not a model");
    out = cli.speech(wav);
    EXPECT_EQ(out.exit_status, 1);
    // Only this fragment is matched, so any further detail the loader adds to its message does not
    // matter.
    EXPECT_NE(out.err.find("is not an ONNX model"), std::string::npos) << out.err;

    // With the real model in place the same copy works.
    fs::copy_file(talvern::_silero_dir() + "/silero_vad.onnx", cli.model_dir + "/silero_vad.onnx",
                  fs::copy_options::overwrite_existing);
    out = cli.speech(wav);
    EXPECT_EQ(out.exit_status, 0) << out.err;
}

// The three regions match those the engine test expects for the same clip, printed as one JSON
// array line on stdout.
TEST(SpeechCommand, PrintsTheRegionsAsJson) {
    const auto out = proc::run_program_unchecked(
        {std::string(TALVERN_BINARY_DIR) + "/talvern-cli", "speech", harness::data_path("vad/case_a/audio.wav")});
    EXPECT_EQ(out.exit_status, 0) << out.err;
    EXPECT_EQ(out.out,
              "[{\"start_ms\":386,\"end_ms\":3102},{\"start_ms\":4194,\"end_ms\":5950},"
              "{\"start_ms\":6530,\"end_ms\":7134}]\n");

    harness::ScratchDir dir;
    // One second of 22050 Hz silence goes through conversion to 16 kHz and must print an empty
    // array, not nothing.
    harness::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=22050:cl=mono", "-t", "1", dir.file("silence.wav")});
    const auto silent = proc::run_program_unchecked(
        {std::string(TALVERN_BINARY_DIR) + "/talvern-cli", "speech", dir.file("silence.wav")});
    EXPECT_EQ(silent.exit_status, 0) << silent.err;
    EXPECT_EQ(silent.out, "[]\n");
}

}  // namespace
