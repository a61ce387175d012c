// The window "main": a GTK window with a WebKitGTK view showing the embedded
// front end through the app's own secure URI scheme.

#include <nlohmann/json.hpp>

#include <atomic>
#include <string>

#include "shell/window_module/module.h"

namespace vt::window_module {
namespace {

// Stored atomically because host() is read from any thread, for example by log() and send_to_page
// callers; it stays null until run_window sets it, and log() drops lines until then.
std::atomic<const vt_window_host*> g_host{nullptr};
// Cleared by the window's destroy handler, so every later use checks it for null first.
WebKitWebView* g_view = nullptr;  // used on the main thread only

bool is_app_uri(const char* uri) {
    std::string s = uri ? uri : "";
    std::string origin = std::string(host()->scheme) + "://app";
    return s == origin || s.rfind(origin + "/", 0) == 0;
}

// Filled by the lookup callback; bytes stays null when the host calls nothing back, which means
// not found.
struct AssetReply {
    GBytes* bytes = nullptr;
    std::string content_type;
};

// Serves the embedded files under the app's scheme with the security headers.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    // Static, so only the first request of the process is logged.
    static bool first_request = true;
    if (first_request) {
        first_request = false;
        log(VT_WINDOW_LOG_DEBUG, std::string("[shell] first asset requested: ") + (path ? path : "/"));
    }
    // found lives on the stack and is read right after the call, so this code relies on
    // lookup_asset having run its callback before it returns.
    AssetReply found;
    host()->lookup_asset(
        host()->self, path ? path : "/",
        [](void* context, const char* body, size_t size, const char* content_type) {
            auto* out = static_cast<AssetReply*>(context);
            // g_bytes_new copies the body, so the host's buffer only needs to live for the
            // callback.
            out->bytes = g_bytes_new(body, size);
            out->content_type = content_type;
        },
        &found);
    if (!found.bytes) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not Found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The size is read before the unref, and the memory stream keeps its own reference to the
    // bytes, so dropping ours here leaves the data alive.
    auto size = static_cast<gint64>(g_bytes_get_size(found.bytes));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(found.bytes);
    g_bytes_unref(found.bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_content_type(response, found.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // WebKit takes the type from these headers once any are given; without it a stylesheet
    // has no type and "nosniff" makes the page drop it.
    soup_message_headers_append(headers, "Content-Type", found.content_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", host()->content_security_policy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // WebKit holds the response and stream it needs, so this function's references are released.
    g_object_unref(response);
    g_object_unref(stream);
}

// Calls from the page: accepted only while the view shows the app's own origin.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    // The view's current URI is checked when each message arrives, so a page reached by some other
    // route cannot reach the host.
    if (!g_view || !is_app_uri(webkit_web_view_get_uri(g_view))) {
        log(VT_WINDOW_LOG_WARN, "[shell] ignored a call from a page outside the app");
        return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Only string messages are passed on; anything else is dropped without a log line.
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    host()->page_message(host()->self, message.c_str());
}

// Returning FALSE leaves the decision to WebKit's default; response and other decision types pass
// straight through.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    // New-window requests are refused even for app URIs; only in-place navigation inside the
    // origin is allowed.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) return FALSE;
    // Leaving the app is refused; web links open in the user's browser instead.
    webkit_policy_decision_ignore(decision);
    std::string target = uri ? uri : "";
    // Any scheme other than http or https, such as mailto, is refused and not opened at all.
    if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) host()->open_link(host()->self, target.c_str());
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    // page_committed fires on every commit, reloads included, while page_loaded fires once per
    // process.
    if (event == WEBKIT_LOAD_COMMITTED) {
        log(VT_WINDOW_LOG_DEBUG, "[shell] page committed");
        host()->page_committed(host()->self);
    }
    if (event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    log(VT_WINDOW_LOG_DEBUG, std::string("[shell] page loaded: ") + (uri ? uri : ""));
    static bool first = true;
    if (first) {
        first = false;
        // The inspector is offered from here on; enabled before the first load, its
        // set-up in the page's process delayed the first paint.
        webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
        host()->page_loaded(host()->self);
    }
}

// The page's colour before it has applied the stored theme: the background of its start-up screen
// in the stored mode, oklch(0.98 0.012 25) light and oklch(0.18 0.03 25) dark. The window and the
// view show it until the page paints, instead of the toolkit's grey and WebKit's white, so the
// first frames already have the start-up screen's colour.
constexpr const char* kLightColourCss = "window#main { background-color: rgb(255, 246, 244); }";
// GdkRGBA takes channels from 0 to 1, so each CSS byte is divided by 255; the two forms must stay
// equal.
constexpr GdkRGBA kLightColour{255 / 255.0, 246 / 255.0, 244 / 255.0, 1.0};
constexpr const char* kDarkColourCss = "window#main { background-color: rgb(29, 12, 11); }";
constexpr GdkRGBA kDarkColour{29 / 255.0, 12 / 255.0, 11 / 255.0, 1.0};

// The selector window#main depends on the name "main" that run_window gives the window. The style
// context keeps its own reference to the provider, which makes the unref safe.
void paint_start_colour(GtkWidget* window, WebKitWebView* view, bool dark) {
    webkit_web_view_set_background_color(view, dark ? &kDarkColour : &kLightColour);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, dark ? kDarkColourCss : kLightColourCss, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

// Boxes the std::function on the heap so it can travel through GLib's gpointer.
struct MainCall {
    std::function<void()> fn;
};

}  // namespace

const vt_window_host* host() { return g_host.load(); }
void set_host(const vt_window_host* h) { g_host.store(h); }

void log(int level, const std::string& text) {
    if (auto* h = host()) h->log(h->self, level, text.c_str());
}

void run_on_main(std::function<void()> fn) {
    // A null context means the default main context. On the thread that owns it, the call runs at
    // once; otherwise it is queued. G_SOURCE_REMOVE runs it once, and the destroy notify frees the
    // box afterwards, or if it never runs.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            static_cast<MainCall*>(data)->fn();
            return G_SOURCE_REMOVE;
        },
        new MainCall{std::move(fn)}, [](gpointer data) { delete static_cast<MainCall*>(data); });
}

// Status 1 marks success; json is passed as is, so it must already be valid JSON.
void reply_value(vt_window_reply reply, void* context, const std::string& json) { reply(context, 1, json.c_str()); }

void reply_error(vt_window_reply reply, void* context, const std::string& sentence) {
    // The sentence is encoded as a JSON string, with status 0. The replace handler substitutes
    // invalid UTF-8 instead of throwing.
    reply(context, 0, nlohmann::json(sentence).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

void send_to_page(const char* message) {
    // message is pasted into the script unescaped, so it must be a JavaScript expression such as
    // JSON. The && guard makes the call a no-op before the page defines its receiver.
    std::string script = std::string("window.__vaxotrelReceive && window.__vaxotrelReceive(") + message + ");";
    run_on_main([script = std::move(script)] {
        // Calls queued after the window was destroyed are dropped.
        if (!g_view) return;
        webkit_web_view_evaluate_javascript(g_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    });
}

int run_window(const vt_window_host* h) {
    set_host(h);
    gtk_init(nullptr, nullptr);
    log(VT_WINDOW_LOG_DEBUG, "[shell] toolkit ready");

    // An empty data_dir gives an ephemeral store with nothing on disk; otherwise a base of "/d"
    // puts the cache in "/d/cache".
    std::string base = h->data_dir ? h->data_dir : "";
    WebKitWebsiteDataManager* data_manager =
        base.empty() ? webkit_website_data_manager_new_ephemeral()
                     : webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                                       (base + "/cache").c_str(), nullptr);
    WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data_manager);
    // The scheme is registered on the context before the view exists, so the first load already
    // goes to serve_asset; marking it secure and CORS-enabled affects how WebKit treats pages
    // under it.
    webkit_web_context_register_uri_scheme(web_context, h->scheme, serve_asset, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, h->scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, h->scheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The handler is connected before the name is registered, so no early message is lost.
    g_signal_connect(content, "script-message-received::vaxotrel", G_CALLBACK(on_script_message), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "vaxotrel");

    GtkWidget* view_widget =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
    g_view = WEBKIT_WEB_VIEW(view_widget);
    WebKitSettings* settings = webkit_web_view_get_settings(g_view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(g_view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(g_view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window, "main");
    gtk_window_set_title(GTK_WINDOW(window), h->title);
    gtk_window_set_default_size(GTK_WINDOW(window), h->width, h->height);
    // Zeroed first; only the minimum size is read, as GDK_HINT_MIN_SIZE selects.
    GdkGeometry hints{};
    hints.min_width = h->min_width;
    hints.min_height = h->min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
    gtk_container_add(GTK_CONTAINER(window), view_widget);
    paint_start_colour(window, g_view, h->start_dark != 0);
    // g_view is cleared before the loop quits, so work still queued through run_on_main skips the
    // dead view; gtk_main then returns and run_window returns 0.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         g_view = nullptr;
                         gtk_main_quit();
                     }),
                     nullptr);

    // The page starts loading now; its calls are delivered on this thread, so
    // none is served before the setup step below has returned.
    webkit_web_view_load_uri(g_view, h->start_uri);
    gtk_widget_show_all(window);
    log(VT_WINDOW_LOG_DEBUG, "[shell] window shown");

    // A nonzero setup status is returned at once, without entering the main loop.
    if (int status = h->setup(h->self)) return status;
    log(VT_WINDOW_LOG_DEBUG, "[shell] setup step done");
    gtk_main();
    return 0;
}

}  // namespace vt::window_module

// Exported for the host to find. The static table is built once, and its order must match the
// fields of vt_window_module; the version leads so the host can check compatibility.
extern "C" __attribute__((visibility("default"))) const vt_window_module* vt_window_module_entry(void) {
    static const vt_window_module module = {
        VT_WINDOW_MODULE_VERSION,       vt::window_module::run_window,  vt::window_module::send_to_page,
        vt::window_module::file_dialog, vt::window_module::window_call, vt::window_module::message_dialog,
    };
    return &module;
}
