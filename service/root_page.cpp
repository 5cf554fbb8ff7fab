/*
 * Finds the web directory under the resource base and renders the root page. render_index reads
 * index.html in binary mode and rejects it unless is_valid_utf8 accepts it. It then copies the
 * page with every TOKEN_PLACEHOLDER occurrence replaced by the token. The file is read again on
 * each call.
 */
#include "service/root_page.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "talvern/resources.h"

namespace service {

namespace fs = std::filesystem;

std::optional<std::string> get_web_dir() {
    const std::string dir = (fs::path(talvern::resource_base_dir()) / "web").string();
    std::error_code ec;
    // Only existence is tested: a filesystem error counts as absence through the error_code, and a
    // plain file at that path also passes.
    if (!fs::exists(dir, ec)) {
        std::cout << "❌ Error: Web directory not found at " << dir << std::endl;
        return std::nullopt;
    }
    return dir;
}

bool is_valid_utf8(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        size_t len;
        char32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07;
        } else {
            // A stray continuation byte, 0x80 to 0xBF, matches none of the lead patterns and ends
            // up here.
            return false;
        }
        // A lead byte whose sequence runs past the end of the text fails.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // Overlong forms fail the minimum for their length: C0 80 decodes to 0 with len 2, which
        // is below 0x80.
        if (cp < smallest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::string render_index(const std::string& index_path, const std::string& token) {
    std::ifstream in(index_path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + index_path);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw std::runtime_error("Cannot read " + index_path);
    std::string page = ss.str();
    if (!is_valid_utf8(page)) throw std::runtime_error(index_path + " is not valid UTF-8");

    const std::string marker = TOKEN_PLACEHOLDER;
    std::string out;
    out.reserve(page.size());
    size_t from = 0;
    // The search resumes in page after the marker, so a token that contains the marker is not
    // replaced again.
    for (size_t at; (at = page.find(marker, from)) != std::string::npos; from = at + marker.size()) {
        out.append(page, from, at - from);
        out += token;
    }
    out.append(page, from, std::string::npos);
    return out;
}

}  // namespace service
