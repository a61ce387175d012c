// Opener plugin: web links open in the user's browser. Only http and https
// addresses are accepted, handed to xdg-open as one argument (no shell), started
// like every other program of the app: with no descriptor of the app beyond the
// standard three.

#include <curl/curl.h>

#include <memory>

#include <boost/asio/co_spawn.hpp>

#include "core/command_registry.h"
#include "shell/plugins/plugins.h"
#include "shell/window.h"
#include "util/child_process.h"
#include "util/curl_library.h"
#include "util/detached_task.h"
#include "util/log.h"
#include "util/log_safe.h"
#include "util/text_trim.h"

namespace vt::shell {
namespace {

auto logger() { return log::get("vaxo_trel_lib::shell::opener"); }

}  // namespace

Result<void> check_web_link(const std::string& url) {
    VT_TRY_VOID(http::require_curl());
    CURLU* handle = curl_url();
    std::string scheme, host;
    if (handle && curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* part = nullptr;
        if (curl_url_get(handle, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) scheme = part;
        curl_free(part);
        part = nullptr;
        if (curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) host = part;
        curl_free(part);
    }
    curl_url_cleanup(handle);
    scheme = text::ascii_lower(scheme);
    if ((scheme != "http" && scheme != "https") || host.empty() || url.find_first_of("\r\n") != std::string::npos) {
        return fail("Not allowed to open url " + url);
    }
    return {};
}

namespace {

// Reaps the launcher whenever it ends; it usually hands over to the browser at once.
boost::asio::awaitable<void> wait_for_launcher(std::unique_ptr<ChildProcess> launcher) {
    auto status = co_await launcher->wait();
    if (!status.success()) logger()->warn("[opener] xdg-open did not open the link");
}

}  // namespace

Result<void> open_web_link(boost::asio::any_io_executor executor, const std::string& url) {
    VT_TRY_VOID(check_web_link(url));
    SpawnOptions options;
    options.executable = "xdg-open";
    options.arguments = {url};
    // The browser it starts (or becomes) stays open after the app.
    options.outlives_app = true;
    options.stdin_mode = Stdio::null;
    options.stdout_mode = Stdio::inherit;
    options.stderr_mode = Stdio::inherit;
    auto launcher = ChildProcess::spawn(executor, options);
    if (!launcher) return fail("Failed to open url: " + options.executable + ": " + launcher.error());
    boost::asio::co_spawn(executor, wait_for_launcher(std::move(*launcher)), detached_logged("link opener"));
    return {};
}

namespace {

boost::asio::awaitable<Result<Json>> open_url(CommandContext ctx) {
    auto url = ctx.args.text("url");
    if (!url) co_return std::move(url).take_error();
    auto opened = open_web_link(ctx.app.executor(), *url);
    if (!opened) co_return std::move(opened).take_error();
    co_return Json(nullptr);
}

}  // namespace

void register_opener_plugin(App& app, CommandRegistry& registry) {
    registry.add_async("plugin:opener|open_url", open_url);
    // Links the page follows in the window open the same way.
    set_external_link_opener([&app](const std::string& url) {
        auto opened = open_web_link(app.executor(), url);
        if (!opened) logger()->warn("[opener] {}", util::log_safe(opened.error()));
    });
}

}  // namespace vt::shell
