// talvern-cli: the engine from the command line, for scripts, tests and benchmarks.
#include <cstdlib>
#include <exception>
#include <iostream>

#include "cli/command.h"

namespace cli {

namespace {
// A function-local static is built on first call, so Command objects constructed in other files'
// static initialisers can register whichever translation unit initialises first.
std::vector<const Command*>& registry() {
    static std::vector<const Command*> list;
    return list;
}
}  // namespace

Command::Command(std::string n, std::string u, std::string s, CommandFn r)
    : name(std::move(n)), usage(std::move(u)), summary(std::move(s)), run(std::move(r)) {
    // The registry keeps the pointer, so each Command must live for the whole run, as the
    // namespace-scope ones do; their order across files is unspecified, and help lists them in
    // that order.
    registry().push_back(this);
}

const std::vector<const Command*>& commands() { return registry(); }

// Repeated options are all kept and the last one wins, so "--format wav --format mp3" gives "mp3".
std::optional<std::string> Options::get(const std::string& name) const {
    std::optional<std::string> value;
    for (const auto& [k, v] : named)
        if (k == name) value = v;
    return value;
}

Options parse_options(const std::vector<std::string>& args, const std::vector<std::string>& known) {
    Options opts;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A bare "--" or a single-dash argument counts as positional, and options may appear
        // anywhere among the positionals.
        if (a.rfind("--", 0) == 0 && a.size() > 2) {
            const std::string name = a.substr(2);
            bool ok = false;
            for (const auto& k : known) ok = ok || k == name;
            if (!ok) throw UsageError("unknown option " + a);
            if (i + 1 >= args.size()) throw UsageError("option " + a + " needs a value");
            // The next argument is taken verbatim as the value, even when it starts with "--".
            opts.named.emplace_back(name, args[++i]);
        } else {
            opts.positional.push_back(a);
        }
    }
    return opts;
}

double parse_number(const std::string& option, const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod skips leading whitespace, so " 5" passes while "5 " and "12abc" fail; overflowing
    // text such as "1e999" passes as infinity.
    if (text.empty() || end == text.c_str() || *end != '\0')
        throw UsageError("option --" + option + " needs a number, not '" + text + "'");
    return v;
}

}  // namespace cli

namespace {

void print_help(std::ostream& out) {
    out << "Usage: talvern-cli COMMAND [ARGS...]\n\nCommands:\n";
    for (const auto* c : cli::commands()) out << "  " << c->usage << "\n      " << c->summary << "\n";
    out << "  --help\n      show this list\n";
}

}  // namespace

int main(int argc, char** argv) {
    // Running with no command at all is a usage error: help goes to stderr and the status is 2.
    if (argc < 2) {
        print_help(std::cerr);
        return 2;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        print_help(std::cout);
        return 0;
    }
    for (const auto* c : cli::commands()) {
        if (c->name != name) continue;
        std::vector<std::string> args(argv + 2, argv + argc);
        try {
            // Only exceptions from run are caught; otherwise the command's own exit status is
            // returned unchanged.
            return c->run(args);
        } catch (const cli::UsageError& e) {
            std::cerr << "talvern-cli " << name << ": " << e.what() << "\nUsage: talvern-cli " << c->usage
                      << "\n";
            return 2;
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            return 1;
        }
    }
    std::cerr << "talvern-cli: unknown command '" << name << "'\n";
    print_help(std::cerr);
    return 2;
}
