#include "service/service.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <regex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <httplib.h>

#include "service/responses.h"
#include "service/root_page.h"
#include "service/routes.h"

namespace service {

std::string APP_TOKEN;
std::unique_ptr<talvern::Talvern> processor;

namespace {

// The port the server listens on; the Host check compares against it.
std::atomic<int> SERVICE_PORT{0};

// Serves every connection on a thread of its own, so long uploads and
// synchronous work never starve a status poll. The threads are detached: no
// stop operation exists, and the process may end while they run.
class ThreadPerConnection : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override {
        try {
            std::thread(std::move(fn)).detach();
        } catch (const std::system_error&) {
            // Out of threads: serve on the accepting thread rather than drop the socket.
            fn();
        }
    }
    void shutdown() override {}
};

std::string random_token() {
    unsigned char bytes[32];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("No secure random source: ") + std::strerror(errno));
        }
        got += static_cast<size_t>(n);
    }
    // URL-safe Base64 (RFC 4648, section 5) without padding: 32 bytes -> 43 characters.
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned bits = 0;
    int nbits = 0;
    for (unsigned char b : bytes) {
        bits = (bits << 8) | b;
        nbits += 8;
        while (nbits >= 6) {
            nbits -= 6;
            out += alphabet[(bits >> nbits) & 0x3F];
        }
    }
    if (nbits > 0) out += alphabet[(bits << (6 - nbits)) & 0x3F];
    return out;
}

// Compares in time that depends only on the secret's length, so the answer
// time tells nothing about how much of a guess was right.
bool equals_secret(const std::string& given, const std::string& secret) {
    unsigned char diff = given.size() != secret.size() ? 1 : 0;
    for (size_t i = 0; i < secret.size(); ++i) {
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(secret[i]));
    }
    return diff == 0;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A page on another site whose name is re-pointed at 127.0.0.1 still sends its
// own name as Host: refusing every other Host keeps it from reading "/" (and so
// the token) through the victim's browser.
bool host_allowed(const httplib::Request& req) {
    const std::string host = lower(req.get_header_value("Host"));
    const std::string port = ":" + std::to_string(SERVICE_PORT.load());
    return host == "127.0.0.1" + port || host == "localhost" + port;
}

// Guard: every path under "/api/" needs the launch's token in "X-App-Token".
bool _require_app_token(const httplib::Request& req) {
    if (req.path.rfind("/api/", 0) != 0) return true;
    if (!req.has_header("X-App-Token")) return false;
    return equals_secret(req.get_header_value("X-App-Token"), APP_TOKEN);
}

// The service's route table, by method and path. It decides "wrong method"
// (405) before the framework would read a body it has no handler for; paths
// that are not in it are left to routing (404 when nothing serves them).
struct KnownRoute {
    const char* method;
    std::regex path;
};
const std::vector<KnownRoute>& route_table() {
    static const std::vector<KnownRoute> table = {
        {"GET", std::regex("/")},
        {"POST", std::regex("/api/waveform-peaks")},
        {"POST", std::regex("/api/trim-audio")},
        {"POST", std::regex("/api/prepare-audio")},
        {"POST", std::regex("/api/analyze-voice")},
        {"POST", std::regex("/api/isolate-voice/start")},
        {"POST", std::regex("/api/process-voice/start")},
        {"GET", std::regex("/api/jobs/[^/]+/status")},
        {"GET", std::regex("/api/jobs/[^/]+/result")},
        {"POST", std::regex("/api/mux-video")},
        {"POST", std::regex("/api/convert-audio")},
        {"POST", std::regex("/api/select-folder")},
    };
    return table;
}

// The methods the table serves at `path` ("HEAD" goes with "GET").
std::set<std::string> methods_for(const std::string& path) {
    std::set<std::string> methods;
    for (const auto& route : route_table()) {
        if (std::regex_match(path, route.path)) {
            methods.insert(route.method);
            if (std::string(route.method) == "GET") methods.insert("HEAD");
        }
    }
    return methods;
}

httplib::Server::HandlerResponse before_routing(const httplib::Request& req, httplib::Response& res) {
    if (!host_allowed(req) || !_require_app_token(req)) {
        send_error(res, 403, "Forbidden");
        return httplib::Server::HandlerResponse::Handled;
    }
    const auto methods = methods_for(req.path);
    if (!methods.empty() && !methods.contains(req.method)) {
        std::string allow;
        for (const auto& m : methods) allow += (allow.empty() ? "" : ", ") + m;
        res.status = 405;
        res.set_header("Allow", allow);
        return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

const char* reason_phrase(int status) {
    switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return status < 500 ? "Client Error" : "Server Error";
    }
}

// The framework's own answers (unrouted path, wrong method, uncaught failure)
// get a short plain-text body; answers that an endpoint wrote stay as they are.
httplib::Server::HandlerResponse fill_error_body(const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty() || res.has_header("Content-Type")) return httplib::Server::HandlerResponse::Unhandled;
    res.set_content(std::to_string(res.status) + " " + reason_phrase(res.status) + "\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
}

// A failure no endpoint caught: generic 500; its text goes to the console
// only, never to the client (the framework would put it in a header).
void on_uncaught(const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown failure";
    try {
        if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    std::cerr << "❌ Unhandled error in " << req.method << " " << req.path << ": " << what << std::endl;
    res.status = 500;
    res.body.clear();
    res.headers.clear();
}

void index(const httplib::Request&, httplib::Response& res) {
    const auto web_dir = get_web_dir();
    if (!web_dir) throw std::runtime_error("Web directory not found");
    res.set_content(render_index(*web_dir + "/index.html", APP_TOKEN), "text/html; charset=utf-8");
}

httplib::Server* the_server = nullptr;

}  // namespace

httplib::Server& server() {
    // Never destroyed: detached request threads may still use it while the process ends.
    static httplib::Server* s = new httplib::Server;
    return *s;
}

void setup_service() {
    if (the_server) return;
    the_server = &server();
    // A client that goes away mid-answer must cost a failed write, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    APP_TOKEN = random_token();

    httplib::Server& s = *the_server;
    s.new_task_queue = [] { return new ThreadPerConnection; };
    // SO_REUSEADDR only: the framework's default SO_REUSEPORT would let a second
    // process bind the same port and take part of the connections.
    s.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Large uploads and answers may pause longer than the framework's 5 s default.
    s.set_read_timeout(60, 0);
    s.set_write_timeout(60, 0);
    s.set_pre_routing_handler(before_routing);
    s.set_error_handler(httplib::Server::HandlerWithResponse(fill_error_body));
    s.set_exception_handler(on_uncaught);
    s.Get("/", index);
    install_routes(s);
}

bool run_service(int port) {
    SERVICE_PORT = port;
    return server().listen("127.0.0.1", port);
}

void start_service_thread(int port) {
    std::thread([port] {
        if (!run_service(port))
            std::cout << "❌ Error: could not listen on 127.0.0.1:" << port << std::endl;
    }).detach();
}

bool is_listening() { return server().is_running(); }

void enable_request_log() {
    server().set_logger([](const httplib::Request& req, const httplib::Response& res) {
        std::cout << req.remote_addr << " - \"" << req.method << " " << req.path << " " << req.version
                  << "\" " << res.status << std::endl;
    });
}

}  // namespace service
