// talvern-cli speech FILE: the speech regions the engine finds in a file.
#include <iostream>

#include <nlohmann/json.hpp>

#include "audio/audio_clip.h"
#include "cli/command.h"
#include "talvern/talvern.h"

namespace {

int run(const std::vector<std::string>& args) {
    const auto opts = cli::parse_options(args, {});
    if (opts.positional.size() != 1) throw cli::UsageError("expected exactly one FILE");
    const talvern::Talvern engine;
    // The decoded clip is a temporary passed straight to the detector; only the returned regions
    // are kept.
    const auto regions = engine._detect_speech(audio::AudioClip::decode(opts.positional[0]));
    auto list = nlohmann::ordered_json::array();
    // Each region becomes an object with start_ms before end_ms, and a file with no regions prints
    // "[]".
    for (const auto& r : regions) list.push_back({{"start_ms", r.start_ms}, {"end_ms", r.end_ms}});
    std::cout << list.dump() << "\n";
    return 0;
}

const cli::Command command{"speech", "speech FILE",
                           "print the speech regions of a file as a JSON list of {start_ms, end_ms}", run};

}  // namespace
