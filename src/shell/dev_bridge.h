#pragma once
// The development bridge: a WebSocket on 127.0.0.1 through which development
// tools inspect and drive the running app. It can do anything the page can, so
// it serves processes of the app's own user alone, every connection must present
// the token that the app writes, owner-only, to "dev-bridge.json" in the
// configuration folder, and browsers (which always send an Origin) are refused.
//
//   request   {"id": X, "command": NAME, "args": {...}}
//   response  {"id": X, "success": true, "data": V} | {"id": X, "success": false, "error": TEXT}
//
// Commands: take_screenshot, execute_js, emit_event, execute_command,
// get_backend_state, get_window_info, list_windows, start_ipc_monitor,
// stop_ipc_monitor, get_ipc_events.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "core/app.h"
#include "core/command_registry.h"
#include "util/accept_loop.h"
#include "util/json.h"
#include "util/result.h"

namespace vt::shell {

class DevBridge : public std::enable_shared_from_this<DevBridge> {
public:
    // How long a connection may take to send its request, the token in it: the
    // tools this serves send it at once.
    static constexpr std::chrono::milliseconds kRequestDeadline = util::kFirstRequestDeadline;
    // Connections served at once; the next ones are closed at once.
    static constexpr std::size_t kMaxConnections = 16;

    DevBridge(App& app, const CommandRegistry& registry, std::chrono::milliseconds request_deadline = kRequestDeadline);

    // Listens on the first free port of [first, last]; writes the token file.
    Result<std::uint16_t> start(std::uint16_t first = 9223, std::uint16_t last = 9322);

    std::uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }
    bool token_matches(std::string_view candidate) const;
    std::chrono::milliseconds request_deadline() const { return request_deadline_; }
    // Where refused connections are written down.
    util::ListenerLog& listener_log() const { return *listener_log_; }

    // One request, answered as the response object.
    boost::asio::awaitable<Json> handle(Json request);

    // The monitor of command traffic; argument values that may be secret are masked.
    void record(const std::string& cmd, const Json& args, bool ok, const Json& value);

private:
    boost::asio::awaitable<Result<Json>> run(std::string command, Json args);
    boost::asio::awaitable<Result<Json>> execute_command(Json args);

    App& app_;
    const CommandRegistry& registry_;
    std::chrono::milliseconds request_deadline_;
    std::shared_ptr<util::ListenerLog> listener_log_;
    std::uint16_t port_ = 0;
    std::string token_;
    std::mutex monitor_mutex_;
    bool monitoring_ = false;
    std::deque<Json> traffic_;
};

// A copy of a command's arguments with secret values replaced by "[redacted]".
Json redact_arguments(const std::string& cmd, const Json& args);

}  // namespace vt::shell
