// A streaming parser for multipart/form-data bodies (RFC 7578).
//
// It takes the body in chunks of any size, split anywhere (a delimiter may
// straddle two chunks), and hands each part's headers and then its bytes to
// callbacks without keeping the part in memory: it holds back at most one
// delimiter's length of data between chunks.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace service {

struct MalformedMultipart : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct PartHeaders {
    std::string name;                     // form name ("" when the part has none)
    std::optional<std::string> filename;  // present (maybe empty) for a file part
    std::string content_type;             // as sent, "" when absent
};

class MultipartParser {
public:
    using OnPart = std::function<void(const PartHeaders&)>;
    using OnData = std::function<void(const char* data, size_t size)>;
    using OnPartEnd = std::function<void()>;

    MultipartParser(const std::string& boundary, OnPart on_part, OnData on_data, OnPartEnd on_end);

    // Throws MalformedMultipart when the body breaks the format.
    void feed(const char* data, size_t size);
    // Throws MalformedMultipart when the body ended before its closing delimiter.
    void finish() const;

private:
    enum class State { Preamble, AfterDelimiter, Headers, Body, Done };
    void parse_headers(const std::string& block);

    std::string delimiter_;  // "\r\n--" + boundary
    OnPart on_part_;
    OnData on_data_;
    OnPartEnd on_end_;
    State state_ = State::Preamble;
    std::string pending_;  // bytes not yet consumed
};

// The boundary parameter of a multipart Content-Type value, or nothing.
std::optional<std::string> multipart_boundary(const std::string& content_type);

}  // namespace service
