// A multipart/form-data body written by hand, for what httplib's client leaves
// out: a file part whose file name is present but empty (filename="").
#pragma once

#include <string>
#include <vector>

namespace raw_multipart {

struct Part {
    std::string name;
    std::string filename;  // always sent, even when empty
    std::string content_type;  // left out when empty
    std::string bytes;
};

inline const char* BOUNDARY = "----talvern-raw-boundary-7f3a";

inline std::string content_type() { return std::string("multipart/form-data; boundary=") + BOUNDARY; }

inline std::string body(const std::vector<Part>& parts) {
    std::string out;
    for (const Part& p : parts) {
        out += std::string("--") + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + p.name +
               "\"; filename=\"" + p.filename + "\"\r\n";
        if (!p.content_type.empty()) out += "Content-Type: " + p.content_type + "\r\n";
        out += "\r\n" + p.bytes + "\r\n";
    }
    return out + "--" + BOUNDARY + "--\r\n";
}

}  // namespace raw_multipart
