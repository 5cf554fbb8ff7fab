/*
 * Collects installers from RouteRegistration objects in a function-local static list, which is
 * built on first use by any registering static. install_routes applies the installers in the order
 * they were registered.
 */
#include "service/routes.h"

#include <utility>
#include <vector>

namespace service {

namespace {
std::vector<RouteInstaller>& installers() {
    static std::vector<RouteInstaller> list;
    return list;
}
}  // namespace

RouteRegistration::RouteRegistration(RouteInstaller installer) {
    installers().push_back(std::move(installer));
}

void install_routes(httplib::Server& server) {
    for (auto& install : installers()) install(server);
}

}  // namespace service
