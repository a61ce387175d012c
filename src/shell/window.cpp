#include "shell/window.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "shell/assets.h"
#include "shell/ipc_message.h"
#include "shell/plugins/plugins.h"
#include "shell/start_mode.h"
#include "util/app_folders.h"
#include "util/log.h"
#include "util/log_safe.h"

namespace vt::shell {
namespace {

auto logger() { return log::get("vaxo_trel_lib::shell"); }

std::function<void(const std::string&)>& link_opener() {
    static std::function<void(const std::string&)> opener;
    return opener;
}

std::atomic<const vt_window_module*> g_module{nullptr};

// The folder of the running executable.
std::filesystem::path executable_dir() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self.parent_path();
}

// What the module's callbacks reach; lives as long as the window.
struct WindowHost {
    App* app;
    const CommandRegistry* registry;
    std::shared_ptr<PageLink> link;
    std::function<int()> setup;
    std::function<void()> after_first_load;
    std::string csp;
    std::string start_uri;
    std::string data_dir;
};

WindowHost& self_of(void* self) { return *static_cast<WindowHost*>(self); }

void lookup_asset(void* self, const char* path, vt_window_asset_sink sink, void* context) {
    auto asset = assets::lookup(path ? path : "/");
    if (!asset) return;
    // The start page carries the stored colour mode, so its start-up screen is drawn in it.
    if (asset->path == "/index.html") asset->body = page_in_mode(std::move(asset->body), stored_dark_mode(*self_of(self).app));
    sink(context, asset->body.data(), asset->body.size(), asset->content_type.c_str());
}

void page_message(void* self, const char* text) {
    auto& host = self_of(self);
    host.link->receive(*host.app, *host.registry, text ? text : "");
}

void open_link(void*, const char* url) {
    if (link_opener() && url) link_opener()(url);
}

void log_line(void*, int level, const char* text) {
    auto spd = level >= VT_WINDOW_LOG_WARN ? spdlog::level::warn : level == VT_WINDOW_LOG_INFO ? spdlog::level::info : spdlog::level::debug;
    logger()->log(spd, "{}", util::log_safe(text ? text : ""));
}

int run_setup(void* self) { return self_of(self).setup(); }

// Calls the old page left running (its web requests) are let go.
void page_committed(void* self) {
    auto& host = self_of(self);
    host.app->page_gone(host.link->renew());
}

void page_loaded(void* self) {
    auto& host = self_of(self);
    if (host.after_first_load) host.after_first_load();
}

}  // namespace

void set_external_link_opener(std::function<void(const std::string& url)> opener) { link_opener() = std::move(opener); }

const vt_window_module* window_module() { return g_module.load(); }

Result<void> load_window_module() {
    auto path = (executable_dir() / VT_WINDOW_MODULE_FILE).string();
    // Loaded for good: the module is never closed. Functions are bound on first
    // call, as for a linked library: binding all of the toolkit's at once costs
    // hundreds of milliseconds before the window can start.
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return fail("Cannot open the window: the window module could not be loaded (" + std::string(why ? why : path) + ")");
    }
    auto entry = reinterpret_cast<vt_window_module_entry_fn>(::dlsym(handle, VT_WINDOW_MODULE_ENTRY));
    const vt_window_module* module = entry ? entry() : nullptr;
    if (!module || module->version != VT_WINDOW_MODULE_VERSION) {
        return fail("Cannot open the window: " + path + " is not a window module of this version of VaxoTrel");
    }
    g_module.store(module);
    return {};
}

int run_window(App& app, const CommandRegistry& registry, const WindowOptions& options, const std::function<int()>& setup,
               const std::function<void()>& after_first_load) {
    const vt_window_module* module = window_module();
    auto* host = new WindowHost{
        &app, &registry, nullptr, setup, after_first_load, assets::content_security_policy(""), std::string(kAppOrigin) + "/index.html",
        ""};
    if (auto data_dir = app.app_data_dir()) {
        // The web view's storage is made owner-only here, with the data folder, before the
        // toolkit makes it with the umask's mode; one an earlier version left open is narrowed.
        const auto webview = data_dir.value() / "webview";
        auto made = util::make_owner_only_folder(data_dir.value(), util::Existing::Narrowed);
        if (!made) made = util::make_owner_only_folder(webview, util::Existing::Narrowed);
        if (made) {
            logger()->warn("[shell] the web view's data folder {} could not be made: {}", util::log_safe(webview.string()),
                           util::log_safe(made.message()));
        }
        host->data_dir = webview.string();
    }
    host->link = std::make_shared<PageLink>([module](PageMessage message) {
        // The page takes one script: a value written apart is joined to its envelope, and let go before it is sent.
        std::string text = message.value ? message.joined() : std::move(message.text);
        message.value.reset();
        module->send_to_page(text.c_str());
    });
    app.add_event_sink([link = host->link](const std::string& event, const Json& payload) { link->deliver(event, payload); });
    use_native_dialogs();

    // Lives until the process exits, like the window it describes.
    auto* view = new vt_window_host{};
    view->self = host;
    view->title = options.title.c_str();
    view->width = options.width;
    view->height = options.height;
    view->min_width = options.min_width;
    view->min_height = options.min_height;
    view->scheme = kAppScheme;
    view->start_uri = host->start_uri.c_str();
    view->data_dir = host->data_dir.c_str();
    view->content_security_policy = host->csp.c_str();
    view->start_dark = stored_dark_mode(app) ? 1 : 0;
    view->lookup_asset = lookup_asset;
    view->page_message = page_message;
    view->open_link = open_link;
    view->log = log_line;
    view->setup = run_setup;
    view->page_loaded = page_loaded;
    view->page_committed = page_committed;
    return module->run(view);
}

}  // namespace vt::shell
