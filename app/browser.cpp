/*
 * Starts the desktop opener for a URL as a child process with its standard streams on /dev/null,
 * then polls it for about five seconds. An opener that exits in time is judged by its exit status,
 * and one still running is left to a detached thread that reaps it. A spawn failure, a waitpid
 * error, or a non-zero or signalled exit prints the URL for the user instead.
 */
#include "app/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

extern char** environ;

namespace app {

namespace {

// Runs the opener with its standard streams on /dev/null: a text-mode
// browser must not take over this console, nor the opener's complaints fill it.
bool spawn_opener(const std::string& url, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string prog = "xdg-open", arg = url;
    char* argv[] = {prog.data(), arg.data(), nullptr};
    const int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0;
}

}  // namespace

void open_in_browser(const std::string& url) {
    pid_t pid = 0;
    bool failed = !spawn_opener(url, pid);
    if (!failed) {
        int status = 0;
        pid_t done = 0;
        // Up to 50 non-blocking polls 100 ms apart, about 5 s in all; done stays 0 only while the
        // child is still running after the last one.
        for (int i = 0; i < 50 && (done = waitpid(pid, &status, WNOHANG)) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (done == 0) {
            // The thread waits in the background so the finished opener does not stay a zombie; it
            // captures the pid by value.
            std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
        } else {
            failed = done < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        }
    }
    if (failed) std::cout << "⚠️  Could not open a browser. Open " << url << " yourself." << std::endl;
}

}  // namespace app
