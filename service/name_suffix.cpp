#include "service/name_suffix.h"

namespace service {

std::string name_suffix(const std::string& filename) {
    const auto slash = filename.rfind('/');
    const std::string base = slash == std::string::npos ? filename : filename.substr(slash + 1);
    // A dot that only starts the name (".mp4", "..hidden") marks a hidden
    // file, not a suffix.
    const auto first = base.find_first_not_of('.');
    if (first == std::string::npos) return "";
    const auto dot = base.rfind('.');
    if (dot == std::string::npos || dot < first) return "";
    return base.substr(dot);
}

}  // namespace service
