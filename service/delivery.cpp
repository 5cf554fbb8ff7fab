/*
 * Serves the three delivery endpoints and resolves the downloads folder. convert_audio and
 * mux_video read a multipart upload through read_form, whose callback picks the suffix each stored
 * part gets. They then work on paths registered with a ScopedFiles and answer through
 * answer_or_fail with the bytes of the produced file. select_folder only reports downloads_path
 * with a fixed folder name, and the routes object adds all three POST routes when
 * RouteRegistration applies it.
 */
#include "service/delivery.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <httplib.h>

#include "service/name_suffix.h"
#include "service/responses.h"
#include "service/routes.h"
#include "service/scoped_files.h"
#include "service/upload.h"
#include "talvern/delivery.h"

namespace service {

namespace {

void convert_audio(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader) {
    // Every part is stored with a ".wav" suffix, whatever name it was uploaded under.
    Form form = read_form(req, reader, [](const std::string&, const std::string&) { return ".wav"; });
    const UploadedFile* file = form.file("file");
    if (!file) return send_error(res, 400, "No file provided");
    const std::string format = form.field("format").value_or("wav");

    ScopedFiles files;
    const std::string input = files.add(file->path);
    if (format == "wav") {
        // Exactly "wav": the bytes go back unexamined.
        std::string bytes = read_file(input);
        // On this path the handler removes the upload itself before answering.
        remove_file(input);
        res.set_content(std::move(bytes), "audio/wav");
        return;
    }
    // Any other text, "WAV" and "" included, asks for MP3.
    const std::string output = files.add(input + ".mp3");
    answer_or_fail(res, "during audio conversion", [&] {
        talvern::encode_mp3(input, output);
        res.set_content(read_file(output), "audio/mpeg");
    });
}

void mux_video(const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader& reader) {
    Form form = read_form(req, reader, [](const std::string& part, const std::string& filename) {
        if (part == "video") {
            const std::string suffix = name_suffix(filename);  // letter case kept
            // An empty suffix from name_suffix falls back to ".mp4"; any other suffix is kept as
            // it is.
            return suffix.empty() ? std::string(".mp4") : suffix;
        }
        return std::string(".wav");
    });
    const UploadedFile* video = form.file("video");
    const UploadedFile* audio = form.file("audio");
    // Both parts are required, and a missing one gets a 400 answer before any processing.
    if (!video || !audio) return send_error(res, 400, "Missing video or audio file");

    ScopedFiles files;
    const std::string video_path = files.add(video->path);
    const std::string audio_path = files.add(audio->path);
    // "_muxed.mp4" is appended to the stored video path, so a path ending ".mov" gives one ending
    // ".mov_muxed.mp4".
    const std::string output = files.add(video_path + "_muxed.mp4");
    answer_or_fail(res, "muxing video", [&] {
        talvern::mux_video(video_path, audio_path, output);
        res.set_content(read_file(output), "video/mp4");
    });
}

void select_folder(const httplib::Request&, httplib::Response& res) {
    send_json(res, {{"path", downloads_path()}, {"folder_name", "Загрузки"}});
}

RouteRegistration routes([](httplib::Server& s) {
    s.Post("/api/convert-audio", convert_audio);
    s.Post("/api/mux-video", mux_video);
    s.Post("/api/select-folder", select_folder);
});

}  // namespace

std::string downloads_path() {
    std::string home;
    if (const char* env = std::getenv("HOME")) {
        home = env;
    } else {
        // Requests run concurrently: the reentrant lookup, not getpwuid.
        passwd pw{};
        passwd* found = nullptr;
        std::vector<char> buf(16384);
        // When the lookup fails or finds no entry, home stays empty and the result is
        // "/Downloads".
        if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found) home = pw.pw_dir;
    }
    while (!home.empty() && home.back() == '/') home.pop_back();
    return home + "/Downloads";
}

}  // namespace service
