// Dialog plugin: pick a folder or files to open, or a file to save to; show a
// message, or ask a question answered yes or no (ask) or OK or cancel (confirm).
// In the window these are the window module's file choosers. Without a display
// (headless mode) the page is asked instead: the backend sends
// "vaxotrel:dialog-prompt" (events::kDialogPrompt) and the page answers with
// `plugin:dialog|answer`, after a prompt for a typed path.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/app_events.h"
#include "core/command_registry.h"
#include "shell/plugins/picked_paths.h"
#include "shell/plugins/plugins.h"
#include "shell/window.h"
#include "util/home_folder.h"
#include "util/log.h"

namespace vt::shell {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

auto logger() { return log::get("vaxo_trel_lib::shell::dialog"); }

// The chosen paths (empty when cancelled).
using Choice = std::vector<std::string>;
using ChoiceChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Choice)>;

// A process-wide flag, false until use_native_dialogs sets it; each dialog call reads it anew, so
// page prompts serve every call made before the window module is in use.
std::atomic<bool>& native_dialogs() {
    static std::atomic<bool> enabled{false};
    return enabled;
}

// What open or save asked for: it is sent to the window module as JSON, or used to build the
// page's prompt and later to check the paths the page typed.
struct DialogRequest {
    bool save = false;
    bool directory = false;
    bool multiple = false;
    std::string title;
    std::string default_path;
    Json filters = Json::array();
};

// Dialogs waiting for the page's answer, by id.
class PagePrompts {
public:
    // Stores the channel under the next id and returns that id; ids start at 1 and only grow, so a
    // PagePrompts never hands out the same id twice.
    std::uint64_t add(std::shared_ptr<ChoiceChannel> channel) {
        std::lock_guard lock(mutex_);
        pending_[next_] = std::move(channel);
        return next_++;
    }
    // Removes the entry it finds, so a second answer with the same id gets nullptr, and so does an
    // unknown id.
    std::shared_ptr<ChoiceChannel> take(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(id);
        if (it == pending_.end()) return nullptr;
        auto channel = it->second;
        pending_.erase(it);
        return channel;
    }

private:
    std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<ChoiceChannel>> pending_;
    std::uint64_t next_ = 1;
};

// Asks the window module for a file chooser; its answer goes to `channel`.
void show_native(const DialogRequest& r, std::shared_ptr<ChoiceChannel> channel) {
    Json request;
    request["save"] = r.save;
    request["directory"] = r.directory;
    request["multiple"] = r.multiple;
    request["title"] = r.title;
    request["defaultPath"] = r.default_path;
    request["filters"] = r.filters;
    // The shared_ptr goes on the heap so the C callback can carry it through its void* context;
    // the callback takes it back into a unique_ptr and deletes it, which keeps the channel alive
    // until the answer is sent.
    auto* waiting = new std::shared_ptr<ChoiceChannel>(std::move(channel));
    window_module()->file_dialog(
        request.dump(-1, ' ', false, Json::error_handler_t::replace).c_str(),
        [](void* context, int ok, const char* json) {
            std::unique_ptr<std::shared_ptr<ChoiceChannel>> channel(static_cast<std::shared_ptr<ChoiceChannel>*>(context));
            Choice choice;
            // Parsing without exceptions: a null or malformed reply gives a discarded value, not
            // an array, so it falls to the warning branch.
            Json paths = Json::parse(json ? json : "", nullptr, false);
            // Only string entries are kept; a failed chooser sends an empty choice, which show
            // reads as cancelled.
            if (ok && paths.is_array()) {
                for (const auto& p : paths) {
                    if (p.is_string()) choice.push_back(p.get<std::string>());
                }
            } else {
                logger()->warn("[dialog] the file chooser failed: {}", json ? json : "");
            }
            (*channel)->try_send(boost::system::error_code{}, std::move(choice));
        },
        waiting);
}

// Where a save without a display puts a file named alone: the Downloads folder
// when there is one, else the home folder (empty when neither is known).
fs::path save_folder() {
    // With no known home the result is empty, so check_typed_path prefixes nothing and a relative
    // save path fails as not absolute.
    auto home = util::user_home_dir();
    if (!home) return {};
    std::error_code ec;
    // The error_code overload makes a failing stat count as "not a folder" instead of throwing.
    if (fs::is_directory(*home / "Downloads", ec)) return *home / "Downloads";
    return *home;
}

// A typed path from the page must name something sensible for the dialog. A
// save's relative path lands in `folder`, the folder its prompt offered.
Result<std::string> check_typed_path(const DialogRequest& request, const std::string& typed, const fs::path& folder) {
    fs::path path(typed);
    // Only a save joins the folder; for example "notes.txt" with folder "/home/u/Downloads"
    // becomes "/home/u/Downloads/notes.txt". An open path must already be absolute.
    if (request.save && path.is_relative() && !folder.empty()) path = folder / path;
    if (!path.is_absolute()) return fail("The path must be absolute: " + typed);
    // Collapses "." and ".." lexically before the checks, so "/a/b/../c" is checked and returned
    // as "/a/c"; links are not resolved.
    path = path.lexically_normal();
    std::error_code ec;
    if (request.save) {
        // A save target need not exist yet, but it must not be a folder and its parent folder must
        // exist.
        if (fs::is_directory(path, ec)) return fail("The path is a folder: " + path.string());
        if (!fs::is_directory(path.parent_path(), ec)) return fail("No such folder: " + path.parent_path().string());
    } else if (request.directory) {
        if (!fs::is_directory(path, ec)) return fail("No such folder: " + path.string());
    } else if (!fs::is_regular_file(path, ec)) {
        return fail("No such file: " + path.string());
    }
    return path.string();
}

asio::awaitable<Result<Json>> show(std::shared_ptr<PagePrompts> prompts, std::shared_ptr<PickedPaths> picked, CommandContext ctx,
                                   DialogRequest request) {
    // Capacity 1 lets an answer sent before async_receive starts wait in the channel.
    auto channel = std::make_shared<ChoiceChannel>(ctx.app.executor(), 1);
    // Read once, so the same mode decides both how the dialog is shown and whether the answer's
    // paths are checked.
    const bool native = native_dialogs();
    fs::path folder;
    if (native) {
        show_native(request, channel);
    } else {
        // A save offers a full path: a name alone (an export's default) goes to the save folder.
        if (request.save) {
            folder = save_folder();
            // For example a default of "export.json" with folder "/home/u/Downloads" is offered as
            // "/home/u/Downloads/export.json"; an absolute default is left as it is.
            if (!folder.empty() && !request.default_path.empty() && fs::path(request.default_path).is_relative()) {
                request.default_path = (folder / request.default_path).lexically_normal().string();
            }
        }
        Json prompt;
        // The id travels with the prompt so the page's plugin:dialog|answer can find this channel.
        prompt["id"] = prompts->add(channel);
        prompt["kind"] = request.save ? "save" : "open";
        prompt["directory"] = request.directory;
        prompt["multiple"] = request.multiple;
        prompt["defaultPath"] = request.default_path.empty() ? Json(nullptr) : Json(request.default_path);
        prompt["title"] = request.title.empty() ? Json(nullptr) : Json(request.title);
        ctx.app.emit(events::kDialogPrompt, prompt);
    }
    boost::system::error_code ec;
    // redirect_error turns a channel error into ec instead of an exception; an error or an empty
    // choice answers null, as a cancel.
    Choice choice = co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || choice.empty()) co_return Json(nullptr);
    // Only paths typed in the page are checked; the first bad one rejects the whole call, and any
    // earlier ones are not recorded.
    if (!native) {
        for (auto& path : choice) {
            auto checked = check_typed_path(request, path, folder);
            if (!checked) co_return std::move(checked).take_error();
            path = std::move(*checked);
        }
    }
    // Recording the paths is what lets the fs plugin's calls on them through. A save records only
    // its first path, with add's default kind; an open records each path as Dialog::Open.
    if (request.save) picked->add(choice.front());
    else
        for (const auto& path : choice) picked->add(path, PickedPaths::Dialog::Open);
    // Only a multiple open answers a list; a save or a single open answers the first path, even if
    // more arrived.
    if (request.multiple && !request.save) co_return Json(choice);
    co_return Json(choice.front());
}

// Missing arguments default to false or empty; any malformed one rejects the call before a dialog
// is shown.
asio::awaitable<Result<Json>> open(std::shared_ptr<PagePrompts> prompts, std::shared_ptr<PickedPaths> picked, CommandContext ctx) {
    DialogRequest request;
    auto directory = ctx.args.optional_boolean("directory");
    if (!directory) co_return std::move(directory).take_error();
    auto multiple = ctx.args.optional_boolean("multiple");
    if (!multiple) co_return std::move(multiple).take_error();
    auto title = ctx.args.optional_text("title");
    if (!title) co_return std::move(title).take_error();
    auto default_path = ctx.args.optional_path("defaultPath");
    if (!default_path) co_return std::move(default_path).take_error();
    request.directory = directory->value_or(false);
    request.multiple = multiple->value_or(false);
    request.title = title->value_or("");
    request.default_path = default_path->value_or("");
    co_return co_await show(prompts, picked, ctx, std::move(request));
}

// A save never sets directory or multiple. Filters are kept only when they are an array, and they
// reach only the native chooser, since the page's prompt does not carry them.
asio::awaitable<Result<Json>> save(std::shared_ptr<PagePrompts> prompts, std::shared_ptr<PickedPaths> picked, CommandContext ctx) {
    DialogRequest request;
    request.save = true;
    auto title = ctx.args.optional_text("title");
    if (!title) co_return std::move(title).take_error();
    auto default_path = ctx.args.optional_path("defaultPath");
    if (!default_path) co_return std::move(default_path).take_error();
    request.title = title->value_or("");
    request.default_path = default_path->value_or("");
    const Json& raw = ctx.args.raw();
    if (raw.contains("filters") && raw["filters"].is_array()) request.filters = raw["filters"];
    co_return co_await show(prompts, picked, ctx, std::move(request));
}

// A message box: "ok" (message), "ok_cancel" (confirm) or "yes_no" (ask).
// Answers whether the user chose OK or Yes.
asio::awaitable<Result<Json>> show_message(std::shared_ptr<PagePrompts> prompts, CommandContext ctx, std::string buttons) {
    auto message = ctx.args.text("message");
    if (!message) co_return std::move(message).take_error();
    auto title = ctx.args.optional_text("title");
    if (!title) co_return std::move(title).take_error();
    auto kind = ctx.args.optional_text("kind");
    if (!kind) co_return std::move(kind).take_error();
    std::string level = kind->value_or("info");
    // Checked before anything is shown, so an unknown kind never reaches the window module or the
    // page.
    if (level != "info" && level != "warning" && level != "error") {
        co_return ctx.args.invalid("kind", "expected one of info, warning, error");
    }
    auto channel = std::make_shared<ChoiceChannel>(ctx.app.executor(), 1);
    Json request;
    request["message"] = *message;
    request["title"] = title->value_or("");
    request["kind"] = level;
    request["buttons"] = buttons;
    if (native_dialogs()) {
        // The same heap hand-off of the channel as in show_native.
        auto* waiting = new std::shared_ptr<ChoiceChannel>(channel);
        window_module()->message_dialog(
            request.dump(-1, ' ', false, Json::error_handler_t::replace).c_str(),
            [](void* context, int ok, const char* json) {
                std::unique_ptr<std::shared_ptr<ChoiceChannel>> channel(static_cast<std::shared_ptr<ChoiceChannel>*>(context));
                if (!ok) logger()->warn("[dialog] the message box failed: {}", json ? json : "");
                Choice choice;
                // Only a successful call whose reply is exactly "true" counts as confirmed;
                // anything else reads as no.
                if (ok && json && std::string_view(json) == "true") choice.push_back("confirmed");
                (*channel)->try_send(boost::system::error_code{}, std::move(choice));
            },
            waiting);
    } else {
        // No desktop to show it on: the page shows it and answers.
        Json prompt;
        prompt["id"] = prompts->add(channel);
        // "ok" becomes "message", "yes_no" becomes "ask", and every other button set becomes
        // "confirm".
        prompt["kind"] = buttons == "ok" ? "message" : buttons == "yes_no" ? "ask" : "confirm";
        prompt["message"] = *message;
        // Here an absent title is null, while the native request above gets an empty string.
        prompt["title"] = title->has_value() ? Json(**title) : Json(nullptr);
        prompt["level"] = level;
        ctx.app.emit(events::kDialogPrompt, prompt);
    }
    boost::system::error_code ec;
    Choice choice = co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    // A plain message answers null whatever was chosen; ask and confirm answer true only for a
    // non-empty choice with no channel error.
    if (buttons == "ok") co_return Json(nullptr);
    co_return Json(!ec && !choice.empty());
}

asio::awaitable<Result<Json>> answer(std::shared_ptr<PagePrompts> prompts, CommandContext ctx) {
    auto id = ctx.args.u64("id");
    if (!id) co_return std::move(id).take_error();
    // A message box is answered with `confirmed`, a file chooser with `paths`.
    auto confirmed = ctx.args.optional_boolean("confirmed");
    if (!confirmed) co_return std::move(confirmed).take_error();
    Json given = Json::array();
    // When confirmed is given, paths is not read; confirmed false gives an empty choice, read as
    // no or cancel.
    if (confirmed->has_value()) {
        if (**confirmed) given.push_back("confirmed");
    } else {
        auto paths = ctx.args.any("paths");
        if (!paths) co_return std::move(paths).take_error();
        given = std::move(*paths);
    }
    auto paths = std::optional<Json>(std::move(given));
    // Only the page answers, and only while no native dialog is in use.
    if (native_dialogs()) co_return fail("No dialog is waiting for an answer");
    // take removes the entry, so a repeated answer for the same id fails here.
    auto channel = prompts->take(*id);
    if (!channel) co_return fail("No dialog is waiting for an answer");
    Choice choice;
    // A paths value that is not an array, or has no string entries, gives an empty choice, which
    // show reads as cancelled.
    if (paths->is_array()) {
        for (const auto& p : *paths) {
            if (p.is_string()) choice.push_back(p.get<std::string>());
        }
    }
    channel->try_send(boost::system::error_code{}, std::move(choice));
    co_return Json(nullptr);
}

}  // namespace

// One-way: nothing shown here sets the flag back to false.
void use_native_dialogs() { native_dialogs() = true; }

bool native_window_running() { return native_dialogs(); }

void register_dialog_plugin(CommandRegistry& registry, std::shared_ptr<PickedPaths> picked) {
    // One PagePrompts shared by all six commands, so answer finds the prompts raised by open,
    // save, message, ask and confirm.
    auto prompts = std::make_shared<PagePrompts>();
    registry.add_async("plugin:dialog|open", [prompts, picked](CommandContext ctx) { return open(prompts, picked, std::move(ctx)); });
    registry.add_async("plugin:dialog|save", [prompts, picked](CommandContext ctx) { return save(prompts, picked, std::move(ctx)); });
    registry.add_async("plugin:dialog|message", [prompts](CommandContext ctx) { return show_message(prompts, std::move(ctx), "ok"); });
    registry.add_async("plugin:dialog|ask", [prompts](CommandContext ctx) { return show_message(prompts, std::move(ctx), "yes_no"); });
    registry.add_async("plugin:dialog|confirm",
                       [prompts](CommandContext ctx) { return show_message(prompts, std::move(ctx), "ok_cancel"); });
    registry.add_async("plugin:dialog|answer", [prompts](CommandContext ctx) { return answer(prompts, std::move(ctx)); });
}

}  // namespace vt::shell
