// Opening a URL with the desktop's opener (xdg-open).
#pragma once

#include <string>

namespace app {

// Starts `xdg-open url` and gives it a few seconds. When the opener cannot be
// started or fails, prints the URL for the user to open instead; never throws.
// An opener that is still running (a browser it started in the foreground) is
// left to run and reaped in the background.
void open_in_browser(const std::string& url);

}  // namespace app
