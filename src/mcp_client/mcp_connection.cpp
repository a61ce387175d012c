#include "mcp_client/mcp_connection.h"

// GCC 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "lib/app.h"
#include "util/log.h"
#include "util/text_trim.h"
#include "util/utf8.h"

namespace vt::mcp_client {

namespace asio = boost::asio;

namespace {

auto logger() { return log::get("vaxo_trel_lib::mcp_client"); }

std::string_view trim(std::string_view s) { return text::trim(s); }

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

McpConnection::McpConnection(asio::any_io_executor executor, std::unique_ptr<ChildProcess> child, McpServerConfig config)
    : executor_(std::move(executor)), child_(std::move(child)), config_(std::move(config)) {}

void McpConnection::release(std::shared_ptr<McpConnection> connection) {
    auto executor = connection->executor_;
    asio::co_spawn(executor, close_and_reap(std::move(connection)), asio::detached);
}

asio::awaitable<void> McpConnection::close_and_reap(std::shared_ptr<McpConnection> connection) {
    {
        auto guard = co_await connection->io_lock_.lock();
        connection->child_->close_stdin();
    }
    co_await connection->child_->wait();
}

asio::awaitable<Result<McpConnection::Opened>> McpConnection::open(McpServerConfig config) {
    auto executor = co_await asio::this_coro::executor;
    SpawnOptions options;
    options.executable = config.command;
    options.arguments = config.args;
    if (config.cwd) options.working_directory = *config.cwd;
    for (const auto& [name, value] : config.env) options.environment.emplace_back(name, value);
    options.stdin_mode = Stdio::piped;
    options.stdout_mode = Stdio::piped;
    // Whatever the server writes to its error stream is discarded.
    options.stderr_mode = Stdio::null;
    auto child = ChildProcess::spawn(executor, options);
    if (!child) co_return fail("Failed to spawn MCP server '" + config.command + "': " + child.error());

    std::shared_ptr<McpConnection> connection(new McpConnection(executor, std::move(child).value(), config));
    auto opened = co_await connection->handshake();
    // A server that failed its handshake is let go, not killed.
    if (!opened) release(connection);
    co_return opened;
}

asio::awaitable<Result<McpConnection::Opened>> McpConnection::handshake() {
    auto connection = shared_from_this();
    const McpServerConfig& config = config_;

    Json client_info = Json::object();
    client_info["name"] = kAppIdentifier;
    client_info["version"] = kAppVersion;
    Json params = Json::object();
    params["capabilities"] = Json::object();
    params["clientInfo"] = std::move(client_info);
    params["protocolVersion"] = kMcpProtocolVersion;
    VT_CO_TRY(auto initialized, co_await connection->send_request("initialize", std::move(params)));
    logger()->info("[mcp] initialized server '{}': {}", config.name, initialized ? compact(*initialized) : "(no result)");

    Json notification = Json::object();
    notification["jsonrpc"] = "2.0";
    notification["method"] = "notifications/initialized";
    if (auto sent = co_await connection->write_line(notification); !sent) {
        co_return fail("Failed to send notification: " + sent.error());
    }

    VT_CO_TRY(auto listing, co_await connection->send_request("tools/list", std::nullopt));
    std::vector<McpToolDef> tools;
    if (listing && listing->is_object()) {
        auto it = listing->find("tools");
        if (it != listing->end() && it->is_array()) {
            // One unreadable tool definition empties the list; the connection still works.
            if (auto read = tool_defs_from_json(*it)) tools = std::move(read).value();
        }
    }
    connection->tools_ = tools;
    co_return Opened{std::move(connection), std::move(tools)};
}

asio::awaitable<Result<void>> McpConnection::write_line(const Json& message) {
    co_return co_await child_->write_line(compact(message));
}

asio::awaitable<Result<std::optional<Json>>> McpConnection::send_request(std::string method, std::optional<Json> params) {
    // Held from the write to the reply, so one server sees one request at a time.
    auto guard = co_await io_lock_.lock();
    JsonRpcRequest request{next_id_.fetch_add(1), std::move(method), std::move(params)};
    if (auto written = co_await write_line(request.to_json()); !written) {
        co_return fail("Failed to write to MCP server: " + written.error());
    }
    co_return co_await read_reply(request.id);
}

asio::awaitable<Result<std::optional<Json>>> McpConnection::read_reply(std::uint64_t id) {
    while (true) {
        auto line = co_await child_->read_line();
        if (!line) co_return fail("MCP server closed connection");
        if (!utf8::is_valid(*line)) co_return fail("Failed to read from MCP server: line is not valid UTF-8");
        std::string_view text = trim(*line);
        if (text.empty()) continue;
        // Log lines, notifications, requests to the client and replies to other ids are dropped.
        auto response = JsonRpcResponse::from_line(text);
        if (!response || !response->id || *response->id != id) continue;
        if (response->error) co_return fail("MCP error: " + response->error->message);
        co_return std::move(response->result);
    }
}

asio::awaitable<void> McpConnection::kill_and_wait() {
    child_->kill();
    co_await child_->wait();
}

}  // namespace vt::mcp_client
