// The local HTTP service: token, guard, root page, and the process-wide engine.
#pragma once

#include <memory>
#include <string>

#include "talvern/talvern.h"

namespace httplib {
class Server;
}

namespace service {

// The per-launch access token: 32 bytes from the OS's secure random source,
// URL-safe Base64 without "=" (43 characters). Made by setup_service(), never printed.
extern std::string APP_TOKEN;

// The one engine instance, stored by start-up before the service listens.
extern std::unique_ptr<talvern::Talvern> processor;

// Makes the token and registers the guard and every route. Nothing listens yet.
// Call once per process, before the banner.
void setup_service();

// The server set up by setup_service().
httplib::Server& server();

// Listens on 127.0.0.1:port and serves until the process ends (blocking).
// Returns false when the port cannot be bound.
bool run_service(int port);

// Starts run_service on a detached background thread.
void start_service_thread(int port);

// True once the server set up here is listening (it never stops).
bool is_listening();

// Prints one console line per answered request ("127.0.0.1 - "GET / HTTP/1.1" 200").
void enable_request_log();

}  // namespace service
