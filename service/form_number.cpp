#include "service/form_number.h"

#include <locale.h>
#include <stdlib.h>

#include <cctype>
#include <limits>

namespace service {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' ||
           (c >= '\x1c' && c <= '\x1f');
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_lower(const std::string& text, const char* word) {
    std::string lower;
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == word;
}

// Reads digits with single underscores between them from text[i]; appends the
// digits to out. False when there is no digit or an underscore is misplaced.
bool read_digits(const std::string& text, std::size_t& i, std::string& out) {
    if (i >= text.size() || !is_digit(text[i])) return false;
    while (i < text.size()) {
        if (is_digit(text[i])) {
            out += text[i++];
        } else if (text[i] == '_' && i + 1 < text.size() && is_digit(text[i + 1])) {
            ++i;
        } else {
            break;
        }
    }
    return true;
}

// strtod in the "C" locale: the GUI toolkit may have set a locale whose
// decimal separator is a comma.
double c_strtod(const std::string& text) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    return strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace

std::optional<double> parse_form_number(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    std::string body = text.substr(begin, end - begin);

    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.erase(0, 1);
    }
    if (equals_lower(body, "inf") || equals_lower(body, "infinity")) {
        const double inf = std::numeric_limits<double>::infinity();
        return negative ? -inf : inf;
    }
    if (equals_lower(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

    // [digits] "." digits | digits ["."], then an optional exponent.
    std::string plain = negative ? "-" : "";
    std::size_t i = 0;
    const bool whole = read_digits(body, i, plain);
    bool fraction = false;
    if (i < body.size() && body[i] == '.') {
        plain += body[i++];
        fraction = read_digits(body, i, plain);
    }
    if (!whole && !fraction) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        plain += body[i++];
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) plain += body[i++];
        if (!read_digits(body, i, plain)) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    return c_strtod(plain);
}

}  // namespace service
