#include "mcp_server/mcp_server.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "mcp_server/json_rpc.h"
#include "mcp_server/tools.h"
#include "util/accept_loop.h"
#include "util/detached_task.h"
#include "util/log.h"
#include "util/peer_owner.h"
#include "util/text_trim.h"
#include "util/log_safe.h"
#include "util/utf8.h"

namespace vt::mcp_server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("vaxo_trel_lib::mcp_server"); }

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

Json initialize_result() {
    SortedJson result = {{"capabilities", {{"tools", SortedJson::object()}}},
                         {"protocolVersion", "2024-11-05"},
                         {"serverInfo", {{"name", "VaxoTrel"}, {"version", kAppVersion}}}};
    return sorted(result);
}

Json method_not_found(const std::string& method) {
    return sorted(SortedJson{{"code", -32601}, {"message", "Method not found: " + method}});
}

asio::awaitable<void> serve_connection(std::reference_wrapper<App> app, tcp::socket socket, util::ConnectionSlot slot) {
    // `slot` is held for the connection's life: its end frees the place.
    slot.until_begun([&socket] {
        boost::system::error_code ignored;
        socket.close(ignored);
    });
    std::string buffer;
    bool first_line = true;
    for (;;) {
        auto [ec, length] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, kMaxLineBytes + 1), '\n', kAwait);
        if (!ec || ec == asio::error::eof) slot.begin();
        std::string line;
        bool last = false;
        if (ec == asio::error::operation_aborted) {
            // Closed by the listener, which has said why.
            co_return;
        } else if (ec == asio::error::eof) {
            // A last line without a line feed is still served.
            if (buffer.empty()) break;
            line = std::move(buffer);
            buffer.clear();
            last = true;
        } else if (ec == asio::error::not_found) {
            logger()->error("[mcp-server] read error: request line longer than {} bytes", kMaxLineBytes);
            break;
        } else if (ec) {
            logger()->error("[mcp-server] read error: {}", ec.message());
            break;
        } else {
            line = buffer.substr(0, length);
            buffer.erase(0, length);
        }
        if (!utf8::is_valid(line)) {
            logger()->error("[mcp-server] read error: stream did not contain valid UTF-8");
            break;
        }
        std::string_view trimmed = text::trim(line);
        if (trimmed.empty()) {
            if (last) break;
            continue;
        }
        // Each line is read once, here.
        auto parsed = parse_json_text(trimmed);
        if (first_line) {
            first_line = false;
            // A browser reaching the loopback port sends an HTTP request line first; a
            // client of this server always starts with a JSON-RPC object.
            if (!parsed || !parsed->value.is_object()) {
                logger()->warn("[mcp-server] closing a connection that does not open with a JSON-RPC message");
                break;
            }
        }
        std::optional<JsonRpcRequest> request;
        if (parsed) request = read_request(std::move(*parsed));
        auto reply = co_await handle_request(app, std::move(request));
        if (reply) {
            auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(*reply), kAwait);
            (void)written;
            if (write_ec) break;
        }
        if (last) break;
    }
    logger()->info("[mcp-server] client disconnected");
}

}  // namespace

std::uint16_t configured_port() {
    if (const char* value = std::getenv("VT_MCP_SERVER_PORT"); value && *value) {
        char* end = nullptr;
        long port = std::strtol(value, &end, 10);
        if (*end == '\0' && port >= 0 && port <= 65535) return static_cast<std::uint16_t>(port);
    }
    return kDefaultPort;
}

asio::awaitable<std::optional<std::string>> handle_line(std::reference_wrapper<App> app, std::string line) {
    // A named local: GCC 12 (docs/ARCHITECTURE.md).
    auto request = read_request(line);
    co_return co_await handle_request(app, std::move(request));
}

asio::awaitable<std::optional<std::string>> handle_request(std::reference_wrapper<App> app, std::optional<JsonRpcRequest> request) {
    if (!request) co_return std::nullopt;
    if (request->method.rfind("notifications/", 0) == 0) co_return std::nullopt;
    if (request->method == "initialize") {
        Json result = initialize_result();
        co_return write_response(request->id, &result, nullptr);
    }
    if (request->method == "tools/list") {
        Json result = get_tools();
        co_return write_response(request->id, &result, nullptr);
    }
    if (request->method == "tools/call") {
        std::string name;
        Json arguments = Json::object();
        std::vector<DuplicateKey> duplicates;
        if (request->params.is_object()) {
            if (auto it = request->params.find("name"); it != request->params.end() && it->is_string()) {
                name = it->get<std::string>();
            }
            if (auto it = request->params.find("arguments"); it != request->params.end()) {
                arguments = std::move(*it);
                duplicates = duplicates_below(request->duplicates, {std::string("arguments")});
            }
        }
        Json result;
        try {
            result = co_await handle_tool_call(app, std::move(name), std::move(arguments), std::move(duplicates));
        } catch (const std::exception& e) {
            // A tool never fails at the protocol level, not even on a fault of its own.
            logger()->error("[mcp-server] tool call failed unexpectedly: {}", util::log_safe(e.what()));
            result = err_text(std::string("Internal error: ") + e.what());
        }
        co_return write_response(request->id, &result, nullptr);
    }
    Json error = method_not_found(request->method);
    co_return write_response(request->id, nullptr, &error);
}

Result<tcp::acceptor> bind_mcp_server(asio::any_io_executor executor, std::uint16_t port) {
    return util::listen_on(executor, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), true, 128);
}

asio::awaitable<void> serve_mcp_server(std::reference_wrapper<App> app, tcp::acceptor acceptor,
                                       std::chrono::milliseconds first_line_deadline) {
    auto executor = co_await asio::this_coro::executor;
    // Named locals moved in: GCC 12 (docs/ARCHITECTURE.md).
    std::function<void(tcp::socket, util::ConnectionSlot)> serve = [app](tcp::socket socket, util::ConnectionSlot slot) {
        boost::system::error_code peer_ec;
        auto peer = socket.remote_endpoint(peer_ec);
        logger()->info("[mcp-server] connection from {}:{}", peer.address().to_string(), peer.port());
        auto strand = socket.get_executor();
        asio::co_spawn(strand, serve_connection(app, std::move(socket), std::move(slot)), detached_logged("bot tool server connection"));
    };
    auto log = util::ListenerLog::make(executor, logger(), "[mcp-server]");
    co_await util::accept_connections(acceptor, std::move(serve), std::move(log), kMaxConnections, first_line_deadline);
}

asio::awaitable<void> start_mcp_server(std::reference_wrapper<App> app, std::uint16_t port) {
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = bind_mcp_server(executor, port);
    if (!acceptor) {
        logger()->error("[mcp-server] failed to bind port {}: {}{}", port, util::log_safe(acceptor.error()),
                        util::log_safe(util::port_holder_note(port)));
        co_return;
    }
    logger()->info("[mcp-server] listening on 127.0.0.1:{}", acceptor->local_endpoint().port());
    co_await serve_mcp_server(app, std::move(*acceptor));
}

}  // namespace vt::mcp_server
