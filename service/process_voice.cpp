// POST /api/process-voice/start: stores the upload, registers a job and runs
// the voice chain on a worker thread of its own.
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <httplib.h>

#include "service/form_number.h"
#include "service/jobs.h"
#include "service/process_voice.h"
#include "service/responses.h"
#include "service/routes.h"
#include "service/service.h"
#include "service/upload.h"
#include "talvern/number_format.h"
#include "talvern/talvern.h"

namespace service {

namespace {

struct VoiceJob {
    std::string job_id;
    std::string input_path;
    double nr_amount = 0.0;
    double comp_amount = 0.0;
    double eq_amount = 0.0;
    double target_lufs = -23.0;
    std::string target_mode = "lufs";
};

// A numeric form field. A text that is not a number escapes as an exception
// the endpoint does not catch, so the framework answers its generic 500.
double number_field(const Form& form, const std::string& name, double fallback) {
    const std::optional<std::string> text = form.field(name);
    if (!text) return fallback;
    const std::optional<double> value = parse_form_number(*text);
    if (!value) throw std::invalid_argument("could not convert string to float: '" + *text + "'");
    return *value;
}

// Deletes a file; a file that is already gone is fine, any other failure is one.
void delete_file(const std::string& path) {
    std::filesystem::remove(path);
}

void run_voice_job(const VoiceJob& job) {
    std::string output_path;
    try {
        output_path = processed_output_path(job.input_path);
        if (!processor) throw std::runtime_error("The processing engine is not loaded");
        const talvern::VoiceResult result = processor->process_voice(
            job.input_path, output_path, job.nr_amount, job.comp_amount, job.eq_amount, job.target_lufs,
            job.target_mode, [&job](const std::string& stage) { _set_stage(job.job_id, stage); });
        std::string bytes = read_file(output_path);
        delete_file(job.input_path);
        delete_file(output_path);
        _finish_job(job.job_id, std::move(bytes),
                    {{"X-Measured-Lufs", talvern::number_text(result.measured_lufs)},
                     {"X-Gain-Db", talvern::number_text(result.gain_db)},
                     {"Access-Control-Expose-Headers", "X-Measured-Lufs, X-Gain-Db"}});
    } catch (const std::exception& e) {
        print_failure("during voice processing", e.what());
        remove_file(job.input_path);
        // An output the engine had begun is of no use to anyone now.
        if (!output_path.empty()) remove_file(output_path);
        _fail_job(job.job_id, e.what());
    } catch (...) {
        print_failure("during voice processing", "unknown failure");
        remove_file(job.input_path);
        if (!output_path.empty()) remove_file(output_path);
        _fail_job(job.job_id, "unknown failure");
    }
}

void process_voice_start(const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
    // Every upload is stored under ".wav": the decoder goes by content.
    Form form = read_form(req, reader, [](const std::string&, const std::string&) { return ".wav"; });
    if (!form.file("file")) return send_error(res, 400, "Missing file");

    VoiceJob job;
    job.nr_amount = number_field(form, "nr_amount", 0.0);
    job.comp_amount = number_field(form, "comp_amount", 0.0);
    job.eq_amount = number_field(form, "eq_amount", 0.0);
    job.target_lufs = number_field(form, "target_lufs", -23.0);
    job.target_mode = form.field("target_mode").value_or("lufs");

    job.job_id = _new_job();
    job.input_path = form.release("file");  // from here on the worker owns it
    try {
        start_worker([job] { run_voice_job(job); });
    } catch (const std::exception& e) {
        remove_file(job.input_path);
        _fail_job(job.job_id, e.what());
        throw;
    }
    send_json(res, {{"job_id", job.job_id}}, 202);
}

RouteRegistration routes([](httplib::Server& server) {
    server.Post("/api/process-voice/start", process_voice_start);
});

}  // namespace

std::string processed_output_path(const std::string& input_path) {
    // Only the file name counts: a ".wav" in a directory name stays as it is.
    const std::string::size_type slash = input_path.rfind('/');
    const std::string::size_type name_start = slash == std::string::npos ? 0 : slash + 1;
    const std::string::size_type dot = input_path.rfind(".wav");
    if (dot == std::string::npos || dot < name_start) return input_path + "_processed.wav";
    return input_path.substr(0, dot) + "_processed.wav" + input_path.substr(dot + 4);
}

}  // namespace service
