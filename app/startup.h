// The start-up routine: FFmpeg on PATH, the engine, the service, the page.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/loading.h"
#include "talvern/talvern.h"

namespace app {

// The routine's collaborators. The defaults are the application's; tests
// replace them (an engine that fails to load, a port range they control).
struct StartupSteps {
    std::function<void()> ensure_ffmpeg;                                 // default: _ensure_ffmpeg_on_path
    std::function<std::unique_ptr<talvern::Talvern>()> make_engine;      // default: Talvern()
    std::function<void(const std::string& url)> open_browser;            // default: open_in_browser
    int first_port = 8888;
    double server_timeout = 15.0;

    StartupSteps();
};

// Reports each step into the loading page through `host` (absent in console
// mode), constructs the engine into service::processor, starts the service on
// the first free port and waits until it answers, then points the window at it
// (or opens the system browser without a window). Every failure is reported
// on the console and the page; none is raised.
void _startup(LoadingHost* host, const StartupSteps& steps = StartupSteps());

}  // namespace app
