#pragma once
// Registration of the shell's plugin operations ("plugin:KIND|OPERATION"), in
// plugin order: SQL, HTTP, shell/opener, file system, dialog, development
// bridge, process, updater; then the app and credential operations.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/app_events.h"
#include "util/result.h"

namespace vt {
class App;
class CommandRegistry;
}  // namespace vt

namespace vt::shell {

class PickedPaths;

void register_plugins(App& app, CommandRegistry& registry);

// Each plugin's own registration.
void register_sql_plugin(App& app, CommandRegistry& registry);
// Requests the page leaves untouched this long (no call waiting on them) are
// let go. A page has at most `open_limit` requests open at once; the rest wait
// for room. Answers how many requests the plugin holds (tests look).
inline constexpr std::chrono::milliseconds kHttpIdleLimit{60'000};
inline constexpr std::size_t kHttpOpenRequestsPerPage = 32;
std::function<std::size_t()> register_http_plugin(App& app, CommandRegistry& registry,
                                                  std::chrono::milliseconds idle_limit = kHttpIdleLimit,
                                                  std::size_t open_limit = kHttpOpenRequestsPerPage);
void register_opener_plugin(App& app, CommandRegistry& registry);
void register_fs_plugin(CommandRegistry& registry, std::shared_ptr<PickedPaths> picked);
void register_dialog_plugin(CommandRegistry& registry, std::shared_ptr<PickedPaths> picked);
void register_mcp_bridge_plugin(App& app, const CommandRegistry& registry);
void register_process_plugin(CommandRegistry& registry);
void register_app_plugin(CommandRegistry& registry);
void register_credentials_plugin(App& app, CommandRegistry& registry);
// `claim_page`: the calling page becomes the one in use; every page hears of it.
inline constexpr const char* kPageClaimedEvent = events::kPageClaimed;
void register_page_claim(CommandRegistry& registry);

// Starts the development bridge registered above; called once the setup step has returned.
void start_dev_bridge();

// The window calls this when it opens: dialogs then use the window's file
// choosers instead of asking the page.
void use_native_dialogs();
// Whether the window runs (false in headless mode).
bool native_window_running();

// Opens an http or https link in the user's browser; anything else is refused.
Result<void> check_web_link(const std::string& url);
Result<void> open_web_link(boost::asio::any_io_executor executor, const std::string& url);

}  // namespace vt::shell
