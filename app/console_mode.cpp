#include "app/console_mode.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <iostream>

#include "app/startup.h"

namespace app {

namespace {

int interrupt_pipe[2] = {-1, -1};

void on_interrupt(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(interrupt_pipe[1], &byte, 1);
}

}  // namespace

int run_console_mode() {
    // The handler only writes to a pipe (safe in a signal handler); the main
    // thread sees it once start-up is done, also after a failed start-up.
    if (::pipe2(interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    struct sigaction sa{};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);

    _startup(nullptr);

    pollfd wait{interrupt_pipe[0], POLLIN, 0};
    while (::poll(&wait, 1, 3600 * 1000) <= 0) {
    }
    std::cout << "\n\n👋 Shutting down..." << std::endl;
    return 0;
}

}  // namespace app
