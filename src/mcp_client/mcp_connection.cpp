#include "mcp_client/mcp_connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/app.h"
#include "util/detached_task.h"
#include "util/log.h"
#include "util/text_trim.h"
#include "util/utf8.h"
#include "util/log_safe.h"

namespace vt::mcp_client {

namespace asio = boost::asio;

namespace {

auto logger() { return log::get("vaxo_trel_lib::mcp_client"); }

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

McpConnection::McpConnection(asio::any_io_executor executor, std::unique_ptr<ChildProcess> child, McpServerConfig config)
    : executor_(std::move(executor)), child_(std::move(child)), config_(std::move(config)) {}

void McpConnection::release(std::shared_ptr<McpConnection> connection) {
    auto executor = connection->executor_;
    asio::co_spawn(executor, close_and_reap(std::move(connection)), detached_logged("MCP connection close"));
}

asio::awaitable<void> McpConnection::close_and_reap(std::shared_ptr<McpConnection> connection) {
    {
        auto guard = co_await connection->io_lock_.lock();
        connection->child_->close_stdin();
    }
    co_await connection->child_->wait();
}

Result<std::shared_ptr<McpConnection>> McpConnection::start(asio::any_io_executor executor, McpServerConfig config) {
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
    if (!child) return fail("Failed to spawn MCP server '" + config.command + "': " + child.error());
    return std::shared_ptr<McpConnection>(new McpConnection(executor, std::move(child).value(), std::move(config)));
}

void McpConnection::abort_opening(const std::string& reason) {
    {
        std::lock_guard lock(opening_mutex_);
        if (!opening_ || abort_reason_) return;
        abort_reason_ = reason;
    }
    // The pending read then sees the end of the server's output.
    child_->kill();
}

std::optional<std::string> McpConnection::abort_reason() {
    std::lock_guard lock(opening_mutex_);
    opening_ = false;
    return abort_reason_;
}

asio::awaitable<Result<McpConnection::Opened>> McpConnection::initialize(std::chrono::milliseconds limit) {
    auto connection = shared_from_this();
    // A server that never answers would otherwise keep the caller forever.
    auto timer = std::make_shared<asio::steady_timer>(executor_, limit);
    std::weak_ptr<McpConnection> watched = connection;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    timer->async_wait([watched, seconds](boost::system::error_code ec) {
        if (ec) return;
        if (auto c = watched.lock()) {
            c->abort_opening("MCP server '" + c->config().id +
                             "' did not finish its initialize handshake in time (limit: " + std::to_string(seconds) + " seconds)");
        }
    });
    auto opened = co_await handshake();
    timer->cancel();
    if (auto reason = abort_reason()) opened = fail(*reason);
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
    logger()->info("[mcp] initialized server '{}': {}", util::log_safe(config.name),
                   util::log_safe(initialized.value ? compact(*initialized.value) : "(no result)"));

    Json notification = Json::object();
    notification["jsonrpc"] = "2.0";
    notification["method"] = "notifications/initialized";
    if (auto sent = co_await connection->write_line(std::move(notification)); !sent) {
        co_return fail("Failed to send notification: " + sent.error());
    }

    VT_CO_TRY(auto listing, co_await connection->send_request("tools/list", std::nullopt));
    std::vector<McpToolDef> tools;
    const auto& result = listing.value;
    if (result && result->is_object()) {
        auto it = result->find("tools");
        // One unreadable tool definition, a key given twice included, empties
        // the list; the connection still works.
        if (it != result->end() && it->is_array() && !duplicate_in_records(listing.duplicates, kToolListRecords)) {
            if (auto read = tool_defs_from_json(*it)) tools = std::move(read).value();
        }
    }
    connection->tools_ = tools;
    co_return Opened{std::move(connection), std::move(tools)};
}

asio::awaitable<Result<void>> McpConnection::write_line(Json message) { co_return co_await child_->write_line(compact(message)); }

asio::awaitable<Result<RpcResult>> McpConnection::send_request(std::string method, std::optional<Json> params) {
    // Held from the write to the reply, so one server sees one request at a time.
    auto guard = co_await io_lock_.lock();
    JsonRpcRequest request{next_id_.fetch_add(1), std::move(method), std::move(params)};
    if (auto written = co_await write_line(request.to_json()); !written) {
        co_return fail("Failed to write to MCP server: " + written.error());
    }
    co_return co_await read_reply(request.id);
}

asio::awaitable<Result<RpcResult>> McpConnection::read_reply(std::uint64_t id) {
    while (true) {
        auto read = co_await child_->read_line_or_error();
        if (!read) {
            // Its output is closed now (a line past the bound included): nothing
            // more can be read from this server, so it is ended.
            child_->kill();
            co_return fail("Failed to read from MCP server: " + read.error());
        }
        auto& line = *read;
        if (!line) co_return fail("MCP server closed connection");
        if (!utf8::is_valid(*line)) co_return fail("Failed to read from MCP server: line is not valid UTF-8");
        std::string_view text = text::trim(*line);
        if (text.empty()) continue;
        // Log lines, notifications, requests to the client and replies to other ids are dropped.
        auto response = JsonRpcResponse::from_line(text);
        if (!response || !response->id || *response->id != id) continue;
        if (response->error) co_return fail("MCP error: " + response->error->message);
        co_return RpcResult{std::move(response->result), std::move(response->result_duplicates), std::move(response->result_text)};
    }
}

asio::awaitable<void> McpConnection::kill_and_wait() {
    child_->kill();
    co_await child_->wait();
}

}  // namespace vt::mcp_client
