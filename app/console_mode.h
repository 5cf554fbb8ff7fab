// Console mode: no native window. Start-up runs on the main thread, the page
// opens in the system browser, and the process waits for Ctrl+C.
#pragma once

namespace app {

// Runs start-up, then waits (in steps of an hour) until SIGINT, prints the
// shutdown line and gives exit status 0.
int run_console_mode();

}  // namespace app
