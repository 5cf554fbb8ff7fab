// Talvern: the application's entry point. It reads no command line.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "app/console.h"
#include "app/console_mode.h"
#include "app/startup.h"
#include "app/window.h"
#include "service/root_page.h"
#include "service/service.h"

namespace {

// Ends the process at once: the service's request threads and job workers are
// detached and must neither keep it alive nor run into destroyed globals.
[[noreturn]] void finish(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace

int main() {
    app::guard_console_streams();
    service::setup_service();
    service::enable_request_log();

    app::print_banner();
    const auto web_dir = service::get_web_dir();
    if (!web_dir) finish(1);
    std::cout << "📁 Web directory: " << *web_dir << std::endl;

    std::string reason;
    auto window = app::NativeWindow::load(reason);
    if (!window) {
        std::cout << "⚠️  Native window unavailable (" << reason << ")" << std::endl;
        finish(app::run_console_mode());
    }

    app::NativeWindow* host = window.get();
    host->create({.title = "Talvern",
                  .page_path = *web_dir + "/loading.html",
                  .width = 660,
                  .height = 940,
                  .min_width = 620,
                  .min_height = 700,
                  .resizable = true},
                 nullptr);  // the page bridge's operations come with their own unit
    host->run([host] { app::_startup(host); });
    finish(0);
}
