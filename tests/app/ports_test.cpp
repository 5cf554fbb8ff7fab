// Choosing the port and waiting for the service.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/ports.h"
#include "tests/app/port_block.h"
#include "tests/support/harness.h"

TEST(FindFreePort, SkipsTakenPortsAndGivesUpAfterTheRange) {
    test_support::PortBlock block(5);  // five free consecutive ports, held
    const int base = block.base;
    block.release(2, 3);  // ports base+2 and base+3 free again
    EXPECT_EQ(app::find_free_port(base, 5), base + 2);
    EXPECT_EQ(app::find_free_port(base, 2), std::nullopt);
    block.release(0, 1);
    EXPECT_EQ(app::find_free_port(base, 5), base);
}

TEST(WaitForServer, TrueOnceTheRootPageAnswers) {
    const auto& svc = harness::service(false);
    EXPECT_TRUE(app::_wait_for_server("http://127.0.0.1:" + std::to_string(svc.port)));
}

TEST(WaitForServer, FalseWhenNothingListensOrOnlyErrorsComeBack) {
    test_support::PortBlock closed(1);  // bound but not listening: connections are refused
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(app::_wait_for_server("http://127.0.0.1:" + std::to_string(closed.base), 0.3));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

    httplib::Server failing;
    int probes = 0;
    failing.Get("/", [&](const httplib::Request&, httplib::Response& res) {
        ++probes;
        res.status = 500;
    });
    const int port = failing.bind_to_any_port("127.0.0.1");
    std::thread serve([&] { failing.listen_after_bind(); });
    EXPECT_FALSE(app::_wait_for_server("http://127.0.0.1:" + std::to_string(port), 0.5));
    failing.stop();
    serve.join();
    EXPECT_GE(probes, 2);  // it kept probing after a server error
}
