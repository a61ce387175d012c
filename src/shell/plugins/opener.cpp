// Opener plugin: web links open in the user's browser. Only http and https
// addresses are accepted, handed to xdg-open as one argument (no shell).

#include <curl/curl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/command_registry.h"
#include "shell/plugins/plugins.h"
#include "shell/window.h"
#include "util/curl_library.h"
#include "util/log.h"

extern char** environ;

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
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((scheme != "http" && scheme != "https") || host.empty() || url.find_first_of("\r\n") != std::string::npos) {
        return fail("Not allowed to open url " + url);
    }
    return {};
}

Result<void> open_web_link(const std::string& url) {
    VT_TRY_VOID(check_web_link(url));
    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling (the app ignores SIGPIPE).
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail("Failed to open url: " + program + ": " + std::strerror(rc));
    // Reap the launcher whenever it ends; it usually hands over to the browser at once.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) logger()->warn("[opener] xdg-open did not open the link");
    }).detach();
    return {};
}

namespace {

boost::asio::awaitable<Result<Json>> open_url(CommandContext ctx) {
    auto url = ctx.args.text("url");
    if (!url) co_return std::move(url).take_error();
    auto opened = open_web_link(*url);
    if (!opened) co_return std::move(opened).take_error();
    co_return Json(nullptr);
}

}  // namespace

void register_opener_plugin(CommandRegistry& registry) {
    registry.add_async("plugin:opener|open_url", open_url);
    // Links the page follows in the window open the same way.
    set_external_link_opener([](const std::string& url) {
        auto opened = open_web_link(url);
        if (!opened) logger()->warn("[opener] {}", opened.error());
    });
}

}  // namespace vt::shell
