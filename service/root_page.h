// The root page: web/index.html served with the launch's token written into it.
#pragma once

#include <optional>
#include <string>

namespace service {

// The marker in index.html that the root page replaces by the token.
inline constexpr const char* TOKEN_PLACEHOLDER = "__APP_TOKEN_PLACEHOLDER__";

// The web directory: <resource base>/web (the source root's web/ when run from
// a build tree, <prefix>/share/talvern/web when installed). When nothing exists
// there, prints "❌ Error: Web directory not found at <path>" and gives nothing.
std::optional<std::string> get_web_dir();

// Reads the page file afresh and replaces every placeholder by `token`.
// Throws std::runtime_error when the file is missing, unreadable or not UTF-8.
std::string render_index(const std::string& index_path, const std::string& token);

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(const std::string& text);

}  // namespace service
