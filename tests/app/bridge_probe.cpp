// Test helper: a native window whose page bridge echoes its calls. It loads a
// page served here that calls the bridge and reports what came back, then a
// page of another origin that tries the same. Prints one "REPORT <json>" line
// per page and exits 0 after both (run under xvfb-run by window_test.cpp).
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "app/window.h"

namespace {

class EchoBridge : public app::Bridge {
public:
    std::vector<std::string> operations() const override { return {"echo", "fail"}; }
    nlohmann::json call(const std::string& operation, const nlohmann::json& args) override {
        if (operation == "fail") throw std::runtime_error("refused on purpose");
        return {{"operation", operation}, {"args", args}};
    }
};

const char* APP_PAGE = R"(<!DOCTYPE html><script>
(async () => {
  const out = {has_api: typeof window.talvern === 'object'};
  try { out.echo = await window.talvern.echo('a', 2, {k: [1]}); } catch (e) { out.echo_error = String(e && e.message || e); }
  try { await window.talvern.fail(); out.fail = 'resolved'; } catch (e) { out.fail = String(e && e.message || e); }
  await fetch('/report', {method: 'POST', body: JSON.stringify(out)});
  location.href = 'http://localhost:' + location.port + '/other';
})();
</script>)";

const char* OTHER_PAGE = R"(<!DOCTYPE html><script>
(async () => {
  const out = {};
  try { await window.talvern.echo('x'); out.other = 'allowed'; } catch (e) { out.other = String(e && e.message || e); }
  await fetch('/report', {method: 'POST', body: JSON.stringify(out)});
})();
</script>)";

}  // namespace

int main() {
    std::string reason;
    auto window = app::NativeWindow::load(reason);
    if (!window) {
        std::cout << "NO WINDOW " << reason << std::endl;
        return 3;
    }
    httplib::Server server;
    std::atomic<int> reports{0};
    server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content(APP_PAGE, "text/html"); });
    server.Get("/other", [](const httplib::Request&, httplib::Response& res) { res.set_content(OTHER_PAGE, "text/html"); });
    server.Post("/report", [&](const httplib::Request& req, httplib::Response&) {
        std::cout << "REPORT " << req.body << std::endl;
        if (++reports == 2) ::_exit(0);
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread([&] { server.listen_after_bind(); }).detach();

    const std::string blank = std::filesystem::temp_directory_path() / ("bridge-probe-" + std::to_string(getpid()) + ".html");
    std::ofstream(blank) << "<!DOCTYPE html><p>probe</p>";
    EchoBridge bridge;
    window->create({.title = "Bridge probe", .page_path = blank, .width = 400, .height = 300}, &bridge);
    app::NativeWindow* w = window.get();
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        std::cout << "TIMEOUT" << std::endl;
        ::_exit(4);
    }).detach();
    w->run([w, port, blank] {
        std::filesystem::remove(blank);
        w->load_url("http://127.0.0.1:" + std::to_string(port));
    });
    return 5;  // the window closed before both reports came
}
