// talvern-cli peaks FILE [--buckets N]: the waveform envelope and duration (JSON).
#include <cmath>
#include <iostream>

#include <nlohmann/json.hpp>

#include "cli/command.h"
#include "talvern/talvern.h"

namespace {

int run(const std::vector<std::string>& args) {
    const cli::Options opts = cli::parse_options(args, {"buckets"});
    if (opts.positional.size() != 1) throw cli::UsageError("expected one input file");
    // The envelope resolution used when --buckets is absent.
    int buckets = 1000;
    if (const auto text = opts.get("buckets")) {
        const double v = cli::parse_number("buckets", *text);
        // The negated range test also rejects NaN, and the upper bound keeps the cast to int in
        // range: "1e3" passes as 1000, while "2.5", "0" and "inf" fail.
        if (!(v >= 1 && v <= 1e9) || v != std::floor(v))
            throw cli::UsageError("option --buckets needs a whole number of at least 1");
        buckets = static_cast<int>(v);
    }
    const talvern::WaveformPeaks w = talvern::Talvern::compute_waveform_peaks(opts.positional[0], buckets);
    // The peaks go out as the engine returns them, followed by the duration in milliseconds.
    std::cout << nlohmann::ordered_json{{"peaks", w.peaks}, {"duration_ms", w.duration_ms}}.dump() << "\n";
    return 0;
}

const cli::Command command{"peaks", "peaks FILE [--buckets N]",
                           "print the [min, max] waveform envelope and the duration in ms (JSON)", run};

}  // namespace
