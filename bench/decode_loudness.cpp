// Decoding ten minutes of 48 kHz stereo audio and measuring its integrated
// loudness, against the ffmpeg program doing the same measurement
// (`ffmpeg -i FILE -af ebur128 -f null -`) on the same file in the same run.
//
// Prints, per source format, the best of several runs of each side, their
// ratio (ours / ffmpeg; below 1 means faster), both loudness readings, and
// the process's peak resident memory against the size of the decoded clip.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "audio/audio_clip.h"
#include "proc/run_program.h"
#include "talvern/levels.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 3;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Peak resident set size of this process so far, in MiB.
double peak_rss_mib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0.0;
}

struct Source {
    std::string name;
    std::vector<std::string> codec_args;
};

}  // namespace

int main() {
    std::string tmpl = (fs::temp_directory_path() / "talvern-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = tmpl;

    // Pink noise with a slow level swell, so the gates have something to do.
    const std::string signal =
        "anoisesrc=c=pink:r=48000:a=0.3:d=600,volume='0.2+0.8*abs(sin(t/7))':eval=frame";
    const std::vector<Source> sources = {
        {"WAV 16-bit", {"-c:a", "pcm_s16le", "-f", "wav"}},
        {"WAV 24-bit", {"-c:a", "pcm_s24le", "-f", "wav"}},
        {"MP3 320k", {"-c:a", "libmp3lame", "-b:a", "320k", "-f", "mp3"}},
    };

    std::printf("decode + integrated loudness of 10 min, 48 kHz stereo (best of %d runs)\n", kRuns);
    std::printf("%-12s %10s %10s %8s %12s %12s\n", "source", "ours s", "ffmpeg s", "ratio", "ours LUFS",
                "ffmpeg LUFS");
    double clip_mib = 0.0;
    for (const auto& src : sources) {
        const std::string path = (dir / "input.wav").string();  // stored the way uploads are
        std::vector<std::string> make = {"ffmpeg", "-y", "-v", "error", "-nostdin", "-f", "lavfi", "-i", signal,
                                         "-ac", "2"};
        make.insert(make.end(), src.codec_args.begin(), src.codec_args.end());
        make.push_back(path);
        proc::run_program(make);

        double ours = 1e300, theirs = 1e300, our_lufs = 0, their_lufs = 0;
        for (int run = 0; run < kRuns; ++run) {
            auto t0 = std::chrono::steady_clock::now();
            std::vector<audio::AudioClip> clips;
            clips.push_back(audio::AudioClip::decode(path));
            our_lufs = talvern::measure_loudness(clips);
            ours = std::min(ours, seconds_since(t0));
            clip_mib = std::max(clip_mib, clips.front().raw().size() / 1048576.0);

            t0 = std::chrono::steady_clock::now();
            const auto out = proc::run_program(
                {"ffmpeg", "-nostdin", "-hide_banner", "-i", path, "-af", "ebur128", "-f", "null", "-"});
            theirs = std::min(theirs, seconds_since(t0));
            // The summary at the end: "Integrated loudness:\n    I:         -23.0 LUFS".
            std::smatch m;
            const std::regex summary(R"(Integrated loudness:\s*I:\s*(-?[0-9.]+) LUFS)");
            if (std::regex_search(out.err, m, summary)) their_lufs = std::stod(m[1]);
        }
        std::printf("%-12s %10.3f %10.3f %8.2f %12.2f %12.1f\n", src.name.c_str(), ours, theirs, ours / theirs,
                    our_lufs, their_lufs);
    }
    std::printf("peak resident memory %.0f MiB; largest decoded clip %.0f MiB\n", peak_rss_mib(), clip_mib);
    fs::remove_all(dir);
    return 0;
}
