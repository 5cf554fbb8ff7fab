/*
 * Keeps an in-memory table of background jobs keyed by random hex ids and serves their status and
 * result over HTTP. _new_job adds a record, _set_stage, _finish_job and _fail_job update it, and
 * the status and result routes read it; start_worker runs work on a detached thread. Every access
 * to JOBS happens under JOBS_LOCK, and the routes copy or move what they need out under the lock
 * before writing the response.
 */
#include "service/jobs.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "service/responses.h"
#include "service/routes.h"

namespace service {

// These heap objects are never destroyed, so detached workers can still lock and update them while
// statics are torn down at exit.
std::map<std::string, JobRecord>& JOBS = *new std::map<std::string, JobRecord>;
std::mutex& JOBS_LOCK = *new std::mutex;

namespace {

double wall_clock_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A random version 4 UUID (RFC 4122) as 32 lower-case hex digits, from the
// kernel's secure random source.
std::string random_uuid4_hex() {
    std::uint8_t bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may return fewer bytes than asked for or be interrupted; the loop retries
        // until all 16 bytes are filled.
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("Cannot read random bytes: ") + std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    // Setting the version nibble makes hex digit 13 of the id always '4'.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    // The top two bits become 10, so hex digit 17 is always 8, 9, a or b.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static const char digits[] = "0123456789abcdef";
    std::string id;
    id.reserve(32);
    for (std::uint8_t b : bytes) {
        // The high nibble comes first, so the byte 0x3c gives "3c".
        id += digits[b >> 4];
        id += digits[b & 0x0f];
    }
    return id;
}

void job_status(const httplib::Request& req, httplib::Response& res) {
    const std::string job_id = req.matches[1];
    nlohmann::ordered_json body;
    {
        std::lock_guard<std::mutex> lock(JOBS_LOCK);
        const auto it = JOBS.find(job_id);
        if (it == JOBS.end()) {
            // A null body marks an unknown id, so the 404 is sent after the lock is released.
            body = nullptr;
        } else {
            // One consistent snapshot of the record.
            const JobRecord& job = it->second;
            // elapsed is wall-clock seconds since _new_job, and error is null when the record
            // holds none.
            body = {{"status", job.status},
                    {"stage", job.stage},
                    {"elapsed", wall_clock_seconds() - job.started},
                    {"error", job.error ? nlohmann::ordered_json(*job.error) : nlohmann::ordered_json(nullptr)}};
        }
    }
    if (body.is_null())
        send_error(res, 404, "Unknown job");
    else
        send_json(res, body);
}

void job_result(const httplib::Request& req, httplib::Response& res) {
    const std::string job_id = req.matches[1];
    std::string bytes;
    HeaderList headers;
    int error_status = 0;
    std::string error_text;
    {
        std::lock_guard<std::mutex> lock(JOBS_LOCK);
        const auto it = JOBS.find(job_id);
        if (it == JOBS.end()) {
            error_status = 404;
            error_text = "Unknown job";
        } else if (it->second.status == "running") {
            error_status = 409;
            error_text = "Still running";
        } else if (it->second.status == "error") {
            error_status = 500;
            // A failed job with no stored message answers 500 with empty text.
            error_text = it->second.error.value_or("");
        } else {
            // Taking the bytes out and removing the record makes the result
            // collectable exactly once, and nothing else can reach them now.
            if (it->second.result) bytes = std::move(*it->second.result);
            headers = std::move(it->second.headers);
            // A second request for the same id then gets 404.
            JOBS.erase(it);
        }
    }
    if (error_status != 0) {
        send_error(res, error_status, error_text);
        return;
    }
    res.status = 200;
    res.body = std::move(bytes);
    // This is the default type; a stored Content-Type header replaces it in the loop below.
    res.set_header("Content-Type", "audio/wav");
    for (const auto& [name, value] : headers) {
        res.headers.erase(name);  // a stored header replaces the framework's own
        res.set_header(name.c_str(), value);
    }
}

RouteRegistration routes([](httplib::Server& server) {
    // The captured id is everything between "/api/jobs/" and the next slash.
    server.Get(R"(/api/jobs/([^/]+)/status)", job_status);
    server.Get(R"(/api/jobs/([^/]+)/result)", job_result);
});

}  // namespace

std::string _new_job() {
    // The id is drawn before the lock is taken, so a failing random read throws without touching
    // the table.
    std::string job_id = random_uuid4_hex();
    std::lock_guard<std::mutex> lock(JOBS_LOCK);
    JobRecord record;
    record.started = wall_clock_seconds();
    // Only the start time is set; status and stage keep JobRecord's defaults.
    JOBS[job_id] = std::move(record);
    return job_id;
}

void _set_stage(const std::string& job_id, const std::string& stage_text) {
    std::lock_guard<std::mutex> lock(JOBS_LOCK);
    const auto it = JOBS.find(job_id);
    // Unknown ids are ignored, for example updates that arrive after the result was collected and
    // the record erased.
    if (it != JOBS.end()) it->second.stage = stage_text;
}

void _finish_job(const std::string& job_id, std::string result_bytes, HeaderList headers) {
    std::lock_guard<std::mutex> lock(JOBS_LOCK);
    const auto it = JOBS.find(job_id);
    if (it == JOBS.end()) return;
    it->second.status = "done";
    it->second.result = std::move(result_bytes);
    // Result and headers are moved in, and only the result route hands them out.
    it->second.headers = std::move(headers);
}

void _fail_job(const std::string& job_id, const std::string& error_msg) {
    std::lock_guard<std::mutex> lock(JOBS_LOCK);
    const auto it = JOBS.find(job_id);
    if (it == JOBS.end()) return;
    it->second.status = "error";
    it->second.error = error_msg;
}

// The thread is detached, so nothing waits for it; an exception escaping work ends the process
// through std::terminate.
void start_worker(std::function<void()> work) { std::thread(std::move(work)).detach(); }

}  // namespace service
