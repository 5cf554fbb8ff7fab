// talvern-cli mux VIDEO AUDIO OUTPUT: the video's picture with AUDIO as its only sound, in MP4.
#include "cli/command.h"
#include "talvern/delivery.h"

namespace {

int run(const std::vector<std::string>& args) {
    const cli::Options opts = cli::parse_options(args, {});
    if (opts.positional.size() != 3) throw cli::UsageError("expected a video, an audio and an output file");
    talvern::mux_video(opts.positional[0], opts.positional[1], opts.positional[2]);
    return 0;
}

const cli::Command command{"mux", "mux VIDEO AUDIO OUTPUT",
                           "copy the first picture stream and add AUDIO as AAC 320 kb/s (MP4)", run};

}  // namespace
