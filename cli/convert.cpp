// talvern-cli convert INPUT OUTPUT --format wav|mp3: a result in its delivery form.
#include <filesystem>

#include "cli/command.h"
#include "talvern/delivery.h"

namespace {

int run(const std::vector<std::string>& args) {
    const cli::Options opts = cli::parse_options(args, {"format"});
    if (opts.positional.size() != 2) throw cli::UsageError("expected an input and an output file");
    const std::string format = opts.get("format").value_or("wav");
    const std::string& input = opts.positional[0];
    const std::string& output = opts.positional[1];
    if (format == "wav") {
        // As the delivery endpoint does: a WAV result goes out byte for byte.
        std::filesystem::copy_file(input, output, std::filesystem::copy_options::overwrite_existing);
    } else if (format == "mp3") {
        talvern::encode_mp3(input, output);
    } else {
        throw cli::UsageError("option --format must be wav or mp3, not '" + format + "'");
    }
    return 0;
}

const cli::Command command{"convert", "convert INPUT OUTPUT [--format wav|mp3]",
                           "copy a WAV result unchanged (default) or encode it as 320 kb/s MP3", run};

}  // namespace
