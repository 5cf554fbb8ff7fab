// Numbers typed into form fields, read the way the page's values have always
// been read: decimal text with optional surrounding whitespace, an optional
// sign, digits grouped by single underscores ("1_000"), an optional exponent,
// and the words "inf", "infinity" and "nan" in any letter case.
#pragma once

#include <optional>
#include <string>

namespace service {

// The number, or nothing when the text is not one. Values too large for a
// double become +-infinity, values too small become zero; never locale-dependent.
std::optional<double> parse_form_number(const std::string& text);

}  // namespace service
