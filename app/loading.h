// Progress reports into the loading page while start-up runs.
#pragma once

#include <string>

namespace app {

// What start-up needs from the native window. Both operations may be called
// from any thread; the window marshals them onto its own loop.
class LoadingHost {
public:
    virtual ~LoadingHost() = default;
    virtual bool has_window() const = 0;
    virtual void evaluate_script(const std::string& script) = 0;  // into the first window's page
    virtual void load_url(const std::string& url) = 0;            // into the first window
};

// Escapes `text` for use inside a single-quoted script string: backslash and
// single quote, and also line feed, carriage return, U+2028 and U+2029, so a
// multi-line failure text still reaches the page.
std::string _js_string_literal(const std::string& text);

// Prints "… <text>", then calls window.setStatus(text) in the page when there is one.
void _set_loading_status(LoadingHost* host, const std::string& text);
// Prints "❌ <text>", then calls window.setError(text) in the page when there is one.
void _set_loading_error(LoadingHost* host, const std::string& text);

}  // namespace app
