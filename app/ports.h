// Choosing the service's port and waiting until the service answers.
#pragma once

#include <optional>
#include <string>

namespace app {

// The first port from start_port to start_port + max_attempts - 1 that an IPv4
// socket can bind on 127.0.0.1 (no socket options; the probe never listens and
// is closed again), or nothing.
std::optional<int> find_free_port(int start_port = 8888, int max_attempts = 10);

// GETs `url` (0.5 s time-out per probe, 0.1 s between probes) until a 2xx
// answer (true) or until `timeout` seconds have passed (false).
bool _wait_for_server(const std::string& url, double timeout = 15.0);

}  // namespace app
