// talvern-cli measure FILE: a decoded file's format, loudness and peak (JSON).
#include <cmath>
#include <iostream>

#include <nlohmann/json.hpp>

#include "audio/audio_clip.h"
#include "cli/command.h"
#include "talvern/levels.h"

namespace {

// JSON has no infinity; "no measurement" is written as the text "-inf".
nlohmann::ordered_json level(double db) {
    if (std::isinf(db) && db < 0) return "-inf";
    return db;
}

int run(const std::vector<std::string>& args) {
    const cli::Options opts = cli::parse_options(args, {});
    if (opts.positional.size() != 1) throw cli::UsageError("expected one input file");
    // The clip lives in the list the loudness meter reads, so it is never copied.
    std::vector<audio::AudioClip> clips;
    clips.push_back(audio::AudioClip::decode(opts.positional[0]));
    const audio::AudioClip& clip = clips.front();
    const nlohmann::ordered_json out = {
        {"duration_ms", clip.duration_ms()},
        {"frame_rate", clip.frame_rate()},
        {"sample_width", clip.sample_width()},
        {"channels", clip.channels()},
        {"integrated_lufs", level(talvern::measure_loudness(clips))},
        {"peak_dbfs", level(clip.peak_dbfs())},
    };
    std::cout << out.dump() << "\n";
    return 0;
}

const cli::Command command{"measure", "measure FILE",
                           "decode a file and print its format, integrated loudness (LUFS) and "
                           "sample peak (dBFS) as JSON",
                           run};

}  // namespace
