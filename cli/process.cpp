// talvern-cli process INPUT OUTPUT [...]: the voice chain on one file, with the
// endpoint's defaults; prints each stage text, then one JSON line of results.
#include <cmath>
#include <iostream>

#include <nlohmann/json.hpp>

#include "cli/command.h"
#include "talvern/number_format.h"
#include "talvern/talvern.h"

namespace {

// JSON has no infinities: non-finite values go out as "-inf", "inf", "nan".
nlohmann::ordered_json json_number(double v) {
    if (std::isfinite(v)) return v;
    return talvern::number_text(v);
}

int run(const std::vector<std::string>& args) {
    const cli::Options opts = cli::parse_options(args, {"nr", "comp", "eq", "target", "mode"});
    if (opts.positional.size() != 2) throw cli::UsageError("expected an input and an output file");
    const auto number = [&](const char* name, double fallback) {
        const auto text = opts.get(name);
        return text ? cli::parse_number(name, *text) : fallback;
    };
    const double nr = number("nr", 0.0);
    const double comp = number("comp", 0.0);
    const double eq = number("eq", 0.0);
    const double target = number("target", -23.0);
    const std::string mode = opts.get("mode").value_or("lufs");

    const talvern::Talvern engine;
    const talvern::VoiceResult r = engine.process_voice(
        opts.positional[0], opts.positional[1], nr, comp, eq, target, mode,
        [](const std::string& stage) { std::cout << stage << std::endl; });
    nlohmann::ordered_json out;
    out["output_path"] = r.output_path;
    out["measured_lufs"] = json_number(r.measured_lufs);
    out["gain_db"] = json_number(r.gain_db);
    std::cout << out.dump() << std::endl;
    return 0;
}

const cli::Command command{
    "process", "process INPUT OUTPUT [--nr X] [--comp X] [--eq X] [--target X] [--mode lufs|peak_db]",
    "clean, level and normalise a voice recording into a 48 kHz 24-bit WAV", run};

}  // namespace
