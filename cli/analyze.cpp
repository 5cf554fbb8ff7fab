// talvern-cli analyze FILE: the suggested control positions, as the page gets them.
#include <iostream>

#include <nlohmann/json.hpp>

#include "cli/command.h"
#include "talvern/talvern.h"

namespace {

// Takes exactly one positional argument and no options; any "--name" argument is rejected because
// the known list is empty.
int run(const std::vector<std::string>& args) {
    const cli::Options opts = cli::parse_options(args, {});
    if (opts.positional.size() != 1) throw cli::UsageError("expected one input file");
    const talvern::Talvern engine;
    const talvern::VoiceAnalysis a = engine.analyze_voice(opts.positional[0]);
    // ordered_json keeps insertion order, so the line always reads nr_amount, comp_amount,
    // eq_amount.
    std::cout << nlohmann::ordered_json{{"nr_amount", a.nr_amount},
                                {"comp_amount", a.comp_amount},
                                {"eq_amount", a.eq_amount}}
                     .dump()
              << "\n";
    return 0;
}

// Constructing this namespace-scope object registers the command with main's list during static
// initialisation.
const cli::Command command{"analyze", "analyze FILE",
                           "suggest noise reduction, compression and presence amounts (JSON)", run};

}  // namespace
