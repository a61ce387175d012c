// The window operations the development tools ask for: a screenshot of the
// view, running a script in the page, and the window's geometry and state.

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "shell/window_module/module.h"

namespace vt::window_module {
namespace {

using Json = nlohmann::json;

// The reply function and its context for one request; copied into each queued lambda or onto the
// heap for an asynchronous WebKit call, so the caller's reply is made exactly once along each
// path.
struct Pending {
    vt_window_reply reply;
    void* context;
    // Compact dump that replaces invalid UTF-8 instead of throwing, so text from the page or the
    // window title cannot make the reply fail.
    void value(const Json& v) const { reply_value(reply, context, v.dump(-1, ' ', false, Json::error_handler_t::replace)); }
    void error(const std::string& sentence) const { reply_error(reply, context, sentence); }
};

// Cairo hands the PNG over in chunks; each is appended to the string passed as closure, and
// success is always returned, so the stream never stops early.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// The GError's text (or `fallback`), freed.
std::string take_error(GError* error, const char* fallback) {
    std::string message = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return message;
}

// The heap copy of pending is owned by the completion callback, whose unique_ptr frees it on both
// the error path and the success path.
void take_screenshot(Pending pending) {
    WebKitWebView* view = main_view();
    if (!view) return pending.error("The window is not open");
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!surface) return pending->error(take_error(error, "snapshot failed"));
            std::string png;
            cairo_surface_write_to_png_stream(surface, append_png, &png);
            // The PNG bytes go to the page base64 encoded in "data", beside the surface's width
            // and height.
            gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(png.data()), png.size());
            Json shot;
            shot["format"] = "png";
            shot["width"] = cairo_image_surface_get_width(surface);
            shot["height"] = cairo_image_surface_get_height(surface);
            shot["data"] = encoded;
            g_free(encoded);
            cairo_surface_destroy(surface);
            pending->value(shot);
        },
        new Pending(pending));
}

// The answer is the script's result as JSON: undefined becomes null, as does any value that cannot
// be turned into JSON or parsed back.
void execute_js(const std::string& script, Pending pending) {
    WebKitWebView* view = main_view();
    if (!view) return pending.error("The window is not open");
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) return pending->error(take_error(error, "script failed"));
            Json answer(nullptr);
            if (!jsc_value_is_undefined(value)) {
                char* json = jsc_value_to_json(value, 0);
                // Parsing without exceptions yields a discarded value on bad text, which the reply
                // below turns into null.
                if (json) answer = Json::parse(json, nullptr, false);
                g_free(json);
            }
            g_object_unref(value);
            pending->value(answer.is_discarded() ? Json(nullptr) : answer);
        },
        new Pending(pending));
}

// Unlike the two operations above, this replies straight away, while still on the main thread.
void window_info(Pending pending) {
    GtkWindow* window = main_window();
    if (!window) return pending.error("The window is not open");
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &width, &height);
    WebKitWebView* view = main_view();
    Json info;
    info["label"] = "main";
    info["title"] = gtk_window_get_title(window) ? gtk_window_get_title(window) : "";
    info["x"] = x;
    info["y"] = y;
    info["width"] = width;
    info["height"] = height;
    info["visible"] = static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window)));
    info["focused"] = static_cast<bool>(gtk_window_is_active(window));
    info["maximized"] = static_cast<bool>(gtk_window_is_maximized(window));
    info["url"] = view && webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "";
    pending.value(info);
}

}  // namespace

// If more than one toplevel is named "main", the last one in GTK's list is taken.
GtkWindow* main_window() {
    GtkWindow* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        if (g_strcmp0(gtk_widget_get_name(GTK_WIDGET(item->data)), "main") == 0) found = GTK_WINDOW(item->data);
    }
    g_list_free(toplevels);
    return found;
}

WebKitWebView* main_view() {
    GtkWindow* window = main_window();
    if (!window) return nullptr;
    // The web view has to be the window's direct child; any other child means no view.
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    return child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

// Each known operation is queued with run_on_main and answered from there; an unknown name, or
// execute_js without a string "script", is answered at once on the calling thread with the
// unknown-operation sentence.
void window_call(const char* command, const char* args_json, vt_window_reply reply, void* context) {
    Pending pending{reply, context};
    std::string name = command ? command : "";
    // Bad or missing argument text parses to a discarded value, which only matters to execute_js.
    Json args = Json::parse(args_json ? args_json : "", nullptr, false);
    if (name == "take_screenshot") return run_on_main([pending] { take_screenshot(pending); });
    if (name == "get_window_info") return run_on_main([pending] { window_info(pending); });
    if (name == "execute_js" && args.is_object() && args.contains("script") && args["script"].is_string()) {
        return run_on_main([pending, script = args["script"].get<std::string>()] { execute_js(script, pending); });
    }
    pending.error("Unknown window operation: " + name);
}

}  // namespace vt::window_module
