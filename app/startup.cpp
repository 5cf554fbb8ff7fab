/*
 * Runs start-up in a fixed order: FFmpeg on PATH, the engine, a free port, the service, a wait for
 * its answer, and then the window or the system browser. Each step is announced to the loading
 * page first, and any exception ends the routine with a console line and a page error.
 */
#include "app/startup.h"

#include <exception>
#include <iostream>

#include "app/browser.h"
#include "app/ffmpeg_path.h"
#include "app/ports.h"
#include "service/service.h"

namespace app {

StartupSteps::StartupSteps()
    : ensure_ffmpeg([] { _ensure_ffmpeg_on_path(); }),
      make_engine([] { return std::make_unique<talvern::Talvern>(); }),
      open_browser(open_in_browser) {}

void _startup(LoadingHost* host, const StartupSteps& steps) {
    try {
        _set_loading_status(host, "Проверка ffmpeg…");
        steps.ensure_ffmpeg();

        _set_loading_status(host, "Загрузка AI-моделей…");
        // The engine is built before the port is chosen, so a constructor that throws lands in the
        // handlers below without any service having been started.
        service::processor = steps.make_engine();

        _set_loading_status(host, "Запуск сервера…");
        const auto port = find_free_port(steps.first_port);
        if (!port) return _set_loading_error(host, "Не удалось найти свободный порт");

        const std::string url = "http://127.0.0.1:" + std::to_string(*port);
        service::start_service_thread(*port);

        // The answer must come from this process's server: one that failed to
        // bind cannot be listening, whoever else answers on the port.
        if (!_wait_for_server(url, steps.server_timeout) || !service::is_listening())
            return _set_loading_error(host, "Сервер не запустился за отведённое время");

        std::cout << "✅ Server started: " << url << std::endl;
        // Without a window (in console mode, or once the window has been closed) the page opens in
        // the system browser instead.
        if (host && host->has_window()) {
            host->load_url(url);
        } else {
            steps.open_browser(url);
            std::cout << "Press Ctrl+C to stop\n" << std::endl;
        }
    } catch (const std::exception& e) {
        std::cout << "❌ Startup error: " << e.what() << std::endl;
        _set_loading_error(host, std::string("Ошибка запуска: ") + e.what());
    } catch (...) {
        std::cout << "❌ Startup error: unknown failure" << std::endl;
        _set_loading_error(host, "Ошибка запуска: unknown failure");
    }
}

}  // namespace app
