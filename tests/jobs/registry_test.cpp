// The job registry: its operations, and the status and result routes over HTTP
// with jobs registered directly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/jobs.h"
#include "tests/support/harness.h"

using service::JOBS;
using service::JOBS_LOCK;
using service::JobRecord;

namespace {

// Wall-clock seconds since the epoch as a double, on the same scale as JobRecord::started in the
// checks below.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Copies the record out under the lock; at throws if the id is not registered.
JobRecord record_of(const std::string& id) {
    std::lock_guard<std::mutex> lock(JOBS_LOCK);
    return JOBS.at(id);
}

bool registered(const std::string& id) {
    std::lock_guard<std::mutex> lock(JOBS_LOCK);
    return JOBS.count(id) == 1;
}

// A GET over a plain socket, to see the answer's head exactly as sent, with
// repeated fields and their spelling, which the client library folds into a map.
std::string raw_get_head(int port, const std::string& path, const std::string& token) {
    // Returns an empty string when the connection fails.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return "";
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-App-Token: " + token +
                                "\r\nConnection: close\r\n\r\n";
    send(fd, request.data(), request.size(), 0);
    std::string answer;
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    close(fd);
    // Keeps everything up to and including the CRLF that ends the last header line, dropping the
    // blank line and the body.
    return answer.substr(0, answer.find("\r\n\r\n") + 2);
}

TEST(JobRegistry, NewJobsAreRunningWithFreshVersion4Ids) {
    const double before = now_seconds();
    std::set<std::string> ids;
    // 500 ids from _new_job must all differ.
    for (int i = 0; i < 500; ++i) ids.insert(service::_new_job());
    const double after = now_seconds();
    EXPECT_EQ(ids.size(), 500u);
    // UUID version 4 hex without dashes: the 13th digit is 4 and the 17th is one of 8, 9, a or b.
    const std::regex uuid4("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
    for (const auto& id : ids) {
        ASSERT_TRUE(std::regex_match(id, uuid4)) << id;
        const JobRecord r = record_of(id);
        EXPECT_EQ(r.status, "running");
        EXPECT_EQ(r.stage, "Запуск…");
        // started is the creation time, so it must fall between the two clock readings.
        EXPECT_GE(r.started, before);
        EXPECT_LE(r.started, after);
        EXPECT_FALSE(r.result);
        EXPECT_TRUE(r.headers.empty());
        EXPECT_FALSE(r.error);
    }
}

TEST(JobRegistry, OperationsChangeOnlyTheirFields) {
    const std::string done = service::_new_job();
    service::_set_stage(done, "Этап…");
    // The result contains a NUL byte, built with an explicit length of 3, to show it is stored as
    // raw bytes. The headers keep the order given, with X-B before X-A.
    service::_finish_job(done, std::string("a\0b", 3), {{"X-B", "2"}, {"X-A", "1"}});
    JobRecord r = record_of(done);
    EXPECT_EQ(r.status, "done");
    EXPECT_EQ(r.stage, "Этап…");
    EXPECT_EQ(r.result, std::string("a\0b", 3));
    EXPECT_EQ(r.headers, (service::HeaderList{{"X-B", "2"}, {"X-A", "1"}}));
    EXPECT_FALSE(r.error);

    const std::string failed = service::_new_job();
    service::_set_stage(failed, "Другой этап…");
    // A failure keeps the stage current at the time of failure and sets neither result nor
    // headers.
    service::_fail_job(failed, "Decoder failed");
    r = record_of(failed);
    EXPECT_EQ(r.status, "error");
    EXPECT_EQ(r.stage, "Другой этап…");
    EXPECT_EQ(r.error, "Decoder failed");
    EXPECT_FALSE(r.result);
    EXPECT_TRUE(r.headers.empty());
}

TEST(JobRegistry, UnknownIdsAreIgnoredAndNeverCreated) {
    const std::string ghost(32, 'f');
    std::size_t size_before;
    {
        std::lock_guard<std::mutex> lock(JOBS_LOCK);
        size_before = JOBS.size();
    }
    // Updates to an id that was never issued must neither throw nor add an entry.
    service::_set_stage(ghost, "x…");
    service::_finish_job(ghost, "bytes", {});
    service::_fail_job(ghost, "failure");
    EXPECT_FALSE(registered(ghost));
    std::lock_guard<std::mutex> lock(JOBS_LOCK);
    EXPECT_EQ(JOBS.size(), size_before);
}

TEST(JobRegistry, ConcurrentJobsStayIndependent) {
    std::vector<std::thread> threads;
    std::vector<std::string> ids(64);
    for (int i = 0; i < 64; ++i) {
        // Each thread writes only its own slot of ids, so the vector needs no lock. Every job ends
        // on "stage 49", the last of 50 updates; odd threads finish their job and even ones fail
        // it.
        threads.emplace_back([i, &ids] {
            const std::string id = service::_new_job();
            ids[i] = id;
            for (int k = 0; k < 50; ++k) service::_set_stage(id, "stage " + std::to_string(k));
            if (i % 2)
                service::_finish_job(id, "result " + std::to_string(i), {{"X-N", std::to_string(i)}});
            else
                service::_fail_job(id, "failure " + std::to_string(i));
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 64; ++i) {
        const JobRecord r = record_of(ids[i]);
        EXPECT_EQ(r.stage, "stage 49");
        if (i % 2) {
            EXPECT_EQ(r.status, "done");
            EXPECT_EQ(r.result, "result " + std::to_string(i));
        } else {
            EXPECT_EQ(r.status, "error");
            EXPECT_EQ(r.error, "failure " + std::to_string(i));
        }
    }
}

class JobRoutes : public ::testing::Test {
protected:
    const harness::Service& svc = harness::service(false);
    httplib::Client client = svc.client();

    httplib::Result get(const std::string& path) { return client.Get(path.c_str(), svc.auth()); }
    static nlohmann::json json_of(const httplib::Result& r) { return nlohmann::json::parse(r->body); }
};

TEST_F(JobRoutes, UnknownJob) {
    const std::string never_issued = "0123456789abcdef0123456789abcdef";
    for (const char* what : {"status", "result"}) {
        auto r = get("/api/jobs/" + never_issued + "/" + what);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404);
        EXPECT_EQ(json_of(r), (nlohmann::json{{"error", "Unknown job"}}));
    }
    // Without the token from svc.auth(), the route answers 403 even for an unknown job.
    auto forbidden = client.Get(("/api/jobs/" + never_issued + "/status").c_str());
    ASSERT_TRUE(forbidden);
    EXPECT_EQ(forbidden->status, 403);
}

TEST_F(JobRoutes, RunningThenDoneResultIsCollectableOnce) {
    const std::string id = service::_new_job();
    auto status = get("/api/jobs/" + id + "/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    const nlohmann::json s = json_of(status);
    // The status body has exactly four keys: status, stage, error and elapsed, the last being a
    // float in seconds.
    EXPECT_EQ(s.size(), 4u);
    EXPECT_EQ(s["status"], "running");
    EXPECT_EQ(s["stage"], "Запуск…");
    EXPECT_TRUE(s["error"].is_null());
    EXPECT_TRUE(s["elapsed"].is_number_float());
    EXPECT_GE(s["elapsed"].get<double>(), 0.0);
    EXPECT_LT(s["elapsed"].get<double>(), 5.0);

    auto early = get("/api/jobs/" + id + "/result");
    ASSERT_TRUE(early);
    // Asking for the result early answers 409 and must leave the job running.
    EXPECT_EQ(early->status, 409);
    EXPECT_EQ(json_of(early), (nlohmann::json{{"error", "Still running"}}));
    EXPECT_EQ(record_of(id).status, "running");

    // 3 MiB of byte values 0 to 250, NULs included, to check that a large binary body arrives
    // intact.
    std::string bytes(3 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 % 251);
    service::_set_stage(id, "Последний этап…");
    service::_finish_job(id, bytes,
                         {{"X-Measured-Lufs", "-inf"},
                          {"X-Gain-Db", "7.6"},
                          {"Access-Control-Expose-Headers", "X-Measured-Lufs, X-Gain-Db"}});

    const nlohmann::json done = json_of(get("/api/jobs/" + id + "/status"));
    EXPECT_EQ(done["status"], "done");
    EXPECT_EQ(done["stage"], "Последний этап…");
    EXPECT_TRUE(done["error"].is_null());

    auto result = get("/api/jobs/" + id + "/result");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, bytes);
    EXPECT_EQ(result->get_header_value("Content-Type"), "audio/wav");
    EXPECT_EQ(result->get_header_value("X-Measured-Lufs"), "-inf");
    EXPECT_EQ(result->get_header_value("X-Gain-Db"), "7.6");
    EXPECT_EQ(result->get_header_value("Access-Control-Expose-Headers"), "X-Measured-Lufs, X-Gain-Db");
    // Collecting a done result removes the job from the registry, so both routes answer 404
    // afterwards.
    EXPECT_FALSE(registered(id));

    for (const char* what : {"result", "status"}) {
        auto again = get("/api/jobs/" + id + "/" + what);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 404);
        EXPECT_EQ(json_of(again), (nlohmann::json{{"error", "Unknown job"}}));
    }
}

TEST_F(JobRoutes, StoredHeadersGoOutOnceAndReplaceTheFrameworks) {
    // The framework writes header fields sorted by name, whatever order they
    // were set in; HTTP gives the order of differently named fields no meaning.
    const std::string id = service::_new_job();
    service::_finish_job(id, "RIFF",
                         {{"X-Zeta", "1"}, {"X-Alpha", "2"}, {"content-type", "audio/x-wav"}, {"X-Mid", "3"}});
    // A raw socket is needed here because the client library merges repeated fields and normalises
    // their spelling.
    const std::string head = raw_get_head(svc.port, "/api/jobs/" + id + "/result", svc.token);
    ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    // Each stored header line must appear exactly once, spelled as stored, including the lowercase
    // content-type.
    for (const char* line : {"X-Zeta: 1\r\n", "X-Alpha: 2\r\n", "X-Mid: 3\r\n", "content-type: audio/x-wav\r\n"}) {
        const auto at = head.find(line);
        EXPECT_NE(at, std::string::npos) << line << head;
        EXPECT_EQ(head.find(line, at + 1), std::string::npos) << line << head;
    }
    // The stored media type replaced the result route's own, in any letter case.
    EXPECT_EQ(head.find("audio/wav"), std::string::npos) << head;
}

// Collecting an error result does not remove it: three fetches get the same 500 and the job stays
// registered.
TEST_F(JobRoutes, FailedJobAnswersItsErrorEveryTime) {
    const std::string id = service::_new_job();
    service::_set_stage(id, "Загрузка аудио…");
    service::_fail_job(id, "Cannot decode /tmp/x.wav: Invalid data found when processing input");
    for (int i = 0; i < 3; ++i) {
        auto r = get("/api/jobs/" + id + "/result");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        EXPECT_EQ(json_of(r),
                  (nlohmann::json{{"error", "Cannot decode /tmp/x.wav: Invalid data found when processing input"}}));
    }
    const nlohmann::json s = json_of(get("/api/jobs/" + id + "/status"));
    EXPECT_EQ(s["status"], "error");
    EXPECT_EQ(s["stage"], "Загрузка аудио…");
    EXPECT_EQ(s["error"], "Cannot decode /tmp/x.wav: Invalid data found when processing input");
    EXPECT_TRUE(registered(id));
}

TEST_F(JobRoutes, ElapsedKeepsGrowingAfterTheJobEnded) {
    const std::string id = service::_new_job();
    service::_finish_job(id, "x", {});
    const double first = json_of(get("/api/jobs/" + id + "/status"))["elapsed"];
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double second = json_of(get("/api/jobs/" + id + "/status"))["elapsed"];
    // elapsed keeps counting from started after the job has finished, so readings 1.5 s apart
    // differ by 1.5 s, within 0.5 s.
    EXPECT_NEAR(second - first, 1.5, 0.5);
}

// Four clients race for each result. Exactly one must get the 65536-byte body and the other three
// must get 404. The 20 rounds give the race several chances to go wrong.
TEST_F(JobRoutes, ConcurrentFetchesHandOutTheResultOnce) {
    for (int round = 0; round < 20; ++round) {
        const std::string id = service::_new_job();
        service::_finish_job(id, std::string(1 << 16, 'w'), {});
        std::atomic<int> ok{0}, unknown{0}, other{0};
        std::vector<std::thread> fetchers;
        for (int k = 0; k < 4; ++k) {
            fetchers.emplace_back([&] {
                // Each thread builds its own client, so no connection is shared between threads.
                auto c = svc.client();
                auto r = c.Get(("/api/jobs/" + id + "/result").c_str(), svc.auth());
                if (r && r->status == 200 && r->body.size() == (1u << 16))
                    ++ok;
                else if (r && r->status == 404)
                    ++unknown;
                else
                    ++other;
            });
        }
        for (auto& t : fetchers) t.join();
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(unknown, 3);
        EXPECT_EQ(other, 0);
    }
}

}  // namespace
