// The application binary end to end in console mode (no display): banner,
// start-up, the served page and its token, Ctrl+C; and its failure exits.
#include <signal.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/support/child.h"
#include "tests/support/harness.h"

namespace fs = std::filesystem;

namespace {

const std::string BINARY = std::string(TALVERN_BINARY_DIR) + "/talvern";
// The banner must be the very first output. The check rfind(BANNER, 0) == 0 is a prefix test.
const std::string BANNER =
    "\n"
    "    ╔════════════════════════════════════╗\n"
    "    ║  Talvern v1.0.0                    ║\n"
    "    ║  Audio Processing for TV Production║\n"
    "    ╚════════════════════════════════════╝\n"
    "    \n";
const std::string STARTED = "✅ Server started: http://127.0.0.1:";

// Tests that start a server skip when this model file is absent.
bool model_present() {
    return fs::exists(harness::source_dir() + "/models/silero-vad/silero_vad.onnx");
}

// With both display variables mapped to no value, the binary finds no display and runs in console
// mode. BROWSER is also mapped to no value, so no opener is configured unless a test sets one.
harness::ChildOptions console_env() {
    harness::ChildOptions o;
    o.env["DISPLAY"] = std::nullopt;
    o.env["WAYLAND_DISPLAY"] = std::nullopt;
    o.env["BROWSER"] = std::nullopt;
    return o;
}

// Returns -1 when no complete "started" line is present. The trailing \n in the pattern rejects a
// line that is still being written.
int started_port(const std::string& output) {
    std::smatch m;
    if (!std::regex_search(output, m, std::regex("✅ Server started: http://127\\.0\\.0\\.1:(\\d+)\n"))) return -1;
    return std::stoi(m[1]);
}

// Returns an empty string both when the request fails and when the page has no APP_TOKEN
// assignment. The size checks that follow then fail instead of crashing.
std::string page_token(httplib::Client& client) {
    auto res = client.Get("/");
    if (!res || res->status != 200) return "";
    std::smatch m;
    return std::regex_search(res->body, m, std::regex("APP_TOKEN = '([^']*)'")) ? m[1].str() : "";
}

// A copy of the binary in a tree of its own: <root>/bin/talvern, so its
// resource base is <root>, which the test fills as it needs.
struct CopiedTree {
    harness::ScratchDir dir;
    std::string binary;
    // The binary resolves its resources from its own location. A copy under <root>/bin therefore
    // sees an empty <root> until the test adds web/ or models/.
    CopiedTree() {
        fs::create_directories(dir.path + "/bin");
        binary = dir.path + "/bin/talvern";
        fs::copy_file(BINARY, binary);
    }
    // Passing with_index as false leaves only loading.html. This is the case for the start-up
    // timeout test.
    void copy_web(bool with_index) {
        fs::create_directories(dir.path + "/web");
        fs::copy_file(harness::source_dir() + "/web/loading.html", dir.path + "/web/loading.html");
        if (with_index) fs::copy_file(harness::source_dir() + "/web/index.html", dir.path + "/web/index.html");
    }
    // A symlink gives the copied tree the fetched models without duplicating them.
    void link_models() { fs::create_directory_symlink(harness::source_dir() + "/models", dir.path + "/models"); }
};

}  // namespace

TEST(AppEndToEnd, ConsoleModeServesThePageAndStopsOnCtrlC) {
    if (!model_present()) GTEST_SKIP() << "speech model not fetched (scripts/fetch_models.sh)";
    harness::ScratchDir scratch;
    const std::string opener = scratch.file("opener.sh"), opened = scratch.file("opened.txt");
    // The fake opener writes its first argument, the URL the app asked to open, to opened.txt. The
    // test then compares that URL with the served address.
    harness::write_bytes(opener, "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened + "'\n");
    fs::permissions(opener, fs::perms::owner_all);

    harness::ChildOptions env = console_env();
    env.env["BROWSER"] = opener;
    harness::Child first({BINARY}, env);
    // The 120-second wait leaves time for the ffmpeg check and for model loading before the prompt
    // appears.
    ASSERT_TRUE(first.wait_for("Press Ctrl+C to stop\n\n", 120)) << first.output();
    const std::string out = first.output();
    const int port = started_port(out);
    ASSERT_GT(port, 0) << out;
    const std::string url = "http://127.0.0.1:" + std::to_string(port);

    EXPECT_EQ(out.rfind(BANNER, 0), 0u) << out;
    EXPECT_NE(out.find("📁 Web directory: " + harness::source_dir() + "/web\n"), std::string::npos) << out;
    EXPECT_NE(out.find("⚠️  Native window unavailable (no display"), std::string::npos) << out;
    // A line that is missing gives npos, the largest size_t, which breaks the ordering chain. The
    // last line, e, is already known to be present from wait_for above.
    const size_t a = out.find("… Проверка ffmpeg…\n"), b = out.find("… Загрузка AI-моделей…\n"),
                 c = out.find("… Запуск сервера…\n"), d = out.find(STARTED), e = out.find("Press Ctrl+C to stop\n\n");
    EXPECT_TRUE(a < b && b < c && c < d && d < e) << out;
    EXPECT_EQ(harness::read_bytes(opened), url);

    httplib::Client client("127.0.0.1", port);
    const std::string token = page_token(client);
    ASSERT_EQ(token.size(), 43u);
    // A request without the header is refused with 403. With the token, the same unknown path gets
    // 404, which shows the token passed the check before routing.
    EXPECT_EQ(client.Get("/api/nothing")->status, 403);
    EXPECT_EQ(client.Get("/api/nothing", {{"X-App-Token", token}})->status, 404);

    // A second launch, without a usable opener: a new token, and the first
    // launch's token is refused.
    harness::Child second({BINARY}, console_env());
    ASSERT_TRUE(second.wait_for("Press Ctrl+C to stop\n\n", 120)) << second.output();
    const int port2 = started_port(second.output());
    ASSERT_GT(port2, 0);
    // The first instance still holds its port, so the second must bind a different one.
    EXPECT_NE(port2, port);
    EXPECT_NE(second.output().find("⚠️  Could not open a browser. Open http://127.0.0.1:" + std::to_string(port2) +
                                   " yourself.\n"),
              std::string::npos)
        << second.output();
    httplib::Client client2("127.0.0.1", port2);
    const std::string token2 = page_token(client2);
    EXPECT_EQ(token2.size(), 43u);
    EXPECT_NE(token2, token);
    // The second instance refuses the first instance's token, so each process checks only its own
    // token.
    EXPECT_EQ(client2.Get("/api/nothing", {{"X-App-Token", token}})->status, 403);

    // Each child gets SIGINT and must exit with status 0. The farewell line must come last, and
    // the token must never appear in the console output.
    for (harness::Child* child : {&first, &second}) {
        child->signal(SIGINT);
        EXPECT_EQ(child->wait_exit(30), std::optional<int>(0));
        EXPECT_TRUE(child->output().ends_with("\n\n👋 Shutting down...\n")) << child->output();
        EXPECT_EQ(child->output().find(token), std::string::npos) << "the token was printed";
    }
}

TEST(AppEndToEnd, MissingWebDirectoryExitsWithStatusOne) {
    CopiedTree tree;
    harness::Child run({tree.binary}, console_env());
    // Without web/ next to the copied binary, it prints only the banner and one error line, then
    // exits with status 1 without starting anything.
    EXPECT_EQ(run.wait_exit(30), std::optional<int>(1));
    EXPECT_EQ(run.output(), BANNER + "❌ Error: Web directory not found at " + tree.dir.path + "/web\n");

    // Without console streams the same run still ends normally.
    harness::ChildOptions closed = console_env();
    // With the console streams closed, the same run must still end with status 1 and not be killed
    // by a signal.
    closed.close_output = true;
    harness::Child silent({tree.binary}, closed);
    EXPECT_EQ(silent.wait_exit(30), std::optional<int>(1));
}

TEST(AppEndToEnd, EngineFailureIsReportedAndTheProcessWaitsForCtrlC) {
    CopiedTree tree;
    tree.copy_web(true);  // no models/ beside it
    harness::Child run({tree.binary}, console_env());
    // The Russian error line appears first. Waiting for the next newline after it lets the English
    // line that follows finish arriving.
    ASSERT_TRUE(run.wait_for("❌ Ошибка запуска: ", 60)) << run.output();
    ASSERT_TRUE(run.wait_for("\n", 5));
    const std::string out = run.output();
    EXPECT_NE(out.find("❌ Startup error: "), std::string::npos) << out;
    EXPECT_EQ(out.find(STARTED), std::string::npos) << out;
    // wait_exit returns nullopt when the process is still running after one second.
    EXPECT_EQ(run.wait_exit(1), std::nullopt) << "the process must keep waiting";
    run.signal(SIGINT);
    EXPECT_EQ(run.wait_exit(30), std::optional<int>(0));
    EXPECT_TRUE(run.output().ends_with("\n\n👋 Shutting down...\n")) << run.output();
}

// Every readiness probe gets a server error while index.html is missing;
// start-up gives up after 15 s.
TEST(AppEndToEnd, MissingIndexPageIsAStartupTimeout) {
    if (!model_present()) GTEST_SKIP() << "speech model not fetched (scripts/fetch_models.sh)";
    CopiedTree tree;
    tree.copy_web(false);
    tree.link_models();
    harness::Child run({tree.binary}, console_env());
    // Without index.html, every readiness probe gets 500, so start-up reports its timeout instead
    // of the "started" line.
    ASSERT_TRUE(run.wait_for("❌ Сервер не запустился за отведённое время\n", 60)) << run.output();
    const std::string out = run.output();
    // The access log line shows that the probe reached the server and received 500.
    EXPECT_NE(out.find("\"GET / HTTP/1.1\" 500\n"), std::string::npos) << out;
    EXPECT_EQ(out.find(STARTED), std::string::npos) << out;
    run.signal(SIGINT);
    EXPECT_EQ(run.wait_exit(30), std::optional<int>(0));
}
