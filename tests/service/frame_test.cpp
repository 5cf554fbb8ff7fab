// The service frame: token, guard, Host check, root page and the framework's
// own answers.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "service/root_page.h"
#include "service/routes.h"
#include "service/service.h"
#include "tests/support/harness.h"

using nlohmann::json;

namespace {

// Checks the frame around the routes. failing_route adds a POST route that throws, to see how an
// uncaught exception reaches the client. raw_request sends hand-written requests over a loopback
// socket, so Host can be wrong or missing, and splits the reply into status, head, body and
// Content-Type for GuardTable. The remaining tests cover the token's format, the root page with
// its token filled in, render_index and UTF-8 validation.
service::RouteRegistration failing_route([](httplib::Server& s) {
    s.Post("/api/test/fail", [](const httplib::Request&, httplib::Response&) {
        throw std::runtime_error("internal detail /home/user/secret");
    });
});

struct Answer {
    // Stays -1 when the connection fails or the reply has no complete head.
    int status = -1;
    std::string content_type;
    std::string body;
    std::string raw_head;
};

// One request written by hand, so Host can be anything or absent.
Answer raw_request(int port, const std::string& request) {
    Answer a;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return a;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string all;
    char buf[4096];
    // Reads until the peer closes. Every request sends Connection: close, so recv returning 0
    // marks the end.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
    ::close(fd);
    const size_t head_end = all.find("\r\n\r\n");
    // 12 bytes is the length of "HTTP/1.1 200", and the status is the three digits at offset 9.
    if (all.size() < 12 || head_end == std::string::npos) return a;
    a.status = std::stoi(all.substr(9, 3));
    a.raw_head = all.substr(0, head_end);
    a.body = all.substr(head_end + 4);
    std::smatch m;
    // Header names are matched in any case. The leading CRLF keeps the search off the status line.
    if (std::regex_search(a.raw_head, m, std::regex("\r\nContent-Type: ([^\r]*)", std::regex::icase))) a.content_type = m[1];
    return a;
}

bool is_forbidden_body(const Answer& a) {
    // The && stops json::parse from running, and throwing, on a body that is not JSON.
    return a.content_type == "application/json" && json::parse(a.body) == json{{"error", "Forbidden"}};
}

}  // namespace

TEST(ServiceFrame, TokenIs43UrlSafeBase64Characters) {
    const auto& svc = harness::service(false);
    // 43 characters of unpadded URL-safe base64 hold 32 bytes, since 256 bits / 6 rounds up to 43.
    EXPECT_TRUE(std::regex_match(svc.token, std::regex("[A-Za-z0-9_-]{43}"))) << svc.token;
}

// The guard and the Host check, as a table: method, path, token header, Host -> status.
TEST(ServiceFrame, GuardTable) {
    const auto& svc = harness::service(false);
    const std::string port = std::to_string(svc.port);
    std::string one_off = svc.token;
    // Changing one character but not the length means only a comparison of the content can reject
    // it.
    one_off[10] = one_off[10] == 'A' ? 'B' : 'A';
    const std::string good_host = "127.0.0.1:" + port;

    const struct Row {
        std::string method, path, token_header, host;
        int status;
        const char* kind;  // "forbidden" (JSON error body), "framework" (plain text), "page"
    } rows[] = {
        {"GET", "/", "", good_host, 200, "page"},
        {"GET", "/", "", "localhost:" + port, 200, "page"},
        {"GET", "/", "", "LOCALHOST:" + port, 200, "page"},
        {"GET", "/?x=1", "", good_host, 200, "page"},
        {"HEAD", "/", "", good_host, 200, "page"},
        {"GET", "/", "", "evil.example:" + port, 403, "forbidden"},
        {"GET", "/", "", "127.0.0.1:1", 403, "forbidden"},
        {"GET", "/", "", "127.0.0.1", 403, "forbidden"},
        {"GET", "/", "", "", 403, "forbidden"},  // no Host header at all
        {"GET", "/api/nothing", "X-App-Token: " + svc.token, "evil.example:" + port, 403, "forbidden"},
        {"GET", "/api/nothing", "", good_host, 403, "forbidden"},
        {"POST", "/api/nothing", "", good_host, 403, "forbidden"},
        {"GET", "/api/nothing", "X-App-Token: " + one_off, good_host, 403, "forbidden"},
        {"GET", "/api/nothing", "X-App-Token: " + svc.token + "x", good_host, 403, "forbidden"},
        {"GET", "/api/nothing", "X-App-Token: " + svc.token.substr(1), good_host, 403, "forbidden"},
        {"GET", "/api/nothing", "X-App-Token: ", good_host, 403, "forbidden"},
        {"GET", "/api/nothing?X-App-Token=" + svc.token, "", good_host, 403, "forbidden"},
        {"GET", "/api/trim-audio", "", good_host, 403, "forbidden"},
        {"GET", "/api/nothing", "X-App-Token: " + svc.token, good_host, 404, "framework"},
        {"GET", "/api/nothing", "x-app-token: " + svc.token, good_host, 404, "framework"},
        {"POST", "/api/nothing", "X-App-Token: " + svc.token, good_host, 404, "framework"},
        {"GET", "/api/trim-audio", "X-App-Token: " + svc.token, good_host, 405, "framework"},
        {"PUT", "/api/process-voice/start", "X-App-Token: " + svc.token, good_host, 405, "framework"},
        {"POST", "/api/jobs/abc/status", "X-App-Token: " + svc.token, good_host, 405, "framework"},
        {"POST", "/", "", good_host, 405, "framework"},
        {"GET", "/api", "", good_host, 404, "framework"},
        {"GET", "/API/trim-audio", "", good_host, 404, "framework"},
        {"POST", "/Api/trim-audio", "", good_host, 404, "framework"},
        {"GET", "/index.html", "", good_host, 404, "framework"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.method + " " + r.path + " [" + r.token_header + "] Host " + r.host);
        std::string req = r.method + " " + r.path + " HTTP/1.1\r\n";
        // An empty host means the Host header is left out entirely.
        if (!r.host.empty()) req += "Host: " + r.host + "\r\n";
        if (!r.token_header.empty()) req += r.token_header + "\r\n";
        req += "Connection: close\r\nContent-Length: 0\r\n\r\n";
        const Answer a = raw_request(svc.port, req);
        EXPECT_EQ(a.status, r.status);
        if (std::string(r.kind) == "forbidden") {
            EXPECT_TRUE(is_forbidden_body(a)) << a.body;
        }
        if (std::string(r.kind) == "framework") {
            EXPECT_EQ(a.content_type, "text/plain");
            // Framework answers are its own plain-text reason lines.
            EXPECT_EQ(a.body, std::to_string(r.status) + (r.status == 404 ? " Not Found\n" : " Method Not Allowed\n"));
        }
        if (std::string(r.kind) == "page") {
            EXPECT_EQ(a.content_type, "text/html; charset=utf-8");
        }
        if (r.status == 405) {
            // Every 405 answer must name the allowed methods in an Allow header.
            EXPECT_NE(a.raw_head.find("\r\nAllow: "), std::string::npos);
        }
    }
}

TEST(ServiceFrame, RootPageCarriesTheTokenWhereverThePlaceholderStood) {
    const auto& svc = harness::service(false);
    auto res = svc.client().Get("/");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res->body.find(service::TOKEN_PLACEHOLDER), std::string::npos);
    // The shipped page has the placeholder between single quotes, so the token appears quoted.
    EXPECT_NE(res->body.find("'" + svc.token + "'"), std::string::npos);
    const std::string file = harness::read_bytes(harness::source_dir() + "/web/index.html");
    // The size grows by exactly one token minus one placeholder, which requires exactly one
    // placeholder in web/index.html.
    EXPECT_EQ(res->body.size(), file.size() + svc.token.size() - std::string(service::TOKEN_PLACEHOLDER).size());
}

TEST(ServiceFrame, RenderIndexReplacesEveryPlaceholderAndLeavesOtherPagesAlone) {
    harness::ScratchDir dir;
    const std::string page = dir.file("index.html");
    const std::string p = service::TOKEN_PLACEHOLDER;
    // Four placeholders, some next to each other, around a two-byte UTF-8 character, and every one
    // must be replaced.
    harness::write_bytes(page, p + "<a>" + p + p + "</a>\xC3\xA9" + p);
    EXPECT_EQ(service::render_index(page, "TOK"), "TOK<a>TOKTOK</a>\xC3\xA9TOK");

    const std::string plain = "<html>__APP_TOKEN_PLACEHOLDER_ \xE2\x80\xA6</html>\n";
    harness::write_bytes(page, plain);
    // A page with no placeholder comes back byte for byte, multi-byte characters included.
    EXPECT_EQ(service::render_index(page, "TOK"), plain);

    harness::write_bytes(page, "<html>\xC3\x28</html>");
    // A lead byte followed by a non-continuation byte is invalid UTF-8 and throws, as does a file
    // that does not exist.
    EXPECT_THROW(service::render_index(page, "TOK"), std::runtime_error);
    EXPECT_THROW(service::render_index(dir.file("missing.html"), "TOK"), std::runtime_error);
}

TEST(ServiceFrame, Utf8Validation) {
    EXPECT_TRUE(service::is_valid_utf8("ascii \xD0\x96 \xE2\x80\xA6 \xF0\x9F\x91\x8B"));
    // The rejects cover a stray continuation byte, an overlong form, an encoded surrogate, a value
    // past U+10FFFF, a truncated sequence and a byte never used in UTF-8.
    for (const std::string bad : {"\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x80", "\xFF"})
        EXPECT_FALSE(service::is_valid_utf8(bad)) << json(std::vector<unsigned char>(bad.begin(), bad.end())).dump();
}

TEST(ServiceFrame, UncaughtFailureIsAGenericServerErrorWithoutItsDetails) {
    const auto& svc = harness::service(false);
    auto res = svc.client().Post("/api/test/fail", svc.auth(), "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "500 Internal Server Error\n");
    // The exception's text must appear in no header, and the body is the framework's generic line.
    for (const auto& [name, value] : res->headers) EXPECT_EQ(value.find("secret"), std::string::npos) << name;
}
