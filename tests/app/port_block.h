// A run of consecutive loopback ports held bound (not listening) by the test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>
#include <vector>

namespace test_support {

// Holds sockets that are bound but never listening. Connections to these ports are refused, and
// other binds to them fail, until the ports are released.
struct PortBlock {
    int base = 0;
    std::vector<int> fds;

    explicit PortBlock(int count) {
        // Up to 200 tries, each starting at a random base port in the range 20000 to 49999.
        std::mt19937 rng(std::random_device{}());
        for (int attempt = 0; attempt < 200; ++attempt) {
            base = 20000 + static_cast<int>(rng() % 30000);
            fds.clear();
            for (int p = base; p < base + count; ++p) {
                const int fd = bind_port(p);
                // The first port that is already taken ends this try. The partial run is then
                // closed and a new base is drawn.
                if (fd < 0) break;
                fds.push_back(fd);
            }
            if (static_cast<int>(fds.size()) == count) return;
            for (int fd : fds) ::close(fd);
        }
        throw std::runtime_error("no run of free ports found");
    }
    // Entries set to -1 by release are skipped, so no descriptor is closed twice.
    ~PortBlock() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    // Frees the ports base+first .. base+last.
    void release(int first, int last) {
        // first and last are offsets from base into fds. Each freed entry becomes -1.
        for (int i = first; i <= last; ++i) {
            if (fds[i] >= 0) ::close(fds[i]);
            fds[i] = -1;
        }
    }
    static int bind_port(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed bind closes the socket and returns -1, which the constructor treats as a taken
        // port.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
};

}  // namespace test_support
