// The native window: GTK 3 with a WebKitGTK 4.1 web view.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge.h"
#include "app/loading.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _JSCValue JSCValue;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace app {

struct WindowOptions {
    std::string title;
    std::string page_path;  // a file path, turned into a file URI here
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
};

class NativeWindow : public LoadingHost {
public:
    // Starts GTK. Gives nothing, with the reason, when no display is available
    // or GTK cannot start.
    static std::unique_ptr<NativeWindow> load(std::string& reason);

    // Creates the one window; `bridge` (may be null) is offered to its pages.
    void create(const WindowOptions& options, Bridge* bridge);

    // Shows the window, starts `routine` on a background thread once the window
    // is on screen, and runs the window loop until the window is closed.
    void run(std::function<void()> routine);

    bool has_window() const override { return open_.load(); }
    void evaluate_script(const std::string& script) override;
    void load_url(const std::string& url) override;

private:
    NativeWindow() = default;
    void on_main_loop(std::function<void(WebKitWebView*)> action);
    void install_bridge();
    void answer_bridge_call(JSCValue* message, WebKitScriptMessageReply* reply);

    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    Bridge* bridge_ = nullptr;
    std::atomic<bool> open_{false};
    std::function<void()> routine_;
    bool routine_started_ = false;
    std::string bridge_origin_;
    bool page_loaded_ = false;                  // main loop only
    std::vector<std::string> waiting_scripts_;  // main loop only  // the service page's URL prefix, once loaded
};

}  // namespace app
