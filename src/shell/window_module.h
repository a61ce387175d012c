#pragma once
// The boundary between the executable and the window module (vaxo-trel-window.so
// beside it). The module holds everything that needs GTK or WebKitGTK and is
// opened only when a window is to be shown, so headless runs never map the
// toolkit. Plain C types only: the two sides share no C++ objects, allocators
// or loggers. Texts are UTF-8 and owned by the side that passes them; a callee
// copies what it keeps.

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Raised whenever either struct below changes; a module of another version is refused.
#define VT_WINDOW_MODULE_VERSION 3
#define VT_WINDOW_MODULE_FILE "vaxo-trel-window.so"
#define VT_WINDOW_MODULE_ENTRY "vt_window_module_entry"

enum vt_window_log_level { VT_WINDOW_LOG_DEBUG = 0, VT_WINDOW_LOG_INFO = 1, VT_WINDOW_LOG_WARN = 2 };

// The answer to one asynchronous request, called once on the window's thread:
// `ok` non-zero with a JSON value, or zero with the failure sentence as a JSON string.
typedef void (*vt_window_reply)(void* context, int ok, const char* json);

// Receives one file of the front end; called before lookup_asset returns.
typedef void (*vt_window_asset_sink)(void* context, const char* body, size_t size, const char* content_type);

// What the executable gives the module. Every callback is called on the window's thread.
typedef struct vt_window_host {
    void* self;
    const char* title;
    int width, height, min_width, min_height;
    const char* scheme;     // the app's own URI scheme, e.g. "vaxotrel"
    const char* start_uri;  // the page the view opens first
    const char* data_dir;   // persistent website data; NULL or "" keeps it in memory
    const char* content_security_policy;
    int start_dark;  // non-zero: the stored colour mode is dark, and the first frames are drawn dark
    // Finds a file of the front end by path; calls `sink` when there is one.
    void (*lookup_asset)(void* self, const char* path, vt_window_asset_sink sink, void* context);
    // One message from the page (only while the view shows the app's own origin).
    void (*page_message)(void* self, const char* text);
    // A web link the page followed: opened outside the app.
    void (*open_link)(void* self, const char* url);
    void (*log)(void* self, int level, const char* text);
    // Runs once the window exists and the page is loading: the setup step. Zero to go on,
    // else the exit status (the host has already said why).
    int (*setup)(void* self);
    // Runs once the page has finished loading for the first time.
    void (*page_loaded)(void* self);
    // Runs whenever the view starts showing a page (the first one, and every reload):
    // the page before it, if any, is gone.
    void (*page_committed)(void* self);
} vt_window_host;

// What the module offers. `run` is called once, on the main thread; the others
// may be called from any thread once `run` has started.
typedef struct vt_window_module {
    int version;
    // Shows the window and runs the toolkit's loop until it closes; returns the exit status.
    int (*run)(const vt_window_host* host);
    // Hands a message to the page.
    void (*send_to_page)(const char* message);
    // A file chooser. Request: {"save","directory","multiple","title","defaultPath","filters"};
    // answer: the chosen paths as a JSON array, empty when cancelled.
    void (*file_dialog)(const char* request_json, vt_window_reply reply, void* context);
    // The development tools' window operations: "take_screenshot", "execute_js" ({"script"}),
    // "get_window_info".
    void (*window_call)(const char* command, const char* args_json, vt_window_reply reply, void* context);
    // A message box. Request: {"title","message","kind" ("info", "warning", "error"),
    // "buttons" ("ok", "ok_cancel", "yes_no")}; answer: true for OK or Yes, else false.
    void (*message_dialog)(const char* request_json, vt_window_reply reply, void* context);
} vt_window_module;

typedef const vt_window_module* (*vt_window_module_entry_fn)(void);

#ifdef __cplusplus
}
#endif
