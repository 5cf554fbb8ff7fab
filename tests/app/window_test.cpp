// Window mode under a virtual display: the window opens on the loading page,
// start-up runs behind it and reports into it, and the window then loads the
// page from the service; closing the window ends the process with status 0.
#include <filesystem>

#include <gtest/gtest.h>

#include "proc/run_program.h"
#include "tests/support/child.h"
#include "tests/support/harness.h"

namespace fs = std::filesystem;

namespace {

const std::string BINARY_DIR = TALVERN_BINARY_DIR;

bool have_virtual_display() {
    return proc::run_program_unchecked({"sh", "-c", "command -v xvfb-run && command -v import && command -v convert"})
               .exit_status == 0;
}

// Runs the application under xvfb-run until its console shows `pattern`, then
// screenshots the display into <out>/app.png and closes the window.
std::string run_windowed(const std::string& binary, const std::string& out, const std::string& pattern) {
    harness::Child run({"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "bash",
                        harness::source_dir() + "/tests/app/window_smoke.sh", binary,
                        BINARY_DIR + "/talvern_test_close_window", out, pattern});
    EXPECT_EQ(run.wait_exit(180), std::optional<int>(0)) << run.output();
    return run.output();
}

// Pixels of the window's area in the loading page's error colour (#ff6b6b).
int error_coloured_pixels(const std::string& png) {
    const auto out = proc::run_program_unchecked({"convert", png, "-crop", "660x940+0+0", "+repage", "-fill", "black",
                                                  "+opaque", "#FF6B6B", "-format", "%c", "histogram:info:-"});
    // One line per colour: "   <count>: (r,g,b) #RRGGBB ..."; black is everything else.
    const size_t at = out.out.find("#FF6B6B");
    if (at == std::string::npos) return 0;
    const size_t line = out.out.rfind('\n', at);
    return std::atoi(out.out.c_str() + (line == std::string::npos ? 0 : line + 1));
}

}  // namespace

TEST(WindowMode, WindowLoadsTheServicePageAndClosingEndsTheProcess) {
    if (!have_virtual_display()) GTEST_SKIP() << "xvfb-run or ImageMagick is not installed";
    if (!fs::exists(harness::source_dir() + "/models/silero-vad/silero_vad.onnx"))
        GTEST_SKIP() << "speech model not fetched (scripts/fetch_models.sh)";
    harness::ScratchDir out;
    const std::string script_out = run_windowed(BINARY_DIR + "/talvern", out.path, "\"GET / HTTP/1.1\" 200");
    const std::string console = harness::read_bytes(out.file("console.txt"));
    EXPECT_NE(script_out.find("exit status 0\n"), std::string::npos) << script_out << console;
    EXPECT_EQ(console.find("Native window unavailable"), std::string::npos) << console;
    const size_t started = console.find("✅ Server started: http://127.0.0.1:");
    ASSERT_NE(started, std::string::npos) << console;
    // The probe fetches "/" before the line; the window fetches it after.
    EXPECT_NE(console.find("\"GET / HTTP/1.1\" 200", started), std::string::npos) << console;
    ASSERT_TRUE(fs::exists(out.file("app.png")));
    EXPECT_EQ(error_coloured_pixels(out.file("app.png")), 0);
    fs::copy_file(out.file("app.png"), BINARY_DIR + "/window_app.png", fs::copy_options::overwrite_existing);
}

// Reports sent while the loading page is still loading must not be lost: an
// engine that fails at once still shows its error on the page.
TEST(WindowMode, StartupErrorShowsOnTheLoadingPageAndTheWindowStaysOpen) {
    if (!have_virtual_display()) GTEST_SKIP() << "xvfb-run or ImageMagick is not installed";
    harness::ScratchDir tree;  // <tree>/bin/talvern with web/ but no models/
    fs::create_directories(tree.file("bin"));
    fs::copy_file(BINARY_DIR + "/talvern", tree.file("bin/talvern"));
    fs::copy(harness::source_dir() + "/web", tree.file("web"));
    harness::ScratchDir out;
    const std::string script_out = run_windowed(tree.file("bin/talvern"), out.path, "❌ Ошибка запуска: ");
    const std::string console = harness::read_bytes(out.file("console.txt"));
    EXPECT_NE(script_out.find("exit status 0\n"), std::string::npos) << script_out << console;
    EXPECT_NE(console.find("❌ Ошибка запуска: "), std::string::npos) << console;
    ASSERT_TRUE(fs::exists(out.file("app.png")));
    EXPECT_GT(error_coloured_pixels(out.file("app.png")), 100) << "the error is not on the loading page";
    fs::copy_file(out.file("app.png"), BINARY_DIR + "/window_loading_error.png", fs::copy_options::overwrite_existing);
}

// The page bridge: a page of the service calls native operations and gets
// their results (or a failure's text); a page of any other origin is refused.
TEST(WindowMode, BridgeServesTheApplicationPageOnly) {
    if (!have_virtual_display()) GTEST_SKIP() << "xvfb-run is not installed";
    harness::Child probe({"/usr/bin/xvfb-run", "-a", BINARY_DIR + "/talvern_test_bridge_probe"});
    ASSERT_EQ(probe.wait_exit(120), std::optional<int>(0)) << probe.output();
    const std::string out = probe.output();
    EXPECT_NE(out.find("REPORT {\"has_api\":true,\"echo\":{\"args\":[\"a\",2,{\"k\":[1]}],\"operation\":\"echo\"},"
                       "\"fail\":\"refused on purpose\"}\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("REPORT {\"other\":\"The bridge serves only the application page\"}\n"), std::string::npos) << out;
}
