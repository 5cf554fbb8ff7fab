/*
 * Hosts the application page in a GTK window with a WebKit view and lets other threads drive it.
 * load checks for a display and starts GTK, create builds the window, the view and their signal
 * handlers, and run blocks in the GTK loop. Once the window is mapped, the start-up routine runs
 * on its own thread. Its evaluate_script and load_url calls are handed to the main loop, where
 * scripts wait until the current page has loaded. Bridge calls are answered only for pages under
 * the URL last passed to load_url.
 */
#include "app/window.h"

#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace app {

namespace {

struct MainLoopCall {
    NativeWindow* self;
    std::function<void()> run;
};

gboolean run_call(gpointer data) {
    static_cast<MainLoopCall*>(data)->run();
    return G_SOURCE_REMOVE;
}

void free_call(gpointer data) { delete static_cast<MainLoopCall*>(data); }

}  // namespace

std::unique_ptr<NativeWindow> NativeWindow::load(std::string& reason) {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool has_x11 = x11 && *x11, has_wayland = wayland && *wayland;
    if (!has_x11 && !has_wayland) {
        reason = "no display: neither DISPLAY nor WAYLAND_DISPLAY is set";
        return nullptr;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        reason = std::string("GTK cannot open the display ") + (has_x11 ? x11 : wayland);
        return nullptr;
    }
    // Plain new is used because the constructor is private and make_unique cannot reach it.
    return std::unique_ptr<NativeWindow>(new NativeWindow);
}

void NativeWindow::create(const WindowOptions& options, Bridge* bridge) {
    bridge_ = bridge;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
    GdkGeometry hints{};
    hints.min_width = options.min_width;
    hints.min_height = options.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window_), options.resizable);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    g_object_unref(content);
    // The pages are light; composited rendering shows a blank view on displays
    // without GPU buffer sharing (virtual machines, remote and virtual X servers).
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // The bridge is installed before the first load so the document-start script and the message
    // handler exist for every page.
    if (bridge_) install_bridge();

    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* w = static_cast<NativeWindow*>(self);
                         // Clearing view_ makes later marshalled actions do nothing, open_ turns
                         // has_window false for the start-up thread, and quitting the loop lets
                         // run() return.
                         w->open_ = false;
                         w->view_ = nullptr;
                         w->window_ = nullptr;
                         gtk_main_quit();
                     }),
                     this);
    g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         auto* w = static_cast<NativeWindow*>(self);
                         // The map event can arrive more than once, so routine_started_ limits the
                         // routine to a single start; run() sets routine_ before showing the
                         // window. The routine runs off the loop so its blocking steps do not
                         // freeze the window, and its calls come back through on_main_loop.
                         if (!w->routine_started_ && w->routine_) {
                             w->routine_started_ = true;
                             std::thread(w->routine_).detach();
                         }
                         return FALSE;
                     }),
                     this);

    // Scripts sent while a page is still loading wait for it: the loading page
    // defines its report functions only once it has loaded.
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
                         auto* w = static_cast<NativeWindow*>(self);
                         // A new navigation, such as the one load_url starts, re-arms the queue
                         // until that page has finished loading.
                         if (event == WEBKIT_LOAD_STARTED) w->page_loaded_ = false;
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         w->page_loaded_ = true;
                         // std::exchange empties the queue before its scripts run, so each script
                         // runs only once.
                         for (const auto& script : std::exchange(w->waiting_scripts_, {}))
                             webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                                 nullptr, nullptr);
                     }),
                     this);

    gchar* uri = g_filename_to_uri(options.page_path.c_str(), nullptr, nullptr);
    webkit_web_view_load_uri(view_, uri ? uri : options.page_path.c_str());
    g_free(uri);
    open_ = true;
}

void NativeWindow::run(std::function<void()> routine) {
    routine_ = std::move(routine);
    gtk_widget_show_all(window_);
    gtk_main();
}

void NativeWindow::on_main_loop(std::function<void(WebKitWebView*)> action) {
    auto* call = new MainLoopCall{this, nullptr};
    // The check runs on the loop itself, where destroy clears view_, so an action that arrives
    // after the window has closed is dropped.
    call->run = [this, action = std::move(action)] {
        if (view_) action(view_);  // the window may have closed meanwhile
    };
    // The call goes to the default context: from a thread that does not own it the call is queued,
    // and from the loop's own thread it may run at once.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_call, call, free_call);
}

void NativeWindow::evaluate_script(const std::string& script) {
    on_main_loop([this, script](WebKitWebView* view) {
        // page_loaded_ and the queue are touched only here and in the load-changed handler, both
        // on the main loop, so they need no lock.
        if (!page_loaded_) return waiting_scripts_.push_back(script);
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

void NativeWindow::load_url(const std::string& url) {
    on_main_loop([this, url](WebKitWebView* view) {
        bridge_origin_ = url + "/";
        webkit_web_view_load_uri(view, url.c_str());
    });
}

// The bridge can write files and open programs, so only the service's own page
// may use it: a page the view was navigated to elsewhere gets a refusal.
void NativeWindow::install_bridge() {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
    // Each listed operation becomes a function that posts {operation, args} as JSON text and
    // parses the JSON text of the reply; the object is frozen and defined on window as a
    // non-writable property.
    const std::string script = "(() => {\n"
                               "  const api = {};\n"
                               "  for (const op of " + nlohmann::json(bridge_->operations()).dump() + ") {\n"
                               "    api[op] = (...args) => window.webkit.messageHandlers.talvern\n"
                               "      .postMessage(JSON.stringify({operation: op, args}))\n"
                               "      .then((reply) => JSON.parse(reply));\n"
                               "  }\n"
                               "  Object.defineProperty(window, 'talvern', {value: Object.freeze(api)});\n"
                               "})();";
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "talvern", nullptr);
    g_signal_connect(
        content, "script-message-with-reply-received::talvern",
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                       gpointer self) -> gboolean {
            static_cast<NativeWindow*>(self)->answer_bridge_call(message, reply);
            return TRUE;
        }),
        this);
}

void NativeWindow::answer_bridge_call(JSCValue* message, WebKitScriptMessageReply* reply) {
    const char* page = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    // rfind from position 0 is a starts-with test on the current page URI.
    if (!page || bridge_origin_.empty() || std::string(page).rfind(bridge_origin_, 0) != 0) {
        webkit_script_message_reply_return_error_message(reply, "The bridge serves only the application page");
        return;
    }
    try {
        gchar* text = jsc_value_to_string(message);
        const nlohmann::json request = nlohmann::json::parse(text ? text : "");
        g_free(text);
        const nlohmann::json result =
            bridge_->call(request.at("operation").get<std::string>(), request.value("args", nlohmann::json::array()));
        JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), result.dump().c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    } catch (const std::exception& e) {
        webkit_script_message_reply_return_error_message(reply, e.what());
    }
}

}  // namespace app
