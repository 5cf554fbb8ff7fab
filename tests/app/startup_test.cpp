// The start-up routine's failure paths, with a stand-in window and engine.
#include <gtest/gtest.h>

#include "app/startup.h"
#include "service/service.h"
#include "tests/app/fake_host.h"
#include "tests/app/port_block.h"

namespace {

// Builds the script the host is expected to run for a progress report; the `window.setStatus &&`
// guard makes the call a no-op if the page defines no such function. The text goes between single
// quotes unchanged.
std::string status(const std::string& text) { return "window.setStatus && window.setStatus('" + text + "')"; }
// Builds the expected error script the same way. The text is pasted in as given, so callers pass
// it already escaped, as the engine-failure test does.
std::string error(const std::string& text) { return "window.setError && window.setError('" + text + "')"; }

// Makes the ffmpeg check do nothing and records each URL the browser step would open. The lambda
// captures `opened` by reference, so the vector must outlive the returned steps.
app::StartupSteps quiet_steps(std::vector<std::string>& opened) {
    app::StartupSteps steps;
    steps.ensure_ffmpeg = [] {};
    steps.open_browser = [&opened](const std::string& url) { opened.push_back(url); };
    return steps;
}

}  // namespace

TEST(Startup, EngineFailureReachesTheConsoleAndThePage) {
    std::vector<std::string> opened;
    app::StartupSteps steps = quiet_steps(opened);
    // The message holds a single quote, a newline and backslashes, so it exercises both the plain
    // console output and the escaping for the page.
    steps.make_engine = []() -> std::unique_ptr<talvern::Talvern> {
        throw std::runtime_error("cannot load 'silero_vad.onnx'\nfrom C:\\models");
    };
    test_support::FakeHost host;
    testing::internal::CaptureStdout();
    app::_startup(&host, steps);
    const std::string console = testing::internal::GetCapturedStdout();

    // The console gets the raw message twice, once in the English line and once in the Russian
    // line. The newline and backslash are printed as they are.
    EXPECT_EQ(console,
              "… Проверка ffmpeg…\n"
              "… Загрузка AI-моделей…\n"
              "❌ Startup error: cannot load 'silero_vad.onnx'\nfrom C:\\models\n"
              "❌ Ошибка запуска: cannot load 'silero_vad.onnx'\nfrom C:\\models\n");
    // In the page script, the quote becomes \', the newline becomes the two characters \n, and
    // each backslash is doubled. The two status reports before it are unescaped.
    EXPECT_EQ(host.scripts,
              (std::vector<std::string>{status("Проверка ffmpeg…"), status("Загрузка AI-моделей…"),
                                        error("Ошибка запуска: cannot load \\'silero_vad.onnx\\'\\nfrom C:\\\\models")}));
    EXPECT_TRUE(host.urls.empty());
    EXPECT_TRUE(opened.empty());
    // After a failed start-up, the service's processor is still expected to be null.
    EXPECT_EQ(service::processor, nullptr);
}

TEST(Startup, NoFreePortIsReportedAndNothingListens) {
    std::vector<std::string> opened;
    app::StartupSteps steps = quiet_steps(opened);
    test_support::PortBlock all_taken(10);
    // The port search starts at the base of `all_taken`, and the test expects no free port to be
    // found from there.
    steps.first_port = all_taken.base;
    steps.make_engine = [] { return std::unique_ptr<talvern::Talvern>(); };  // the engine plays no part here
    test_support::FakeHost host;
    testing::internal::CaptureStdout();
    app::_startup(&host, steps);
    const std::string console = testing::internal::GetCapturedStdout();

    EXPECT_EQ(console, "… Проверка ffmpeg…\n… Загрузка AI-моделей…\n… Запуск сервера…\n❌ Не удалось найти свободный порт\n");
    // Three status reports plus the error make four scripts; only the last one is compared.
    ASSERT_EQ(host.scripts.size(), 4u);
    EXPECT_EQ(host.scripts.back(), error("Не удалось найти свободный порт"));
    EXPECT_TRUE(host.urls.empty());
    EXPECT_TRUE(opened.empty());
}

TEST(Startup, ConsoleModeFailureOnlyPrints) {
    std::vector<std::string> opened;
    app::StartupSteps steps = quiet_steps(opened);
    // A failure at the very first step means the model-loading report never appears.
    steps.ensure_ffmpeg = [] { throw std::runtime_error("boom"); };
    testing::internal::CaptureStdout();
    // A null host is console mode: the failure must not escape `_startup`, and nothing is sent
    // anywhere but stdout.
    EXPECT_NO_THROW(app::_startup(nullptr, steps));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "… Проверка ffmpeg…\n❌ Startup error: boom\n❌ Ошибка запуска: boom\n");
}
