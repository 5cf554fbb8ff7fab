/*
 * Runs an external program from an argument list without a shell and captures its output.
 * run_program_unchecked spawns it with standard input on /dev/null and standard output and error
 * on two pipes, reads both with poll until each reaches end of file, then reaps the child and
 * records its exit status. run_program wraps it and turns a non-zero status into an exception
 * naming the command. Pipe owns each descriptor pair and closes whatever is still open on every
 * return or throw.
 */
#include "proc/run_program.h"

#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace proc {

namespace {

// Arguments are joined by single spaces without quoting, for error text only.
std::string command_text(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& a : argv) {
        if (!text.empty()) text += ' ';
        text += a;
    }
    return text;
}

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        // O_CLOEXEC keeps both ends out of the child; the dup2 actions give it copies on
        // descriptors 1 and 2 that lack the flag.
        if (pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error(std::string("Cannot create a pipe: ") + std::strerror(errno));
    }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    void close_end(int i) {
        if (fd[i] >= 0) close(fd[i]);
        // Setting -1 stops the destructor from closing the same end twice.
        fd[i] = -1;
    }
};

}  // namespace

ProgramOutput run_program_unchecked(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::invalid_argument("run_program needs a program name");
    Pipe out, err;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("Cannot start " + argv[0] + ": " + std::strerror(rc));
    // The parent must drop its write ends, or the reads would never see end of file while it still
    // held them.
    out.close_end(1);
    err.close_end(1);

    ProgramOutput result;
    pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR also lead to a read, which then returns 0 or fails and retires
            // that stream; a negative fd is ignored by poll.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_count;
            }
        }
    }

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exit_status = -WTERMSIG(status);
    return result;
}

ProgramOutput run_program(const std::vector<std::string>& argv) {
    ProgramOutput result = run_program_unchecked(argv);
    if (result.exit_status != 0)
        throw std::runtime_error("Command '" + command_text(argv) + "' returned non-zero exit status " +
                                 std::to_string(result.exit_status) + ".");
    return result;
}

}  // namespace proc
