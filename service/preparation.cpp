/*
 * Handles the four preparation endpoints. Each handler reads the form with read_form, which picks
 * the suffix the upload is stored under, and takes the "file" part. It registers that file and any
 * derived file with a ScopedFiles, so they are deleted when the handler returns. Engine work runs
 * inside answer_or_fail, which turns an exception into a 500 answer. prepare-audio passes anything
 * not named as a video straight back, and trim-audio checks its numbers with whole_ms before
 * decoding and its range after. The routes object adds all four handlers to the server through the
 * route registry.
 */
#include "service/preparation.h"

#include <cmath>
#include <stdexcept>

#include <httplib.h>

#include "audio/audio_clip.h"
#include "service/form_number.h"
#include "service/name_suffix.h"
#include "service/responses.h"
#include "service/routes.h"
#include "service/scoped_files.h"
#include "service/service.h"
#include "service/upload.h"
#include "talvern/talvern.h"

namespace service {

const std::set<std::string> VIDEO_EXTENSIONS = {".avi", ".flv", ".m4v", ".mkv",
                                                ".mov", ".mp4", ".webm", ".wmv"};

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string trim_spaces(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// A SuffixChooser that ignores both the field name and the file name and always gives `suffix`.
SuffixChooser stored_as(const std::string& suffix) {
    return [suffix](const std::string&, const std::string&) { return suffix; };
}

void prepare_audio(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader) {
    // The stored suffix follows the client's file name, lower-cased; a name with no suffix, such
    // as "take" or ".mp4", is stored under ".bin".
    Form form = read_form(req, reader, [](const std::string&, const std::string& filename) {
        const std::string suffix = lower(name_suffix(filename));
        return suffix.empty() ? std::string(".bin") : suffix;
    });
    const UploadedFile* file = form.file("file");
    if (!file) return send_error(res, 400, "No file provided");

    ScopedFiles files;
    // The upload is registered first, so it is removed on every return path.
    const std::string input = files.add(file->path);
    if (!VIDEO_EXTENSIONS.contains(lower(name_suffix(file->filename)))) {
        // Anything not named as a video goes back as it came, undecoded.
        std::string bytes = read_file(input);
        remove_file(input);
        // The declared type is sent back without its parameters, so "Audio/MPEG; charset=x" is
        // answered as audio/mpeg.
        res.set_content(std::move(bytes), pass_through_media_type(file->content_type));
        return;
    }
    // The output is registered before extraction, so a partly written output is deleted too when
    // extract_audio throws.
    const std::string output = files.add(input + "_extracted.wav");
    answer_or_fail(res, "extracting audio from video", [&] {
        talvern::Talvern::extract_audio(input, output);
        res.set_content(read_file(output), "audio/wav");
    });
}

void waveform_peaks(const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader) {
    Form form = read_form(req, reader, stored_as(".wav"));
    const UploadedFile* file = form.file("file");
    if (!file) return send_error(res, 400, "No file provided");

    ScopedFiles files;
    const std::string input = files.add(file->path);
    answer_or_fail(res, "computing waveform peaks", [&] {
        const talvern::WaveformPeaks w = talvern::Talvern::compute_waveform_peaks(input);
        // send_json keeps insertion order, so peaks is always sent before duration_ms.
        send_json(res, {{"peaks", w.peaks}, {"duration_ms", w.duration_ms}});
    });
}

void trim_audio(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader) {
    Form form = read_form(req, reader, stored_as(".wav"));
    const UploadedFile* file = form.file("file");
    if (!file) return send_error(res, 400, "No file provided");

    ScopedFiles files;
    const std::string input = files.add(file->path);

    // Start is read before end: an infinite start ends the request even when
    // the end is not a number, and an invalid start answers 400 even when the
    // end is infinite.
    const std::optional<double> start_ms = whole_ms(form.field("start_ms").value_or("0"));
    // Both checks answer with one shared message. A missing field counts as "0", so a request with
    // no end_ms and start 0 passes here and then fails the range check as 0 <= 0.
    if (!start_ms) return send_error(res, 400, "Invalid start_ms/end_ms");
    const std::optional<double> end_ms = whole_ms(form.field("end_ms").value_or("0"));
    if (!end_ms) return send_error(res, 400, "Invalid start_ms/end_ms");

    // The cut is written beside the upload and deleted on every path, a failed
    // write or read included.
    const std::string output = files.add(input + "_trimmed.wav");
    answer_or_fail(res, "trimming audio", [&] {
        const audio::AudioClip clip = audio::AudioClip::decode(input);
        // The range is judged only once the file has decoded.
        if (*end_ms <= *start_ms || *start_ms < 0) return send_error(res, 400, "Invalid trim range");
        const double total = static_cast<double>(clip.duration_ms());
        // For a 5000 ms clip, start 4000 and end 9000 cut 4000 to 5000, while start 6000 and end
        // 9000 become 5000 to 5000.
        const double end = std::min(*end_ms, total);
        const double start = std::min(*start_ms, end);  // a start past the end gives an empty cut
        // The casts to int64 are exact because both values are already whole, start is at least 0
        // and end is at most the clip's duration.
        clip.slice_ms(static_cast<std::int64_t>(start), static_cast<std::int64_t>(end)).export_wav(output);
        res.set_content(read_file(output), "audio/wav");
    });
}

void analyze_voice(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader) {
    Form form = read_form(req, reader, stored_as(".wav"));
    const UploadedFile* file = form.file("file");
    if (!file) return send_error(res, 400, "No file provided");

    ScopedFiles files;
    const std::string input = files.add(file->path);
    answer_or_fail(res, "during voice analysis", [&] {
        // The shared processor is checked inside the guarded block, so a missing engine answers
        // 500 with this text.
        if (!processor) throw std::runtime_error("The voice processing engine is not ready");
        const talvern::VoiceAnalysis a = processor->analyze_voice(input);
        send_json(res, {{"nr_amount", a.nr_amount},
                        {"comp_amount", a.comp_amount},
                        {"eq_amount", a.eq_amount}});
    });
}

// This runs during static initialisation; its installer adds the routes only when install_routes
// is called.
RouteRegistration routes([](httplib::Server& s) {
    s.Post("/api/prepare-audio", prepare_audio);
    s.Post("/api/waveform-peaks", waveform_peaks);
    s.Post("/api/trim-audio", trim_audio);
    s.Post("/api/analyze-voice", analyze_voice);
});

}  // namespace

std::string pass_through_media_type(const std::string& declared) {
    // Everything from the first ';' on is dropped before trimming and lower-casing, so a blank
    // declaration gives application/octet-stream.
    const std::string type = lower(trim_spaces(declared.substr(0, declared.find(';'))));
    return type.empty() ? "application/octet-stream" : type;
}

std::optional<double> whole_ms(const std::string& text) {
    const std::optional<double> value = parse_form_number(text);
    if (!value || std::isnan(*value)) return std::nullopt;
    // trim_audio calls this before answer_or_fail, so this exception leaves the handler instead of
    // becoming the 400 that a non-number gets.
    if (std::isinf(*value)) throw std::overflow_error("cannot convert float infinity to integer");
    // Whole milliseconds toward zero; -0.5 gives -0.0, which is not negative.
    return std::trunc(*value);
}

}  // namespace service
