/*
 * Splits a multipart/form-data body into parts as it arrives. multipart_boundary takes the
 * boundary from the request's Content-Type, and MultipartParser::feed runs a state machine from
 * the preamble through each delimiter line, header block and part body to the closing delimiter.
 * Header blocks go to parse_headers, which reads the form name, file name and media type and calls
 * on_part. Body bytes go to on_data as soon as they are known not to begin a delimiter, and on_end
 * fires when the next delimiter closes the part. pending_ carries unconsumed bytes from one feed
 * call to the next, and finish checks that the closing delimiter was seen.
 */
#include "service/multipart.h"

#include <cctype>
#include <cstring>
#include <utility>
#include <vector>

namespace service {

namespace {

// Boundaries and part headers are short; a longer run is a broken body.
constexpr size_t MAX_BOUNDARY = 200;
// These limits turn an endless header block or endless padding on a delimiter line into
// MalformedMultipart, so pending_ cannot grow without bound.
constexpr size_t MAX_HEADER_BLOCK = 16 * 1024;
constexpr size_t MAX_PADDING = 1024;

// Lower-cases ASCII only, so bytes of 0x80 and above, as in UTF-8 names, pass unchanged.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Strips spaces and tabs only; a string made of nothing else gives "".
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Parameters of a header value such as `form-data; name="a"; filename="b.wav"`.
// Quoted values may escape a quote or a backslash with a backslash; any other
// backslash is kept (old browsers send Windows paths as file names).
std::vector<std::pair<std::string, std::string>> header_params(const std::string& value) {
    std::vector<std::pair<std::string, std::string>> params;
    // Parameters start after the first ';', so the leading token such as form-data is never taken
    // as a key.
    size_t i = value.find(';');
    while (i != std::string::npos && i < value.size()) {
        ++i;  // past ';'
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        const size_t eq = value.find_first_of("=;", i);
        // A segment with no '=' before the next ';' or the end is skipped and not stored with an
        // empty value.
        if (eq == std::string::npos || value[eq] == ';') {
            i = eq;
            continue;
        }
        std::string key = lower(trim(value.substr(i, eq - i)));
        std::string val;
        size_t j = eq + 1;
        while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
        if (j < value.size() && value[j] == '"') {
            ++j;
            while (j < value.size() && value[j] != '"') {
                if (value[j] == '\\' && j + 1 < value.size() && (value[j + 1] == '"' || value[j + 1] == '\\')) ++j;
                val += value[j++];
            }
            // Text between the closing quote and the next ';' is ignored; an unclosed quote runs
            // to the end of the value, and i becomes npos, which ends the loop.
            i = value.find(';', j);
        } else {
            const size_t end = value.find(';', j);
            val = trim(value.substr(j, end == std::string::npos ? std::string::npos : end - j));
            i = end;
        }
        params.emplace_back(std::move(key), std::move(val));
    }
    return params;
}

// filename*=UTF-8''caf%C3%A9.wav (RFC 5987); nothing when it is not in that form.
std::optional<std::string> extended_value(const std::string& v) {
    // The charset and language before the '' are not checked; the bytes after it are
    // percent-decoded as they stand.
    const size_t q = v.find("''");
    if (q == std::string::npos) return std::nullopt;
    std::string out;
    for (size_t i = q + 2; i < v.size(); ++i) {
        // A '%' without two hex digits after it is copied as it is, so 100%.wav survives intact.
        if (v[i] == '%' && i + 2 < v.size() && std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
            out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += v[i];
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> multipart_boundary(const std::string& content_type) {
    // This is a prefix test on the trimmed, lower-cased value: "Multipart/Form-Data; boundary=x"
    // qualifies and "multipart/mixed" does not.
    if (lower(trim(content_type)).rfind("multipart/form-data", 0) != 0) return std::nullopt;
    for (auto& [key, val] : header_params(content_type))
        if (key == "boundary" && !val.empty() && val.size() <= MAX_BOUNDARY) return val;
    return std::nullopt;
}

MultipartParser::MultipartParser(const std::string& boundary, OnPart on_part, OnData on_data,
                                 OnPartEnd on_end)
    : delimiter_("\r\n--" + boundary),
      on_part_(std::move(on_part)),
      on_data_(std::move(on_data)),
      on_end_(std::move(on_end)),
      // The first delimiter may open the body without a line break before it;
      // a virtual one lets a single search find it in either place.
      pending_("\r\n") {}

void MultipartParser::feed(const char* data, size_t size) {
    // pending_ is not changed again until the final erase, so offsets from pos stay valid on every
    // pass. The pointers given to on_data are only good during that call.
    pending_.append(data, size);
    size_t pos = 0;  // consumed bytes of pending_
    for (;;) {
        const char* base = pending_.data() + pos;
        const size_t avail = pending_.size() - pos;
        if (state_ == State::Done) {
            pos = pending_.size();  // the epilogue is ignored
            break;
        }
        if (state_ == State::Preamble || state_ == State::Body) {
            const void* hit = memmem(base, avail, delimiter_.data(), delimiter_.size());
            if (!hit) {
                // Keep what could still be the start of a delimiter.
                const size_t safe = avail >= delimiter_.size() ? avail - (delimiter_.size() - 1) : 0;
                // Preamble bytes are consumed without any callback.
                if (state_ == State::Body && safe > 0) on_data_(base, safe);
                pos += safe;
                break;
            }
            const size_t at = static_cast<const char*>(hit) - base;
            if (state_ == State::Body) {
                // The CRLF before "--boundary" belongs to the delimiter, so a part's data never
                // ends with that line break.
                if (at > 0) on_data_(base, at);
                on_end_();
            }
            pos += at + delimiter_.size();
            state_ = State::AfterDelimiter;
        } else if (state_ == State::AfterDelimiter) {
            // Two bytes are needed to tell the closing "--" from a line end; with fewer, it waits
            // for the next chunk.
            if (avail < 2) break;
            if (base[0] == '-' && base[1] == '-') {
                state_ = State::Done;
                continue;
            }
            size_t k = 0;  // transport padding before the line break
            while (k < avail && (base[k] == ' ' || base[k] == '\t')) ++k;
            // Padding is counted again from base on every call, so a run that keeps growing over
            // several chunks is still caught once it passes MAX_PADDING.
            if (k > MAX_PADDING) throw MalformedMultipart("Malformed multipart body: bad delimiter line");
            if (k + 2 > avail) break;
            if (base[k] != '\r' || base[k + 1] != '\n')
                throw MalformedMultipart("Malformed multipart body: bad delimiter line");
            pos += k + 2;
            state_ = State::Headers;
        } else {  // Headers
            // A CRLF right after the delimiter line means an empty header block, and the part gets
            // default headers.
            if (avail >= 2 && base[0] == '\r' && base[1] == '\n') {
                parse_headers("");
                pos += 2;
                state_ = State::Body;
                continue;
            }
            const void* end = memmem(base, avail, "\r\n\r\n", 4);
            if (!end) {
                // When no header end has arrived yet, it waits for more data unless the buffered
                // block already exceeds the limit.
                if (avail > MAX_HEADER_BLOCK) throw MalformedMultipart("Malformed multipart body: part headers too long");
                break;
            }
            const size_t len = static_cast<const char*>(end) - base;
            if (len > MAX_HEADER_BLOCK) throw MalformedMultipart("Malformed multipart body: part headers too long");
            parse_headers(std::string(base, len));
            pos += len + 4;
            state_ = State::Body;
        }
    }
    // Consumed bytes are dropped once at the end; the held-back tail is searched again together
    // with the next chunk.
    pending_.erase(0, pos);
}

void MultipartParser::parse_headers(const std::string& block) {
    PartHeaders part;
    std::optional<std::string> plain_filename, extended_filename;
    size_t start = 0;
    while (start < block.size()) {
        size_t end = block.find("\r\n", start);
        if (end == std::string::npos) end = block.size();
        const std::string line = block.substr(start, end - start);
        start = end + 2;
        const size_t colon = line.find(':');
        // Lines without a colon are ignored, and a repeated header replaces the earlier value.
        if (colon == std::string::npos) continue;
        const std::string name = lower(trim(line.substr(0, colon)));
        const std::string value = trim(line.substr(colon + 1));
        if (name == "content-type") {
            part.content_type = value;
        } else if (name == "content-disposition") {
            for (auto& [key, val] : header_params(value)) {
                // header_params lower-cased the keys, so Name= and FILENAME= match too.
                if (key == "name") part.name = val;
                else if (key == "filename") plain_filename = val;
                else if (key == "filename*") extended_filename = extended_value(val);
            }
        }
    }
    // filename* wins over filename. A filename* that is not in the '' form yields nothing, so the
    // plain filename is used.
    part.filename = extended_filename ? extended_filename : plain_filename;
    on_part_(part);
}

void MultipartParser::finish() const {
    // Call this after the last feed. Only a seen closing "--" counts as complete, even when every
    // part has already ended.
    if (state_ != State::Done) throw MalformedMultipart("Malformed multipart body: it ends before its closing delimiter");
}

}  // namespace service
