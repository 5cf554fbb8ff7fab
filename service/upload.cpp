#include "service/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <httplib.h>

#include "service/multipart.h"

namespace service {

namespace fs = std::filesystem;

namespace {

// The suffix goes into a file name: only name characters, and a sane length,
// so that what a client sends as a file name cannot reach into the path.
std::string safe_suffix(const std::string& suffix) {
    std::string out;
    for (char c : suffix.substr(0, 32)) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '-' || c == '_';
        out += ok ? c : '_';
    }
    return out;
}

// Creates the file (mode 0600, exclusive) and gives its descriptor and path.
std::pair<int, std::string> create_temp_file(const std::string& suffix) {
    const std::string clean = safe_suffix(suffix);
    std::string tmpl = (fs::temp_directory_path() / "talvern-XXXXXX").string() + clean;
    const int fd = mkstemps(tmpl.data(), static_cast<int>(clean.size()));
    if (fd < 0) throw std::runtime_error(std::string("Cannot create a temporary file: ") + std::strerror(errno));
    return {fd, tmpl};
}

// Writes one file part through a buffer, so the disk sees large writes while
// the network delivers a few kilobytes at a time.
class PartWriter {
public:
    explicit PartWriter(int fd) : fd_(fd) { buffer_.reserve(CAPACITY); }
    ~PartWriter() {
        if (fd_ >= 0) ::close(fd_);
    }
    void write(const char* data, size_t size) {
        if (buffer_.size() + size > CAPACITY) flush();
        if (size >= CAPACITY) return write_all(data, size);
        buffer_.insert(buffer_.end(), data, data + size);
    }
    void close() {
        flush();
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) fail();
    }

private:
    static constexpr size_t CAPACITY = 1 << 20;
    void flush() {
        write_all(buffer_.data(), buffer_.size());
        buffer_.clear();
    }
    void write_all(const char* data, size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail();
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
    }
    [[noreturn]] static void fail() {
        throw std::runtime_error(std::string("Cannot store the upload: ") + std::strerror(errno));
    }
    int fd_;
    std::vector<char> buffer_;
};

bool has_body(const httplib::Request& req) {
    if (req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos) return true;
    return req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0";
}

// The framework parses multipart bodies itself when the request says
// "multipart/form-data", and Debian's cpp-httplib 0.11.4 answers a spurious 400
// when the opening delimiter is split between two socket reads. While the raw
// body is read, the request's Content-Type is shown to the framework under
// another value, so it hands over the bytes as they come. The Request object
// is the framework's own mutable one, passed to handlers as const.
class RawBodyView {
public:
    explicit RawBodyView(const httplib::Request& req) : req_(const_cast<httplib::Request&>(req)) {
        auto it = req_.headers.find("Content-Type");
        if (it != req_.headers.end()) {
            saved_ = it->second;
            it->second = "application/octet-stream";
        }
    }
    ~RawBodyView() {
        if (!saved_) return;
        auto it = req_.headers.find("Content-Type");
        if (it != req_.headers.end()) it->second = *saved_;
    }
    RawBodyView(const RawBodyView&) = delete;
    RawBodyView& operator=(const RawBodyView&) = delete;

private:
    httplib::Request& req_;
    std::optional<std::string> saved_;
};

}  // namespace

Form::Form(Form&& other) noexcept : files(std::move(other.files)), fields(std::move(other.fields)) {
    other.files.clear();
}

Form& Form::operator=(Form&& other) noexcept {
    if (this != &other) {
        for (auto& [name, file] : files) remove_file(file.path);
        files = std::move(other.files);
        fields = std::move(other.fields);
        other.files.clear();
    }
    return *this;
}

Form::~Form() {
    for (auto& [name, file] : files) remove_file(file.path);
}

const UploadedFile* Form::file(const std::string& name) const {
    auto it = files.find(name);
    return it == files.end() ? nullptr : &it->second;
}

std::optional<std::string> Form::field(const std::string& name) const {
    auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return it->second;
}

std::string Form::release(const std::string& name) {
    auto it = files.find(name);
    if (it == files.end()) return "";
    std::string path = std::move(it->second.path);
    files.erase(it);
    return path;
}

Form read_form(const httplib::Request& req, const httplib::ContentReader& reader,
               const SuffixChooser& choose_suffix) {
    Form form;
    if (!has_body(req)) return form;
    const auto boundary = multipart_boundary(req.get_header_value("Content-Type"));
    if (!boundary && req.get_header_value("Content-Type").rfind("multipart/", 0) == 0)
        throw MalformedMultipart("Malformed multipart body: no boundary");

    RawBodyView raw(req);
    if (!boundary) {
        // Not a multipart form: nothing to store; the body is read and dropped
        // so the connection stays usable.
        if (!reader([](const char*, size_t) { return true; }))
            throw std::runtime_error("The request body could not be read");
        return form;
    }

    // The part being read: a file part stored through `writer`, a text field
    // gathered in `field`, or a part that is skipped (no name, or a repeated one:
    // the first of each name counts).
    std::unique_ptr<PartWriter> writer;
    std::string field;
    std::string field_name;
    enum class Into { Skip, File, Field } into = Into::Skip;

    MultipartParser parser(
        *boundary,
        [&](const PartHeaders& part) {
            into = Into::Skip;
            if (part.name.empty()) return;
            if (part.filename) {
                if (form.files.contains(part.name)) return;
                auto [fd, path] = create_temp_file(choose_suffix(part.name, *part.filename));
                form.files[part.name] = UploadedFile{*part.filename, part.content_type, path};
                writer = std::make_unique<PartWriter>(fd);
                into = Into::File;
            } else {
                if (form.fields.contains(part.name)) return;
                field.clear();
                field_name = part.name;
                into = Into::Field;
            }
        },
        [&](const char* data, size_t size) {
            if (into == Into::File) writer->write(data, size);
            else if (into == Into::Field) field.append(data, size);
        },
        [&] {
            if (into == Into::File) {
                writer->close();
                writer.reset();
            } else if (into == Into::Field) {
                form.fields[field_name] = std::move(field);
            }
            into = Into::Skip;
        });

    // Exceptions must not cross the framework's reading code: the first one is
    // kept, reading stops, and it is thrown again here.
    std::exception_ptr failure;
    const bool read_ok = reader([&](const char* data, size_t size) {
        try {
            parser.feed(data, size);
            return true;
        } catch (...) {
            failure = std::current_exception();
            return false;
        }
    });
    writer.reset();
    if (failure) std::rethrow_exception(failure);
    if (!read_ok) throw std::runtime_error("The upload was interrupted");
    parser.finish();
    return form;
}

std::string make_temp_file(const std::string& suffix) {
    auto [fd, path] = create_temp_file(suffix);
    ::close(fd);
    return path;
}

void remove_file(const std::string& path) {
    if (!path.empty()) ::unlink(path.c_str());
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw std::runtime_error("Cannot read " + path);
    return ss.str();
}

}  // namespace service
