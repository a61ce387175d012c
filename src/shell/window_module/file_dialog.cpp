// Dialogs of the window: file choosers (open a folder or files, or pick a file to
// save to) and message boxes (a message, or a question answered yes or no).

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "shell/window_module/module.h"

namespace vt::window_module {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// One heap-held request, made by file_dialog or message_dialog and deleted by the matching
// response handler once its reply is sent.
struct Dialog {
    Json request;
    vt_window_reply reply;
    void* context;
};

// Any response other than accept (Cancel, or closing the chooser) answers with an empty array.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<Dialog*>(data);
    Json chosen = Json::array();
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* item = files; item; item = item->next) {
            chosen.push_back(std::string(static_cast<char*>(item->data)));
            // GTK hands over each filename for the caller to free; the list itself is freed next.
            g_free(item->data);
        }
        g_slist_free(files);
    }
    reply_value(pending->reply, pending->context, chosen.dump(-1, ' ', false, Json::error_handler_t::replace));
    // A native chooser is not a widget, so dropping the reference from gtk_file_chooser_native_new
    // is what releases it.
    g_object_unref(dialog);
    delete pending;
}

// Runs on the main thread.
void show(Dialog* pending) {
    const Json& r = pending->request;
    const bool save = r.value("save", false);
    const bool directory = r.value("directory", false);
    // save wins over directory when both are set.
    GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    // The first visible toplevel becomes the parent, which is not necessarily the window named
    // "main".
    GtkWindow* parent = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        if (gtk_widget_get_visible(GTK_WIDGET(item->data))) {
            parent = GTK_WINDOW(item->data);
            break;
        }
    }
    g_list_free(toplevels);
    std::string title = r.value("title", std::string());
    if (title.empty()) title = save ? "Save File" : directory ? "Open Folder" : "Open File";
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, action, save ? "_Save" : "_Open", "_Cancel");
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    // "multiple" is ignored when saving.
    gtk_file_chooser_set_select_multiple(chooser, r.value("multiple", false) && !save);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    std::string default_path = r.value("defaultPath", std::string());
    // For a save, the folder is used only when the parent is an existing directory, while the name
    // is always filled in; for an open, only a path that is itself a directory is used. Errors
    // from the checks count as not a directory.
    if (!default_path.empty()) {
        fs::path path(default_path);
        std::error_code ec;
        if (save) {
            if (path.has_parent_path() && fs::is_directory(path.parent_path(), ec)) {
                gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
            }
            gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
        } else if (fs::is_directory(path, ec)) {
            gtk_file_chooser_set_current_folder(chooser, path.c_str());
        }
    }
    // For example {"name":"Images","extensions":["png","jpg"]} becomes a filter named Images with
    // patterns *.png and *.jpg; entries that are not objects, and extensions that are not strings,
    // are skipped.
    for (const auto& filter : r.value("filters", Json::array())) {
        if (!filter.is_object()) continue;
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, filter.value("name", std::string()).c_str());
        for (const auto& ext : filter.value("extensions", Json::array())) {
            if (ext.is_string()) gtk_file_filter_add_pattern(f, ("*." + ext.get<std::string>()).c_str());
        }
        gtk_file_chooser_add_filter(chooser, f);
    }
    // The handler is connected before the dialog is shown, so no response can arrive without it.
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<Dialog*>(data);
    // Cancel, No, or closing the box all answer false.
    bool confirmed = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
    reply_value(pending->reply, pending->context, confirmed ? "true" : "false");
    gtk_widget_destroy(GTK_WIDGET(dialog));
    delete pending;
}

// Runs on the main thread.
void show_message(Dialog* pending) {
    const Json& r = pending->request;
    const std::string kind = r.value("kind", std::string("info"));
    const std::string buttons = r.value("buttons", std::string("ok"));
    // A kind other than warning or error picks info for a plain OK box and question otherwise;
    // kind "info" with buttons "yes_no" gives a question.
    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                          : kind == "error" ? GTK_MESSAGE_ERROR
                          : buttons == "ok" ? GTK_MESSAGE_INFO
                                            : GTK_MESSAGE_QUESTION;
    // Any unknown buttons value falls back to a single OK.
    GtkButtonsType shown = buttons == "yes_no" ? GTK_BUTTONS_YES_NO : buttons == "ok_cancel" ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK;
    GtkWidget* dialog =
        gtk_message_dialog_new(main_window(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, shown,
                               "%s", r.value("message", std::string()).c_str());
    std::string title = r.value("title", std::string());
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), pending);
    gtk_widget_show(dialog);
}

}  // namespace

// A request that does not parse to an object is refused at once on the calling thread; otherwise
// the Dialog passes to the main thread, which owns it until the response.
void message_dialog(const char* request_json, vt_window_reply reply, void* context) {
    Json request = Json::parse(request_json ? request_json : "", nullptr, false);
    if (!request.is_object()) return reply_error(reply, context, "A dialog request must be an object");
    auto* pending = new Dialog{std::move(request), reply, context};
    run_on_main([pending] { show_message(pending); });
}

// Same checks and ownership hand-off as message_dialog, but it shows a file chooser.
void file_dialog(const char* request_json, vt_window_reply reply, void* context) {
    Json request = Json::parse(request_json ? request_json : "", nullptr, false);
    if (!request.is_object()) return reply_error(reply, context, "A dialog request must be an object");
    auto* pending = new Dialog{std::move(request), reply, context};
    run_on_main([pending] { show(pending); });
}

}  // namespace vt::window_module
