#include "shell/dev_bridge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "shell/app_config.h"
#include "shell/headless_server.h"
#include "shell/ipc_message.h"
#include "shell/plugins/plugins.h"
#include "shell/window.h"
#include "util/accept_loop.h"
#include "util/app_exit.h"
#include "util/detached_task.h"
#include "util/atomic_file.h"
#include "util/text_trim.h"
#include "util/app_folders.h"
#include "util/json_strict.h"
#include "util/log.h"
#include "util/url.h"

namespace vt::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

auto logger() { return log::get("vaxo_trel_lib::shell::dev_bridge"); }

// Once the deque holds more than this, record drops the oldest entry.
constexpr std::size_t kMaxTraffic = 1000;

// A case-insensitive substring test: "X-Api_Key" lowers to "x-api_key" and matches, and so does
// any key that merely contains "value", such as "defaultValue".
bool secret_key(const std::string& key) {
    std::string k = text::ascii_lower(key);
    for (const char* word : {"token", "secret", "password", "apikey", "api_key", "authorization", "cookie", "value"}) {
        if (k.find(word) != std::string::npos) return true;
    }
    return false;
}

// Masks the copy in place: rebuilding it key by key would search the ordered
// object once per key.
void redact(Json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            // Null values are left as they are. A matched key's value, even an object or array, is
            // replaced whole; any other value is walked into.
            if (secret_key(it.key()) && !it.value().is_null()) it.value() = "[redacted]";
            else redact(it.value());
        }
    } else if (value.is_array()) {
        for (auto& item : value) redact(item);
    }
}

// One of the window module's operations; answered on the window's thread.
asio::awaitable<Result<Json>> on_window(asio::any_io_executor executor, std::string command, Json args) {
    const vt_window_module* module = window_module();
    // With no native window or no window module there is nothing to ask, so the call fails at
    // once.
    if (!native_window_running() || !module) co_return fail("No window is shown in headless mode");
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, bool, Json)>;
    // The heap-held shared_ptr is the callback's context: the callback takes it back into a
    // unique_ptr and frees it after sending, while the local copy keeps the channel alive for the
    // receive below.
    auto* waiting = new std::shared_ptr<Channel>(std::make_shared<Channel>(executor, 1));
    auto channel = *waiting;
    module->window_call(
        command.c_str(), args.dump(-1, ' ', false, Json::error_handler_t::replace).c_str(),
        [](void* context, int ok, const char* json) {
            std::unique_ptr<std::shared_ptr<Channel>> channel(static_cast<std::shared_ptr<Channel>*>(context));
            // A null answer reads as "null", and text that is not valid JSON becomes a null value
            // rather than a failure.
            auto value = read_json(json ? json : "null");
            (*channel)->try_send(boost::system::error_code{}, ok != 0, value ? std::move(*value) : Json(nullptr));
        },
        waiting);
    boost::system::error_code ec;
    // Suspends until the window's callback sends. The capacity of 1 lets its try_send deliver the
    // single answer without waiting for this receive.
    std::tuple<bool, Json> answer = co_await channel->async_receive(asio::redirect_error(use_awaitable, ec));
    if (ec) co_return fail(ec.message());
    Json& value = std::get<1>(answer);
    // A failure's message is the value itself when it is a string, else its JSON text.
    if (!std::get<0>(answer)) co_return fail(value.is_string() ? value.get<std::string>() : value.dump());
    co_return value;
}

class BridgeSession {
public:
    // Runs on the connection's strand, the executor of its socket: the handler of
    // the stream's deadline, which closes the socket, runs there too.
    static asio::awaitable<void> serve(std::shared_ptr<DevBridge> bridge, tcp::socket socket, util::ConnectionSlot slot) {
        beast::tcp_stream stream(std::move(socket));
        // Gives the slot a way to close this stream up to slot.begin(), which is called once the
        // first request has been read.
        slot.until_begun([&stream] { stream.close(); });
        try {
            beast::flat_buffer buffer;
            // The whole HTTP upgrade request must arrive within the bridge's request deadline.
            stream.expires_after(bridge->request_deadline());
            http::request<http::string_body> request;
            co_await http::async_read(stream, buffer, request, use_awaitable);
            slot.begin();
            // The token comes from "?token=" first. The Authorization header is used only when the
            // query gives none: "Bearer abc" yields "abc", since substr(7) skips "Bearer ".
            std::string token = query_param(request.target(), "token");
            auto auth = request[http::field::authorization];
            if (token.empty() && auth.starts_with("Bearer ")) token = std::string(auth.substr(7));
            // Browsers always send an Origin; the tools this serves do not.
            bool browser = !request[http::field::origin].empty();
            // Any one of the three conditions refuses the connection. The logged reason is chosen
            // in this order: browser origin first, then a non-upgrade request, then the token.
            if (!websocket::is_upgrade(request) || browser || !bridge->token_matches(token)) {
                bridge->listener_log().refused(std::string("a connection (") +
                                               (browser                           ? "browser origin"
                                                : !websocket::is_upgrade(request) ? "not a websocket"
                                                                                  : "missing or wrong token") +
                                               ")");
                http::response<http::string_body> refusal{http::status::forbidden, request.version()};
                refusal.set(http::field::content_type, "text/plain");
                refusal.body() = "Forbidden";
                refusal.prepare_payload();
                // After the refusal is written the coroutine returns, and the connection ends
                // without a WebSocket.
                co_await http::async_write(stream, refusal, use_awaitable);
                co_return;
            }
            websocket::stream<beast::tcp_stream> ws(std::move(stream));
            // The HTTP-stage deadline is cleared, and the suggested WebSocket server timeouts take
            // over idle handling.
            beast::get_lowest_layer(ws).expires_never();
            ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
            // 16u << 20 is 16 MiB, the largest message accepted.
            ws.read_message_max(16u << 20);
            // One frame in one write per answer, as for the page.
            ws.auto_fragment(false);
            // Accept the websocket handshake.
            co_await ws.async_accept(request, use_awaitable);
            // The loop ends only by exception: a failed or closed read or write throws to the
            // catch below.
            for (;;) {
                beast::flat_buffer message;
                co_await ws.async_read(message, use_awaitable);
                // A request that cannot be read is handled as one without a command. The
                // request is a named local: GCC 12 (docs/ARCHITECTURE.md).
                auto parsed = read_json(beast::buffers_to_string(message.data()));
                // A message that does not parse becomes null; handle answers that with "A request
                // needs a command" and a null id.
                Json request = parsed ? std::move(*parsed) : Json(nullptr);
                Json answer = co_await bridge->handle(std::move(request));
                ws.text(true);
                // The replace handler substitutes invalid UTF-8 in strings instead of throwing
                // while dumping.
                co_await ws.async_write(asio::buffer(answer.dump(-1, ' ', false, Json::error_handler_t::replace)), use_awaitable);
            }
        } catch (const boost::system::system_error& e) {
            // A connection closed by the listener has been logged there.
            if (e.code() != websocket::error::closed && e.code() != asio::error::operation_aborted) {
                // Other errors are logged only at debug level, since a tool that disconnects is
                // routine.
                logger()->debug("[dev-bridge] connection ended: {}", e.what());
            }
        }
    }
};

asio::awaitable<void> accept_loop(std::shared_ptr<DevBridge> bridge, std::shared_ptr<tcp::acceptor> acceptor,
                                  std::shared_ptr<util::ListenerLog> log) {
    // Named locals moved in: GCC 12 (docs/ARCHITECTURE.md).
    std::function<void(tcp::socket, util::ConnectionSlot)> serve = [bridge](tcp::socket socket, util::ConnectionSlot slot) {
        // Each session is spawned on its own socket's executor, which serve treats as the
        // connection's strand.
        auto strand = socket.get_executor();
        asio::co_spawn(strand, BridgeSession::serve(bridge, std::move(socket), std::move(slot)), detached_logged("dev bridge session"));
    };
    co_await util::accept_connections(*acceptor, std::move(serve), std::move(log), DevBridge::kMaxConnections, bridge->request_deadline());
}

}  // namespace

Json redact_arguments(const std::string& cmd, const Json& args) {
    Json out = args;
    redact(out);
    // Request headers and bodies may carry keys and private text.
    if (cmd.rfind("plugin:http|", 0) == 0 && out.is_object()) {
        if (out.contains("headers") && out["headers"].is_array()) {
            for (auto& pair : out["headers"]) {
                // Only two-element [name, value] pairs are touched, and only the value is masked;
                // header names stay visible.
                if (pair.is_array() && pair.size() == 2) pair[1] = "[redacted]";
            }
        }
        // A body that is present and not null is masked whatever it holds, an empty string
        // included.
        if (out.contains("body") && !out["body"].is_null()) out["body"] = "[redacted]";
    }
    return out;
}

DevBridge::DevBridge(App& app, const CommandRegistry& registry, std::chrono::milliseconds request_deadline)
    : app_(app), registry_(registry), request_deadline_(request_deadline), token_(random_token()) {}

bool DevBridge::token_matches(std::string_view candidate) const { return same_token(candidate, token_); }

Result<std::uint16_t> DevBridge::start(std::uint16_t first, std::uint16_t last) {
    std::shared_ptr<tcp::acceptor> acceptor;
    // The counter is 32-bit, so a range ending at 65535 stops; a 16-bit counter would wrap to 0
    // and never exceed last.
    for (std::uint32_t port = first; port <= last && !acceptor; ++port) {
        tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port));
        auto candidate = util::listen_on(app_.executor(), endpoint, false, asio::socket_base::max_listen_connections);
        if (candidate) {
            acceptor = std::make_shared<tcp::acceptor>(std::move(*candidate));
            port_ = static_cast<std::uint16_t>(port);
        }
    }
    if (!acceptor) {
        // On failure port_ falls back to the first port of the range.
        port_ = first;
        return fail("No free port for the development bridge from " + std::to_string(first) + " to " + std::to_string(last));
    }
    // Tools find the port and the token here; only the user can read it.
    auto dir = app_.app_config_dir();
    if (!dir) return fail(dir.error());
    (void)util::make_owner_only_folder(*dir, util::Existing::Kept);
    std::string path = (*dir / kDevBridgeFile).string();
    Json info;
    info["port"] = port_;
    info["token"] = token_;
    const std::string written = info.dump();
    // The file is written with mode 0600, so only the owner can read the token.
    if (auto error = util::replace_file(path, written, 0600)) {
        return fail("Failed to write " + path + ": " + error.message());
    }
    // Once the app ends the file goes with it, so it never names a closed port.
    add_exit_step([path, written] {
        std::ifstream in(path, std::ios::binary);
        std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The file is removed only if it still holds exactly what this process wrote, so one
        // rewritten since with another port and token survives.
        if (now == written) ::unlink(path.c_str());
    });

    // The observer holds only a weak pointer, so it never keeps the bridge alive; once the bridge
    // is gone, observed calls are ignored.
    std::weak_ptr<DevBridge> weak = weak_from_this();
    set_ipc_observer([weak](const std::string& cmd, const Json& args, bool ok, const Json& value) {
        if (auto bridge = weak.lock()) bridge->record(cmd, args, ok, value);
    });
    listener_log_ = util::ListenerLog::make(app_.executor(), logger(), "[dev-bridge]");
    // shared_from_this and weak_from_this require that the bridge already be owned by a
    // std::shared_ptr before start is called.
    asio::co_spawn(app_.executor(), accept_loop(shared_from_this(), acceptor, listener_log_), detached_logged("dev bridge listener"));
    logger()->info("[dev-bridge] listening on 127.0.0.1:{}", port_);
    return port_;
}

void DevBridge::record(const std::string& cmd, const Json& args, bool ok, const Json& value) {
    std::lock_guard lock(monitor_mutex_);
    // Nothing is recorded while monitoring is off, so calls made before start_ipc_monitor never
    // appear.
    if (!monitoring_) return;
    Json entry;
    entry["command"] = cmd;
    entry["args"] = redact_arguments(cmd, args);
    entry["success"] = ok;
    // Answers are not kept (a credential read answers with the secret); failures are plain sentences.
    if (!ok) entry["error"] = value;
    entry["time"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    traffic_.push_back(std::move(entry));
    if (traffic_.size() > kMaxTraffic) traffic_.pop_front();
}

asio::awaitable<Json> DevBridge::handle(Json request) {
    Json response;
    // The id is echoed back whatever its type; for a non-object request or a missing id it is
    // null.
    response["id"] = request.is_object() && request.contains("id") ? std::move(request["id"]) : Json(nullptr);
    if (!request.is_object() || !request.contains("command") || !request["command"].is_string()) {
        response["success"] = false;
        response["error"] = "A request needs a command";
        co_return response;
    }
    // args that are absent or not an object, such as an array, are replaced with an empty object.
    Json args = request.contains("args") && request["args"].is_object() ? std::move(request["args"]) : Json::object();
    auto result = co_await run(request["command"].get<std::string>(), std::move(args));
    response["success"] = result.ok();
    if (result) response["data"] = std::move(*result);
    else response["error"] = result.error();
    co_return response;
}

asio::awaitable<Result<Json>> DevBridge::execute_command(Json args) {
    if (!args.contains("command") || !args["command"].is_string()) co_return fail("execute_command needs a command");
    // Unlike handle, the inner args may be of any type except null.
    Json command_args = args.contains("args") && !args["args"].is_null() ? args["args"] : Json::object();
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, bool, Json)>;
    auto channel = std::make_shared<Channel>(app_.executor(), 1);
    std::string name = args["command"].get<std::string>();
    registry_.handle(app_, name, command_args,
                     [channel](bool ok, Json value) { channel->try_send(boost::system::error_code{}, ok, std::move(value)); });
    boost::system::error_code ec;
    auto [ok, value] = co_await channel->async_receive(asio::redirect_error(use_awaitable, ec));
    // Recorded before the error checks, so failed calls also appear in the traffic.
    record(name, command_args, ok, value);
    if (ec) co_return fail(ec.message());
    if (!ok) co_return fail(value.is_string() ? value.get<std::string>() : value.dump());
    co_return value;
}

asio::awaitable<Result<Json>> DevBridge::run(std::string command, Json args) {
    auto executor = app_.executor();
    if (command == "execute_command") co_return co_await execute_command(std::move(args));
    if (command == "emit_event") {
        if (!args.contains("event") || !args["event"].is_string()) co_return fail("emit_event needs an event name");
        app_.emit(args["event"].get<std::string>(), args.contains("payload") ? args["payload"] : Json(nullptr));
        co_return Json(nullptr);
    }
    if (command == "get_backend_state") {
        Json state;
        state["app"] = {{"name", app_config().product_name}, {"version", app_config().version}, {"identifier", app_config().identifier}};
        state["mode"] = native_window_running() ? "window" : "headless";
        state["pid"] = static_cast<std::int64_t>(::getpid());
        state["bridgePort"] = port_;
        {
            std::lock_guard lock(monitor_mutex_);
            state["monitoring"] = monitoring_;
        }
        co_return state;
    }
    // At most one window is reported, named "main".
    if (command == "list_windows") co_return Json(native_window_running() ? Json::array({"main"}) : Json::array());
    if (command == "get_window_info" || command == "take_screenshot") co_return co_await on_window(executor, command, std::move(args));
    if (command == "execute_js") {
        if (!args.contains("script") || !args["script"].is_string()) co_return fail("execute_js needs a script");
        co_return co_await on_window(executor, command, std::move(args));
    }
    if (command == "start_ipc_monitor" || command == "stop_ipc_monitor") {
        std::lock_guard lock(monitor_mutex_);
        // Starting clears the earlier traffic; stopping keeps it, so get_ipc_events can still
        // return it.
        monitoring_ = command == "start_ipc_monitor";
        if (monitoring_) traffic_.clear();
        co_return Json(nullptr);
    }
    if (command == "get_ipc_events") {
        std::lock_guard lock(monitor_mutex_);
        // Returns a copy taken under the lock, so later records do not change the answer.
        co_return Json(traffic_);
    }
    co_return fail("Unknown command: " + command);
}

}  // namespace vt::shell
