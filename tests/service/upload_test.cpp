// Uploads through the running service: file parts arrive byte-identical in
// private temporary files whatever their size or how the body is split, and
// nothing is left behind.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "service/responses.h"
#include "service/routes.h"
#include "service/upload.h"
#include "tests/support/harness.h"

using nlohmann::json;

namespace {

// Every hash in this file starts from this value, and fnv1a can be called piece by piece, so the
// streaming test can hash a body chunk by chunk and compare it with the stored file.
constexpr uint64_t FNV_OFFSET = 1469598103934665603ull;
// Folds each byte into h, xor first and then multiply, so calls chain over consecutive pieces:
// fnv1a(fnv1a(FNV_OFFSET, a), b) equals hashing a followed directly by b.
uint64_t fnv1a(uint64_t h, const char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
    return h;
}

// Hashes a file in 1 MiB reads. The last read is short, and gcount gives the bytes it really
// filled, so only those are hashed and the loop then ends. A file that cannot be opened yields
// FNV_OFFSET, the hash of no bytes.
uint64_t fnv_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buf(1 << 20);
    uint64_t h = FNV_OFFSET;
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        h = fnv1a(h, buf.data(), static_cast<size_t>(in.gcount()));
    }
    return h;
}

// Counts requests that have entered the test handler. The starvation test resets it and waits
// until it equals the number of uploads it started, which shows that all of them are being read at
// the same time.
std::atomic<int> uploads_reading{0};

// A test endpoint: stores the form like every endpoint does and describes what it stored.
service::RouteRegistration test_routes([](httplib::Server& s) {
    // The handler takes a ContentReader, so read_form gets the body through httplib's reader
    // instead of from a body already held in req.
    s.Post("/api/test/upload", [](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
        // Incremented before the form is read, so the count rises while the uploader is still
        // holding the body open.
        ++uploads_reading;
        // The callback chooses each stored file's suffix from the part name. "evil" gets one made
        // of path characters and a space, which the tests check still yields a plain name in the
        // temp directory. Any other name gets "_<name>.bin".
        service::Form form = service::read_form(req, reader, [](const std::string& name, const std::string&) {
            return name == "evil" ? std::string("/../../x y") : "_" + name + ".bin";
        });
        json files = json::object();
        // The files are examined here, while the form still holds them. Size and permission bits
        // come from stat, and the content hash is sent as a decimal string that the tests compare
        // with std::to_string of their own hash.
        for (const auto& [name, f] : form.files) {
            // Zero-initialised, so a failed stat reports size 0 and mode 0, and the test fails
            // instead of reading garbage.
            struct stat st {};
            ::stat(f.path.c_str(), &st);
            files[name] = {{"filename", f.filename},   {"content_type", f.content_type},
                           {"path", f.path},           {"size", st.st_size},
                           {"mode", st.st_mode & 0777}, {"fnv", std::to_string(fnv_file(f.path))}};
        }
        service::send_json(res, {{"files", files}, {"fields", form.fields}});
    });
});

// Deterministic pseudo-random bytes. The seed is mixed into the state, and each byte is the low 8
// bits after three shift-and-xor steps. Different seeds give different contents, so a dropped,
// doubled or misplaced byte changes the hash.
std::string generated(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// Posts the items to the test endpoint as a multipart form. A transport failure or a non-200
// status comes back as a small object with no "files" key, so the caller's contains("files")
// assertion fails and prints that object.
json post_items(const httplib::MultipartFormDataItems& items) {
    const auto& svc = harness::service(false);
    auto res = svc.client().Post("/api/test/upload", svc.auth(), items);
    if (!res) return json{{"transport_error", httplib::to_string(res.error())}};
    if (res->status != 200) return json{{"status", res->status}};
    return json::parse(res->body);
}

// Sends bytes as they are and gives the status code of the answer.
int send_raw(int port, const std::string& request, std::string* body = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Returns -1 when nothing listens. MSG_NOSIGNAL keeps a peer that has already closed from
    // raising SIGPIPE in the test process.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    // Reads until the head is complete and the body holds Content-Length bytes, or until the
    // server closes the connection. Callers send Connection: close, so an answer without
    // Content-Length still ends.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        answer.append(buf, static_cast<size_t>(n));
        const size_t head_end = answer.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        const size_t cl = answer.find("Content-Length: ");
        // cl + 16 skips "Content-Length: ", and stoul stops at the following \r. Example: a head
        // whose blank line starts at 100 with length 25 needs 100 + 4 + 25 = 129 bytes.
        if (cl != std::string::npos && answer.size() >= head_end + 4 + std::stoul(answer.substr(cl + 16))) break;
    }
    ::close(fd);
    // Fewer than 12 bytes cannot hold "HTTP/1.1 200", so this is reported as -1, like a failed
    // connect.
    if (answer.size() < 12) return -1;
    if (body) *body = answer.substr(answer.find("\r\n\r\n") + 4);
    // Characters 9 to 11 follow "HTTP/1.1 " and hold the three-digit status.
    return std::stoi(answer.substr(9, 3));
}

}  // namespace

TEST(Uploads, SizesAroundTheReadBufferArriveIdentical) {
    const auto& svc = harness::service(false);
    // Besides 0, 1 and 2, the sizes sit at, one below and one above multiples of 4096 and 65536,
    // and at about 1 MiB. A file part's end therefore lands right before, on and after read-buffer
    // boundaries.
    const size_t sizes[] = {0,    1,    2,    4094, 4095, 4096, 4097,    8191,   8192,
                            8193, 12287, 12288, 12289, 65535, 65536, 1 << 20, (1 << 20) + 1};
    // Incremented for each size, so no two uploads carry the same bytes.
    uint32_t seed = 1;
    for (size_t n : sizes) {
        SCOPED_TRACE("size " + std::to_string(n));
        const std::string bytes = generated(n, seed++);
        // A text field follows the file, so the parser must find the file's exact end and still
        // read the next part.
        const json got = post_items({{"file", bytes, "take.wav", "audio/wav"}, {"amount", "0.5", "", ""}});
        ASSERT_TRUE(got.contains("files")) << got.dump();
        const json& f = got["files"]["file"];
        // The size is checked together with the hash, because a hash alone would not show whether
        // bytes were lost or added at the end.
        EXPECT_EQ(f["size"], n);
        EXPECT_EQ(f["fnv"], std::to_string(fnv1a(FNV_OFFSET, bytes.data(), n)));
        EXPECT_EQ(f["filename"], "take.wav");
        EXPECT_EQ(f["content_type"], "audio/wav");
        EXPECT_EQ(got["fields"]["amount"], "0.5");
    }
    // Checked after the responses: no stored upload may remain in the temp directory.
    EXPECT_TRUE(svc.temp_files().empty());
}

TEST(Uploads, StoredPrivatelyInTheTempDirWithTheChosenSuffixAndRemovedAfterwards) {
    const auto& svc = harness::service(false);
    // The "evil" part gets the suffix "/../../x y" from the handler's callback. Its own filename
    // "../../a" also carries path characters.
    const json got = post_items({{"file", "abc", "a.wav", ""}, {"evil", "xyz", "../../a", ""}});
    ASSERT_TRUE(got.contains("files")) << got.dump();
    const std::string path = got["files"]["file"]["path"];
    // rfind from position 0 tests for a prefix: the path must begin with the temp directory and a
    // slash.
    EXPECT_EQ(path.rfind(svc.temp_dir + "/", 0), 0u) << path;
    // The suffix the callback chose for the part named "file".
    EXPECT_TRUE(path.ends_with("_file.bin")) << path;
    // Octal 0600: only the owner may read and write.
    EXPECT_EQ(got["files"]["file"]["mode"], 0600);
    // A suffix with path characters stays a plain name in the temp directory.
    const std::string evil = got["files"]["evil"]["path"];
    EXPECT_EQ(evil.rfind(svc.temp_dir + "/", 0), 0u) << evil;
    // No slash after the temp directory prefix, so the file lies directly in that directory rather
    // than below or outside it.
    EXPECT_EQ(evil.find('/', svc.temp_dir.size() + 1), std::string::npos) << evil;
    // The odd suffix does not affect the stored contents.
    EXPECT_EQ(got["files"]["evil"]["fnv"], std::to_string(fnv1a(FNV_OFFSET, "xyz", 3)));
    EXPECT_TRUE(svc.temp_files().empty());
}

TEST(Uploads, FirstPartOfARepeatedNameCountsAndAPlainBodyHasNoParts) {
    const auto& svc = harness::service(false);
    // Two file parts share the name "file", and two fields share "v".
    const json got = post_items({{"file", "first", "1.wav", ""}, {"file", "second", "2.wav", ""},
                                 {"v", "a", "", ""}, {"v", "b", "", ""}});
    // Only the first of each repeated name is kept, for files and for fields alike.
    EXPECT_EQ(got["files"]["file"]["filename"], "1.wav");
    EXPECT_EQ(got["fields"]["v"], "a");
    EXPECT_TRUE(svc.temp_files().empty());

    // A body that is not multipart is answered with 200 and an empty file map, not with an error.
    auto res = svc.client().Post("/api/test/upload", svc.auth(), "not a form", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(json::parse(res->body)["files"], json::object());
}

// Debian's cpp-httplib 0.11.4 answers 400 when the opening delimiter is split
// between two socket reads (its read buffer is 4096 bytes). Request headers of
// every length around that size put the split at every place in it.
TEST(Uploads, OpeningDelimiterSplitBetweenReadsIsAccepted) {
    const auto& svc = harness::service(false);
    const std::string boundary = "cpp-httplib-multipart-data";
    const std::string content = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n"
                                "payload\r\n--" + boundary + "--\r\n";
    // Head lengths run from 4016 to 4104 bytes. The body follows the head directly, so the
    // 4096-byte mark falls at each of the body's first 80 bytes, which hold the whole opening
    // delimiter, and at a few places in the head just before it.
    for (size_t head = 4096 - 80; head <= 4096 + 8; ++head) {
        const std::string start = "POST /api/test/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(svc.port) +
                                  "\r\nX-App-Token: " + svc.token +
                                  "\r\nConnection: close\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                                  "\r\nContent-Length: " + std::to_string(content.size()) + "\r\nX-Pad: ";
        // The padding needs room: start plus the four bytes of the blank line must stay below
        // head, so the count of 'p' below is positive.
        ASSERT_LT(start.size() + 4, head);
        // X-Pad is filled so that start, padding and "\r\n\r\n" add up to exactly head bytes.
        // Example: head 4096 with a 250-byte start takes 3842 'p' characters.
        const std::string request = start + std::string(head - start.size() - 4, 'p') + "\r\n\r\n" + content;
        std::string body;
        // Sent over a plain socket, because the split point depends on every byte of the head, and
        // a client library would add headers of its own.
        ASSERT_EQ(send_raw(svc.port, request, &body), 200) << "request head of " << head << " bytes";
        EXPECT_EQ(json::parse(body)["files"]["file"]["fnv"], std::to_string(fnv1a(FNV_OFFSET, "payload", 7)));
    }
    EXPECT_TRUE(svc.temp_files().empty());
}

TEST(Uploads, TruncatedOrMalformedBodyIsAServerErrorAndLeavesNoFile) {
    const auto& svc = harness::service(false);
    // The body stops in the middle of the file part, and no closing delimiter follows.
    auto cut = svc.client().Post("/api/test/upload", svc.auth(),
                                 "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nabc",
                                 "multipart/form-data; boundary=b");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->status, 500);
    // A multipart content type without a boundary parameter.
    auto no_boundary = svc.client().Post("/api/test/upload", svc.auth(), "x", "multipart/form-data");
    ASSERT_TRUE(no_boundary);
    EXPECT_EQ(no_boundary->status, 500);
    // Neither failed request leaves a file behind, including the part that was cut off.
    EXPECT_TRUE(svc.temp_files().empty());
}

namespace {
// Reads VmHWM, the peak resident size in kB, from this process's status. The service runs in the
// same process, so its memory counts as well. substr(6) drops "VmHWM:", and stol skips the spaces.
// Returns -1 without that line.
long peak_rss_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}
}  // namespace

// 1 GiB streamed from a generator: stored byte-identical while the process's
// peak memory grows by far less than the body.
TEST(Uploads, OneGigabyteArrivesIdenticalWithoutBeingHeldInMemory) {
    const auto& svc = harness::service(false);
    constexpr uint64_t size = 1ull << 30;
    const std::string head = "--big\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.wav\"\r\n"
                             "Content-Type: audio/wav\r\n\r\n";
    const std::string tail = "\r\n--big--\r\n";

    {  // Reset the peak so it measures this upload alone.
        // Writing 5 to clear_refs resets the peak to the current resident size, so VmHWM
        // afterwards reflects only this upload.
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
    }
    const long rss_before = peak_rss_kb();

    // sent counts the generated file bytes, and hash is updated as they are produced, so the
    // sender never holds the whole gigabyte either.
    uint64_t sent = 0, hash = FNV_OFFSET;
    uint32_t x = 12345;
    std::vector<char> chunk(1 << 16);
    auto client = svc.client();
    // A provider with a fixed total length. httplib passes the offset already written; the
    // provider sends the rest of the head, then up to 64 KiB of generated bytes per call until
    // size bytes are out, then the closing tail.
    auto res = client.Post(
        "/api/test/upload", svc.auth(), head.size() + size + tail.size(),
        [&](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
            if (sent < size) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - sent));
                for (size_t i = 0; i < n; ++i) {
                    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
                    chunk[i] = static_cast<char>(x >> 3);
                }
                hash = fnv1a(hash, chunk.data(), n);
                sent += n;
                return sink.write(chunk.data(), n);
            }
            return sink.write(tail.data(), tail.size());
        },
        "multipart/form-data; boundary=big");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    ASSERT_EQ(res->status, 200) << res->body;
    const json got = json::parse(res->body);
    EXPECT_EQ(got["files"]["file"]["size"], size);
    EXPECT_EQ(got["files"]["file"]["fnv"], std::to_string(hash));
    // Growth under 64 MB for a 1024 MB body shows the upload went to disk as it arrived.
    const long grown_mb = (peak_rss_kb() - rss_before) / 1024;
    EXPECT_LT(grown_mb, 64) << "peak memory grew by " << grown_mb << " MB for a 1024 MB upload";
    EXPECT_TRUE(svc.temp_files().empty());
}

// A dozen uploads that stay open do not keep a status poll from being answered.
TEST(Uploads, SlowUploadsDoNotStarveOtherRequests) {
    const auto& svc = harness::service(false);
    constexpr int uploads = 12;
    // Reset because earlier tests have also gone through the endpoint.
    uploads_reading = 0;
    std::atomic<bool> release{false};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < uploads; ++i) {
        // Each thread has its own client, so every upload occupies its own connection.
        threads.emplace_back([&] {
            const std::string head = "--s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\n";
            const std::string tail = "\r\n--s--\r\n";
            auto client = svc.client();
            // The declared length is the head, one byte and the tail. After sending the head, the
            // provider blocks until release, so the server handler waits inside read_form.
            client.Post(
                "/api/test/upload", svc.auth(), head.size() + 1 + tail.size(),
                [&](size_t offset, size_t, httplib::DataSink& sink) {
                    if (offset == 0) return sink.write(head.data(), head.size());
                    // Hold the body open until released (at most 60 s).
                    for (int i = 0; i < 600 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    // After release, the single content byte and then the tail complete the body.
                    if (offset == head.size()) return sink.write("x", 1);
                    return sink.write(tail.data(), tail.size());
                },
                "multipart/form-data; boundary=s");
            ++finished;
        });
    }
    // Waits up to 30 s, in 50 ms steps, until all twelve handlers are running.
    for (int i = 0; i < 600 && uploads_reading < uploads; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(uploads_reading, uploads);

    // Sent while every upload is still held open. If the poll were queued behind them, it could be
    // answered only after release.
    auto poll = svc.client().Get("/");
    // Uploads cannot finish before release unless the 60 s cap runs out, so zero here means the
    // poll was answered while all of them were still open.
    const int finished_at_answer = finished;
    release = true;
    for (auto& t : threads) t.join();
    ASSERT_TRUE(poll);
    EXPECT_EQ(poll->status, 200);
    EXPECT_EQ(finished_at_answer, 0) << "the poll was answered only after uploads ended";
    EXPECT_TRUE(svc.temp_files().empty());
}
