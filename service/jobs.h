// The job registry: every background job of the service, in memory only.
//
// JOBS maps a job id (a random version 4 UUID as 32 lower-case hex digits) to
// its JobRecord. JOBS_LOCK guards every read and write of the map and of any
// record, and is held only for those updates: never during engine work, file
// access or while an answer is sent. The operations do nothing for an id that
// is not registered. The routes GET /api/jobs/<id>/status and /result live
// here too; a result is handed out once and its job removed.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace service {

// Response headers in the order they are to be sent.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct JobRecord {
    std::string status = "running";  // "running", "done" or "error"
    std::string stage = "Запуск…";
    double started = 0.0;  // wall clock at creation, seconds since the Unix epoch
    std::optional<std::string> result;  // the output bytes once done
    HeaderList headers;
    std::optional<std::string> error;  // the failure text once failed
};

// Never destroyed: a worker may still be running while the process exits, and
// must not find the registry torn down under it.
extern std::map<std::string, JobRecord>& JOBS;
extern std::mutex& JOBS_LOCK;

// Registers a new running job and returns its id.
std::string _new_job();
void _set_stage(const std::string& job_id, const std::string& stage_text);
void _finish_job(const std::string& job_id, std::string result_bytes, HeaderList headers);
void _fail_job(const std::string& job_id, const std::string& error_msg);

// Starts `work` on a detached thread of its own: it never keeps the process
// alive and never waits for another job.
void start_worker(std::function<void()> work);

}  // namespace service
