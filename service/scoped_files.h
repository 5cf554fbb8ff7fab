// Deletes the files derived from an upload when the request's scope ends,
// whichever way it ends (answer, failure or exception).
#pragma once

#include <string>
#include <vector>

#include "service/upload.h"

namespace service {

class ScopedFiles {
public:
    ScopedFiles() = default;
    ScopedFiles(const ScopedFiles&) = delete;
    ScopedFiles& operator=(const ScopedFiles&) = delete;
    ~ScopedFiles() {
        for (const auto& p : paths_) remove_file(p);
    }
    // Registers `path` for deletion and hands it back.
    std::string add(const std::string& path) {
        paths_.push_back(path);
        return path;
    }

private:
    std::vector<std::string> paths_;
};

}  // namespace service
