// Loading reports: the escaped text must come out of a real script parser
// unchanged, and reports reach the page only when there is a window.
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/loading.h"
#include "proc/run_program.h"
#include "tests/app/fake_host.h"

namespace {

// The text is compared as hex so that newlines, carriage returns and U+2028/U+2029 in node's
// stdout cannot be altered or mistaken for each other.
std::string hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

// The cases cover non-ASCII text, single quotes, a trailing backslash, text that looks already
// escaped, each kind of line break, the two Unicode separators, a closing script tag and the empty
// string.
const std::string CASES[] = {
    "Проверка ffmpeg…",
    "it's a 'quoted' text",
    "C:\\models\\silero\\",
    "\\' already escaped \\\\'",
    "line one\nline two\r\nline three\r",
    "para\xE2\x80\xA8graph\xE2\x80\xA9 separators",
    "</script><script>alert(1)</script>",
    "",
};

}  // namespace

TEST(JsStringLiteral, EscapesBackslashesFirstThenQuotes) {
    EXPECT_EQ(app::_js_string_literal("a'b"), "a\\'b");
    EXPECT_EQ(app::_js_string_literal("a\\b"), "a\\\\b");
    // In the input backslash-quote, the backslash is doubled first and then the quote gets its own
    // backslash. The result is three backslashes before the quote.
    EXPECT_EQ(app::_js_string_literal("\\'"), "\\\\\\'");
    EXPECT_EQ(app::_js_string_literal("x\ny\rz"), "x\\ny\\rz");
    EXPECT_EQ(app::_js_string_literal("\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xA6"), "\\u2028\\u2029\xE2\x80\xA6");
}

// The script the page receives, run by node against a stand-in window:
// the text that arrives must be the text that was sent.
TEST(JsStringLiteral, ScriptParserGetsTheOriginalTextBack) {
    if (proc::run_program_unchecked({"node", "--version"}).exit_status != 0) GTEST_SKIP() << "node is not installed";
    for (const std::string& text : CASES) {
        SCOPED_TRACE(text);
        test_support::FakeHost host;
        app::_set_loading_error(&host, text);
        ASSERT_EQ(host.scripts.size(), 1u);
        const std::string program =
            "const window = {setError: (t) => process.stdout.write(Buffer.from(t, 'utf8').toString('hex'))};\n" +
            host.scripts[0] + ";\n";
        const auto out = proc::run_program_unchecked({"node", "-e", program});
        ASSERT_EQ(out.exit_status, 0) << out.err;
        EXPECT_EQ(out.out, hex(text));
    }
}

TEST(LoadingReports, ConsoleLineThenPageScript) {
    test_support::FakeHost host;
    testing::internal::CaptureStdout();
    app::_set_loading_status(&host, "Запуск сервера…");
    app::_set_loading_error(&host, "Не удалось найти свободный порт");
    // Each report prints a console line first: status lines start with "… " and errors with "❌ ".
    // Each report then adds one guarded page script.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "… Запуск сервера…\n❌ Не удалось найти свободный порт\n");
    EXPECT_EQ(host.scripts, (std::vector<std::string>{
                                "window.setStatus && window.setStatus('Запуск сервера…')",
                                "window.setError && window.setError('Не удалось найти свободный порт')"}));
}

TEST(LoadingReports, NoWindowOrAFailingPageOnlyPrints) {
    test_support::FakeHost closed;
    closed.window = false;
    test_support::FakeHost failing;
    failing.fail = true;
    testing::internal::CaptureStdout();
    // A null host and a host without a window only print. The failing host's exception is
    // absorbed, and its line is still printed.
    app::_set_loading_status(nullptr, "a");
    app::_set_loading_status(&closed, "b");
    EXPECT_NO_THROW(app::_set_loading_error(&failing, "c"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "… a\n… b\n❌ c\n");
    EXPECT_TRUE(closed.scripts.empty());
}
