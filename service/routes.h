// Endpoint families register their routes from a static object in their own file:
//
//   static service::RouteRegistration routes([](httplib::Server& s) { s.Post(...); });
//
// setup_service() installs every registered family once, after the guard.
#pragma once

#include <functional>

namespace httplib {
class Server;
}

namespace service {

using RouteInstaller = std::function<void(httplib::Server&)>;

struct RouteRegistration {
    explicit RouteRegistration(RouteInstaller installer);
};

// Runs every registered installer on `server` (called by setup_service()).
void install_routes(httplib::Server& server);

}  // namespace service
