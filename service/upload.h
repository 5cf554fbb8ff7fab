// Uploads: multipart forms whose file parts stream straight into fresh temporary files.
//
// Every endpoint reads its form through read_form(). A file part is written to
// a new temporary file (mkstemps-style, mode 0600, in the system temporary
// directory) with the suffix that `choose_suffix` picks for it, without holding
// the body in memory. The Form owns its files and deletes them when it goes
// away, so an endpoint leaves nothing behind on any path; a job that takes a
// file over calls release().
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace httplib {
struct Request;
class ContentReader;
}  // namespace httplib

namespace service {

struct UploadedFile {
    std::string filename;      // the part's file name as sent (may be empty)
    std::string content_type;  // the part's declared media type as sent (may be empty)
    std::string path;          // where its bytes were stored
};

class Form {
public:
    Form() = default;
    Form(Form&&) noexcept;
    Form& operator=(Form&&) noexcept;
    Form(const Form&) = delete;
    Form& operator=(const Form&) = delete;
    ~Form();  // deletes every stored file not released

    const UploadedFile* file(const std::string& name) const;  // null when absent
    std::optional<std::string> field(const std::string& name) const;

    // Hands the stored file over to the caller, who must delete it.
    std::string release(const std::string& name);

    // Used by read_form.
    std::map<std::string, UploadedFile> files;
    std::map<std::string, std::string> fields;
};

// Picks the temporary-file suffix for a file part, from its form name and file name.
using SuffixChooser = std::function<std::string(const std::string& part_name,
                                                const std::string& filename)>;

// Reads the request's multipart form. Throws on a malformed body.
Form read_form(const httplib::Request& req, const httplib::ContentReader& reader,
               const SuffixChooser& choose_suffix);

// A fresh, empty temporary file with the suffix; returns its path.
std::string make_temp_file(const std::string& suffix);

// Deletes the file if it exists; never throws.
void remove_file(const std::string& path);

// The whole file as bytes (throws std::runtime_error on failure).
std::string read_file(const std::string& path);

}  // namespace service
