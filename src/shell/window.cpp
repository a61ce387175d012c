#include "shell/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>

#include "shell/assets.h"
#include "shell/ipc_message.h"
#include "shell/plugins/plugins.h"
#include "util/log.h"

namespace vt::shell {
namespace {

auto logger() { return log::get("vaxo_trel_lib::shell"); }

std::function<void(const std::string&)>& link_opener() {
    static std::function<void(const std::string&)> opener;
    return opener;
}

struct WindowContext {
    App* app = nullptr;
    const CommandRegistry* registry = nullptr;
    WebKitWebView* view = nullptr;
    std::shared_ptr<PageLink> link;
};

bool is_app_uri(const char* uri) {
    std::string s = uri ? uri : "";
    return s.rfind(std::string(kAppOrigin) + "/", 0) == 0 || s == kAppOrigin;
}

// Serves the embedded files under vaxotrel://app/ with the CSP header.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = assets::lookup(path ? path : "/");
    if (!asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not Found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* body = new std::string(std::move(asset->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer data) { delete static_cast<std::string*>(data); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // WebKit takes the type from these headers once any are given; without it a stylesheet
    // has no type and "nosniff" makes the page drop it.
    soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", assets::content_security_policy("").c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Calls from the page: accepted only while the view shows the app's own origin.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* ctx = static_cast<WindowContext*>(data);
    if (!is_app_uri(webkit_web_view_get_uri(ctx->view))) {
        logger()->warn("[shell] ignored a call from a page outside the app");
        return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    ctx->link->receive(*ctx->app, *ctx->registry, message);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) return FALSE;
    // Leaving the app is refused; web links open in the user's browser instead.
    webkit_policy_decision_ignore(decision);
    std::string target = uri ? uri : "";
    if ((target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) && link_opener()) link_opener()(target);
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED) logger()->debug("[shell] page loaded: {}", webkit_web_view_get_uri(view));
}

struct MainCall {
    std::function<void()> fn;
};

// Hands work from runtime threads back to the GTK loop.
void run_on_main(std::function<void()> fn) {
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            static_cast<MainCall*>(data)->fn();
            return G_SOURCE_REMOVE;
        },
        new MainCall{std::move(fn)}, [](gpointer data) { delete static_cast<MainCall*>(data); });
}

}  // namespace

void set_external_link_opener(std::function<void(const std::string& url)> opener) { link_opener() = std::move(opener); }

int run_window(App& app, const CommandRegistry& registry, const WindowOptions& options,
               const std::function<Result<void>()>& setup) {
    gtk_init(nullptr, nullptr);
    use_native_dialogs();

    auto data_dir = app.app_data_dir();
    std::string base = data_dir ? (data_dir.value() / "webview").string() : std::string();
    WebKitWebsiteDataManager* data_manager =
        base.empty() ? webkit_website_data_manager_new_ephemeral()
                     : webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                                       (base + "/cache").c_str(), nullptr);
    WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data_manager);
    webkit_web_context_register_uri_scheme(web_context, kAppScheme, serve_asset, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);

    auto* ctx = new WindowContext{&app, &registry, nullptr, nullptr};
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::vaxotrel", G_CALLBACK(on_script_message), ctx);
    webkit_user_content_manager_register_script_message_handler(content, "vaxotrel");

    GtkWidget* view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                     "user-content-manager", content, nullptr));
    auto* view = WEBKIT_WEB_VIEW(view_widget);
    ctx->view = view;
    ctx->link = std::make_shared<PageLink>([view](std::string text) {
        run_on_main([view, text = std::move(text)] {
            std::string script = "window.__vaxotrelReceive && window.__vaxotrelReceive(" + text + ");";
            webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        });
    });
    app.add_event_sink([link = ctx->link](const std::string& event, const Json& payload) { link->deliver(event, payload); });

    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window, "main");
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
    GdkGeometry hints{};
    hints.min_width = options.min_width;
    hints.min_height = options.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
    gtk_container_add(GTK_CONTAINER(window), view_widget);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    // The page starts loading now; its calls are delivered on this thread, so
    // none is served before the setup step below has returned.
    webkit_web_view_load_uri(view, (std::string(kAppOrigin) + "/index.html").c_str());
    gtk_widget_show_all(window);

    auto setup_result = setup();
    if (!setup_result) {
        std::fprintf(stderr, "Failed to setup app: %s\n", setup_result.error().c_str());
        return 1;
    }
    gtk_main();
    return 0;
}

}  // namespace vt::shell
