/*
 * Picks the service's port by test-binding loopback ports in turn, and polls the started service
 * over HTTP until it answers or a deadline passes.
 */
#include "app/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <httplib.h>

namespace app {

std::optional<int> find_free_port(int start_port, int max_attempts) {
    // With the defaults, ports 8888 to 8897 are tried; a socket that cannot be created skips its
    // port.
    for (int port = start_port; port < start_port + max_attempts; ++port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (bound) return port;
    }
    return std::nullopt;
}

bool _wait_for_server(const std::string& url, double timeout) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(timeout));
    httplib::Client client(url);
    // Each phase waits at most 0 s plus 500000 µs, so a silent server costs about half a second
    // per attempt.
    client.set_connection_timeout(0, 500000);
    client.set_read_timeout(0, 500000);
    client.set_write_timeout(0, 500000);
    while (clock::now() < deadline) {
        if (auto res = client.Get("/"); res && res->status >= 200 && res->status < 300) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace app
