/*
 * Starts a program with posix_spawn: standard input comes from /dev/null, and standard output and
 * error either both go into one pipe or are both closed. A background thread appends whatever
 * arrives on the pipe to a buffer under a mutex, and it notifies a condition variable after each
 * read and at end of file. wait_for and wait_exit wait on that condition. wait_exit reaps the
 * child with non-blocking waitpid and records its status once. The destructor kills a child that
 * still runs and waits for it, then stops and joins the reader before closing the pipe.
 */
#include "tests/support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace harness {

Child::Child(const std::vector<std::string>& argv, const ChildOptions& options) {
    // The environment starts as a copy of this process's. options.env is applied on top: a value
    // sets or replaces a variable, and nullopt removes it.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const size_t eq = kv.find('=');
        // Entries without '=' are skipped.
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : options.env) {
        if (v) env[k] = *v;
        else env.erase(k);
    }
    // The char* arrays point into env_strings and argv_copy, which stay alive until posix_spawn
    // has returned.
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);

    int fds[2];
    // O_CLOEXEC keeps both ends out of other programs. The child's dup2 copies onto descriptors 1
    // and 2 do not carry the flag, so the output still reaches the pipe.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.close_output) {
        posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    }
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    // posix_spawn does not search PATH, so argv[0] must be a usable path.
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent has already closed its write end, so the reader sees end of file once the child,
    // and anything that inherited the pipe, has closed it.
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
    }
    out_fd_ = fds[0];
    reader_ = std::thread([this] {
        char buf[4096];
        for (;;) {
            // Polled, so the destructor can stop reading while a grandchild
            // still holds the pipe open.
            pollfd p{out_fd_, POLLIN, 0};
            // The 100 ms timeout bounds how long the destructor waits for the reader to notice
            // stop_.
            const int ready = ::poll(&p, 1, 100);
            if (stop_) return;
            if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
            const ssize_t n = ::read(out_fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard lock(mutex_);
            // A read of zero is end of file. A read error other than EINTR is treated the same way
            // and ends the thread.
            if (n <= 0) {
                eof_ = true;
                changed_.notify_all();
                return;
            }
            output_.append(buf, static_cast<size_t>(n));
            changed_.notify_all();
        }
    });
}

Child::~Child() {
    if (!status_) {
        ::kill(pid_, SIGKILL);
        // Waits up to 10 s, so the killed child is reaped before the reader is stopped.
        wait_exit(10);
    }
    // Set only after the child has been dealt with, so its output up to its exit can still be
    // collected.
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (out_fd_ >= 0) ::close(out_fd_);
}

bool Child::wait_for(const std::string& text, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    std::unique_lock lock(mutex_);
    while (output_.find(text) == std::string::npos) {
        if (eof_) return false;
        // On timeout the text is checked once more, because it may have arrived together with the
        // last notification.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout)
            return output_.find(text) != std::string::npos;
    }
    return true;
}

std::string Child::output() const {
    std::lock_guard lock(mutex_);
    return output_;
}

void Child::signal(int sig) {
    if (!status_) ::kill(pid_, sig);
}

void Child::reap_if_done() {
    int status = 0;
    // The exit code for a normal exit, otherwise 128 plus the signal number; SIGKILL gives 137.
    if (!status_ && waitpid(pid_, &status, WNOHANG) == pid_)
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<int> Child::wait_exit(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (!status_) {
        reap_if_done();
        if (status_ || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (status_) {
        // The output pipe closes when the child (and anything holding it) ends.
        std::unique_lock lock(mutex_);
        // The status can be known before the reader has drained the pipe. Waiting up to 5 s for
        // eof_ lets output() return the child's last lines.
        changed_.wait_for(lock, std::chrono::seconds(5), [this] { return eof_; });
    }
    return status_;
}

}  // namespace harness
