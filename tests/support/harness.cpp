/*
 * Implements the shared test helpers: scratch directories from mkdtemp that are removed
 * recursively, byte file reading and writing, multipart items, and one in-process service.
 * service() starts that service once through call_once: it points TMPDIR at a fresh directory,
 * sets the service up, picks a loopback port, starts the service thread, and polls until a request
 * gets any answer. Tests then talk to it with client() and auth(), and they call temp_files() to
 * see what uploads left behind.
 */
#include "tests/support/harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "proc/run_program.h"
#include "service/service.h"

namespace fs = std::filesystem;

namespace harness {

std::string source_dir() { return TALVERN_SOURCE_DIR; }
std::string data_path(const std::string& name) { return source_dir() + "/tests/data/" + name; }

ScratchDir::ScratchDir() {
    // mkdtemp overwrites the trailing XXXXXX in place, so the template must be a writable buffer
    // that ends in them.
    std::string tmpl = (fs::temp_directory_path() / "talvern-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}
ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    fs::remove_all(path, ec);
}

void ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ffmpeg", "-y", "-v", "error", "-nostdin"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = proc::run_program_unchecked(argv);
    ASSERT_EQ(out.exit_status, 0) << out.err;
}

namespace {

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
// socket is closed so that the service can bind the number.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

Service start(bool engine) {
    Service s;
    std::string tmpl = (fs::temp_directory_path() / "talvern-service-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    s.temp_dir = tmpl;
    // Set before setup_service, so the service's temporary files land in a directory that
    // temp_files() can list.
    setenv("TMPDIR", tmpl.c_str(), 1);
    service::setup_service();
    if (engine) service::processor = std::make_unique<talvern::Talvern>();
    s.token = service::APP_TOKEN;
    s.port = free_port();
    service::start_service_thread(s.port);
    httplib::Client probe("127.0.0.1", s.port);
    // Each probe attempt may spend at most 200 ms connecting.
    probe.set_connection_timeout(0, 200000);
    // Up to 100 attempts, 50 ms apart. Any status counts as a success, including one for this
    // route that does not exist.
    for (int i = 0; i < 100; ++i) {
        if (auto r = probe.Get("/api/none")) break;  // any answer means it listens
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return s;
}

}  // namespace

const Service& service(bool engine) {
    static std::once_flag once;
    static Service s;
    // Only the first call's engine argument affects startup.
    std::call_once(once, [&] { s = start(engine); });
    // A later call that asks for the engine creates the processor if startup went without one.
    if (engine && !service::processor) service::processor = std::make_unique<talvern::Talvern>();
    return s;
}

httplib::Client Service::client() const {
    httplib::Client c("127.0.0.1", port);
    // Ten-minute timeouts leave room for the 1 GiB upload and for uploads that are deliberately
    // held open.
    c.set_read_timeout(600, 0);
    c.set_write_timeout(600, 0);
    return c;
}

httplib::Headers Service::auth() const { return {{"X-App-Token", token}}; }

std::vector<std::string> Service::temp_files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(temp_dir)) {
        std::string name = e.path().filename().string();
        // The tests' own scratch directories live here too; they are not uploads.
        if (name.rfind("talvern-test-", 0) != 0) names.push_back(std::move(name));
    }
    return names;
}

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

httplib::MultipartFormData file_item(const std::string& name, const std::string& path,
                                     const std::string& filename, const std::string& content_type) {
    // The whole file is read into memory for the item.
    return {name, read_bytes(path), filename, content_type};
}

httplib::MultipartFormData text_item(const std::string& name, const std::string& value) {
    return {name, value, "", ""};
}

}  // namespace harness
