// talvern-cli extract INPUT OUTPUT: the sound track as a 48 kHz, 24-bit PCM WAV.
#include "cli/command.h"
#include "talvern/talvern.h"

namespace {

int run(const std::vector<std::string>& args) {
    const cli::Options opts = cli::parse_options(args, {});
    if (opts.positional.size() != 2) throw cli::UsageError("expected an input and an output file");
    talvern::Talvern::extract_audio(opts.positional[0], opts.positional[1]);
    return 0;
}

const cli::Command command{"extract", "extract INPUT OUTPUT",
                           "write the sound track of a video or audio file as 48 kHz 24-bit WAV", run};

}  // namespace
