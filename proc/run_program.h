// Running a program from an argument list, without a shell.
#pragma once

#include <string>
#include <vector>

namespace proc {

struct ProgramOutput {
    int exit_status = 0;
    std::string out;  // everything the program wrote to standard output
    std::string err;  // everything it wrote to standard error
};

// Starts argv[0] (looked up on PATH) with the given arguments, captures both
// output streams (drained concurrently, so a chatty program cannot block) and
// waits for it without a time limit. Throws std::runtime_error when the program
// cannot be started, or exits with a non-zero status; the failure's text names
// the command and its exit status, not the program's own error output.
ProgramOutput run_program(const std::vector<std::string>& argv);

// The same, but returns a non-zero exit status instead of throwing.
ProgramOutput run_program_unchecked(const std::vector<std::string>& argv);

}  // namespace proc
