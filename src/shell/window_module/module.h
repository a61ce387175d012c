#pragma once
// Shared pieces of the window module: the host it was started by, logging
// through the host, and handing work to the toolkit's loop.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "shell/window_module.h"

namespace vt::window_module {

// The host given to `run`; null before it.
const vt_window_host* host();
void set_host(const vt_window_host* host);

void log(int level, const std::string& text);

// Runs `fn` on the toolkit's loop (the main thread), from any thread.
void run_on_main(std::function<void()> fn);

// The window "main" and its view, while they exist.
GtkWindow* main_window();
WebKitWebView* main_view();

// Replies with a JSON value, or with a failure sentence.
void reply_value(vt_window_reply reply, void* context, const std::string& json);
void reply_error(vt_window_reply reply, void* context, const std::string& sentence);

// Entry points of the module's other parts.
int run_window(const vt_window_host* host);
void send_to_page(const char* message);
void file_dialog(const char* request_json, vt_window_reply reply, void* context);
void message_dialog(const char* request_json, vt_window_reply reply, void* context);
void window_call(const char* command, const char* args_json, vt_window_reply reply, void* context);

}  // namespace vt::window_module
