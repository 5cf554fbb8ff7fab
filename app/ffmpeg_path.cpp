/*
 * Builds a PATH that puts likely FFmpeg directories in front of the inherited one, writes it into
 * the process environment, and warns when ffmpeg or ffprobe still cannot be found on it.
 * split_path turns PATH into entries, _extended_path merges the candidates, and find_program scans
 * the result the way a shell lookup would, with an empty entry meaning the current directory.
 */
#include "app/ffmpeg_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "talvern/resources.h"

namespace app {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> split_path(const std::string& path) {
    // An absent or empty PATH has no entries (an empty entry would mean the
    // current directory, which nobody asked for).
    std::vector<std::string> entries;
    if (path.empty()) return entries;
    size_t start = 0;
    for (;;) {
        const size_t colon = path.find(':', start);
        // Every colon yields an entry, so "a::b" gives a, an empty entry and b, and "a:" ends with
        // an empty entry.
        entries.push_back(path.substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return entries;
}

bool is_directory(const std::string& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

}  // namespace

std::vector<std::string> ffmpeg_dir_candidates() {
    std::vector<std::string> dirs;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    const std::string resources = talvern::resource_base_dir();
    // Run from a build tree, the resource base is the parent of the executable's
    // directory; an installed build keeps its data elsewhere and may ship FFmpeg.
    if (!ec && fs::path(resources) != exe.parent_path().parent_path()) {
        dirs.push_back(exe.parent_path().string());
        dirs.push_back(resources);
    }
    for (const char* d : {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"}) dirs.emplace_back(d);
    return dirs;
}

std::string _extended_path(const std::string& path, const std::vector<std::string>& candidates,
                           const std::function<bool(const std::string&)>& is_dir) {
    const std::vector<std::string> entries = split_path(path);
    std::vector<std::string> accepted;
    for (const auto& c : candidates) {
        if (std::find(entries.begin(), entries.end(), c) != entries.end()) continue;
        if (std::find(accepted.begin(), accepted.end(), c) != accepted.end()) continue;
        // Candidates already on PATH or listed twice are dropped, and is_dir is passed in so tests
        // decide which directories exist. With PATH "/usr/bin" and candidates /opt/homebrew/bin (a
        // directory) and /opt/local/bin (not one), the result is "/opt/homebrew/bin:/usr/bin".
        if (is_dir(c)) accepted.push_back(c);
    }
    std::vector<std::string> all = std::move(accepted);
    all.insert(all.end(), entries.begin(), entries.end());
    std::string out;
    for (size_t i = 0; i < all.size(); ++i) out += (i ? ":" : "") + all[i];
    return out;
}

bool find_program(const std::string& name, const std::string& path) {
    for (const auto& dir : split_path(path)) {
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st{};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

void _ensure_ffmpeg_on_path(const std::vector<std::string>& candidates,
                            const std::function<bool(const std::string&)>& is_dir) {
    const char* current = std::getenv("PATH");
    const std::string path = _extended_path(current ? current : "", candidates, is_dir);
    ::setenv("PATH", path.c_str(), 1);
    if (!find_program("ffmpeg", path) || !find_program("ffprobe", path)) {
        std::cout << "⚠️  ffmpeg/ffprobe not found on PATH — audio loading will fail. "
                     "Install ffmpeg (e.g. `brew install ffmpeg`)."
                  << std::endl;
    }
}

void _ensure_ffmpeg_on_path() { _ensure_ffmpeg_on_path(ffmpeg_dir_candidates(), is_directory); }

}  // namespace app
