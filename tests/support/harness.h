// Shared test helpers: paths, scratch directories, files made by ffmpeg, and a
// running service for end-to-end tests over HTTP.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <httplib.h>

namespace harness {

std::string source_dir();  // the project's source root
std::string data_path(const std::string& name);  // tests/data/<name>

// A fresh directory that is removed when the object goes away.
struct ScratchDir {
    ScratchDir();
    ~ScratchDir();
    std::string path;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// Runs `ffmpeg -y -v error <args...>`; fails the calling test on a non-zero exit.
void ffmpeg(const std::vector<std::string>& args);

// The service, started once per test process on a free loopback port, with
// TMPDIR pointed at a private directory so tests can see leftover uploads.
// With `engine`, the shared Talvern instance (and its model) is constructed first.
struct Service {
    int port = 0;
    std::string token;
    std::string temp_dir;  // TMPDIR of the test process
    httplib::Client client() const;  // talks to the service, no token set
    httplib::Headers auth() const;   // {"X-App-Token": token}
    std::vector<std::string> temp_files() const;  // what lies in temp_dir now, scratch dirs aside
};
const Service& service(bool engine = true);

// A multipart file item for httplib's Post(path, headers, items).
httplib::MultipartFormData file_item(const std::string& name, const std::string& path,
                                     const std::string& filename,
                                     const std::string& content_type = "");
httplib::MultipartFormData text_item(const std::string& name, const std::string& value);

std::string read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::string& bytes);

}  // namespace harness
