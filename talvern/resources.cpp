/*
 * Finds the data directory two levels above the executable, preferring that directory's
 * share/talvern when it holds web.
 */
#include "talvern/resources.h"

#include <filesystem>
#include <system_error>

namespace talvern {

namespace fs = std::filesystem;

std::string resource_base_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // Without that link, the working directory's parent is used.
    if (ec) exe = fs::current_path() / "talvern";
    const fs::path parent = exe.parent_path().parent_path();
    const fs::path installed = parent / "share" / "talvern";
    if (fs::is_directory(installed / "web", ec)) return installed.string();
    return parent.string();
}

}  // namespace talvern
