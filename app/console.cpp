/*
 * Repairs closed standard output and error descriptors at start-up and prints the banner. Each
 * closed descriptor is reopened on /dev/null, and only when that fails is the C++ stream switched
 * to a buffer that discards its text.
 */
#include "app/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

namespace app {

namespace {
_NullStream null_out, null_err;
}

void guard_console_streams() {
    const struct {
        int fd;
        std::ostream& stream;
        _NullStream& sink;
    } streams[] = {{STDOUT_FILENO, std::cout, null_out}, {STDERR_FILENO, std::cerr, null_err}};
    for (const auto& s : streams) {
        // F_GETFD fails with EBADF only for a closed descriptor; an open one, or any other error,
        // is left alone.
        if (fcntl(s.fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null_fd = ::open("/dev/null", O_WRONLY);
        if (null_fd == s.fd) continue;  // it took the free slot itself
        if (null_fd >= 0 && dup2(null_fd, s.fd) == s.fd) {
            ::close(null_fd);
            continue;
        }
        if (null_fd >= 0) ::close(null_fd);
        // The descriptor itself stays closed; only the C++ stream, and clog along with stderr,
        // stop writing to it.
        s.stream.rdbuf(&s.sink);
        if (s.fd == STDERR_FILENO) std::clog.rdbuf(&s.sink);
    }
}

void print_banner() {
    std::cout << "\n"
                 "    ╔════════════════════════════════════╗\n"
                 "    ║  Talvern v1.0.0                    ║\n"
                 "    ║  Audio Processing for TV Production║\n"
                 "    ╚════════════════════════════════════╝\n"
                 "    \n"
              << std::flush;
}

}  // namespace app
