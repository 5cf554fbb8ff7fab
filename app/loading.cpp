/*
 * Sends start-up progress and failure texts to the console and, when a window exists, into the
 * loading page by calling one of its global functions with the text as a quoted script string.
 */
#include "app/loading.h"

#include <iostream>

namespace app {

// For example, it's followed by a line feed becomes it\'s\n, so the text can neither close the
// quote nor break the line of the generated call.
std::string _js_string_literal(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') out += "\\\\";
        else if (c == '\'') out += "\\'";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                 (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            // U+2028 / U+2029 end a line inside a script string.
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else out += c;
    }
    return out;
}

namespace {
void report(LoadingHost* host, const char* console_prefix, const char* function, const std::string& text) {
    std::cout << console_prefix << text << std::endl;
    if (!host) return;
    try {
        if (!host->has_window()) return;
        host->evaluate_script(std::string("window.") + function + " && window." + function + "('" +
                              _js_string_literal(text) + "')");
    } catch (...) {
        // A page that cannot take the report keeps its last state.
    }
}
}  // namespace

void _set_loading_status(LoadingHost* host, const std::string& text) { report(host, "… ", "setStatus", text); }

void _set_loading_error(LoadingHost* host, const std::string& text) { report(host, "❌ ", "setError", text); }

}  // namespace app
