// talvern-cli subcommands register themselves from their own file:
//
//   static cli::Command measure{"measure", "measure FILE", "decode a file and print ...", run};
//
// A command gets its arguments after the subcommand's name and returns the exit
// status. A usage error throws cli::UsageError (exit status 2, message on stderr);
// any other exception prints its text on stderr and exits with status 1.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cli {

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using CommandFn = std::function<int(const std::vector<std::string>& args)>;

struct Command {
    Command(std::string name, std::string usage, std::string summary, CommandFn run);
    std::string name;
    std::string usage;
    std::string summary;
    CommandFn run;
};

const std::vector<const Command*>& commands();

// Reads "--name value" options after the positional arguments; throws UsageError
// for an unknown option or a missing value.
struct Options {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> named;
    std::optional<std::string> get(const std::string& name) const;
};
Options parse_options(const std::vector<std::string>& args, const std::vector<std::string>& known);

// A number from an option's text (throws UsageError when it is not one).
double parse_number(const std::string& option, const std::string& text);

}  // namespace cli
