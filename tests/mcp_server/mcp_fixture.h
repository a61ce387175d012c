#pragma once
// A backend with the bot registry, sender groups and the database, the bot tool server
// listening on a free loopback port, and a line-oriented client for it.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "bot_manager/bot_manager.h"
#include "core/command_registry.h"
#include "fakes/event_log.h"
#include "mcp_server/mcp_server.h"
#include "policies/sender/sender_policy.h"
#include "shell/plugins/plugins.h"
#include "support/test_env.h"
#include "util/child_process.h"
#include "util/detached_task.h"

namespace vt::test {

// One client connection speaking lines; reads block until a line or the close.
class LineClient {
public:
    explicit LineClient(int port) : socket_(io_) {
        socket_.connect({boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)});
    }
    void send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
    // The next line without its line feed, or nothing when the server closed.
    std::optional<std::string> read_line() {
        boost::system::error_code ec;
        std::size_t n = boost::asio::read_until(socket_, boost::asio::dynamic_buffer(buffer_), '\n', ec);
        if (ec) return std::nullopt;
        std::string line = buffer_.substr(0, n - 1);
        buffer_.erase(0, n);
        return line;
    }
    // Sends a request line and reads the reply as JSON.
    Json request(const Json& message) {
        send(message.dump() + "\n");
        auto line = read_line();
        return line ? Json::parse(*line) : Json();
    }
    void shutdown_send() { socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send); }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    std::string buffer_;
};

// Runs sdk_protocol.mjs in `mode` and returns what it printed, read as JSON.
inline Json run_sdk_protocol(App& app, int port, const std::string& mode, const std::string& token = "") {
    auto run = [](boost::asio::any_io_executor executor, std::vector<std::string> arguments) -> boost::asio::awaitable<std::string> {
        SpawnOptions options;
        options.executable = "node";
        options.arguments = std::move(arguments);
        options.stdin_mode = Stdio::null;
        options.stderr_mode = Stdio::inherit;
        auto child = ChildProcess::spawn(executor, options);
        if (!child) co_return std::string();
        std::string out = co_await (*child)->read_all();
        co_await (*child)->wait();
        co_return out;
    };
    std::vector<std::string> arguments{std::string(VT_TEST_SOURCE_DIR) + "/mcp_server/sdk_protocol.mjs", std::to_string(port),
                                       std::string(VT_SOURCE_DIR) + "/ui", mode, token};
    std::string out = boost::asio::co_spawn(app.executor(), run(app.executor(), std::move(arguments)), boost::asio::use_future).get();
    return Json::parse(out, nullptr, false);
}

class McpServerFixture {
public:
    explicit McpServerFixture(std::chrono::milliseconds first_line_deadline = mcp_server::kFirstLineDeadline) {
        app.manage(bots);
        app.manage(senders);
        // The app's database, as the app has it: what the tool server changes is saved there.
        shell::register_sql_plugin(app, registry);
        // A page answers bot prompts: a prompt is handed to it.
        bots->claim_prompt_processing(kPage);
        app.start_runtime(3);
        auto acceptor = mcp_server::bind_mcp_server(app.executor(), 0);
        if (!acceptor) throw std::runtime_error(acceptor.error());
        port = acceptor->local_endpoint().port();
        boost::asio::co_spawn(app.executor(), mcp_server::serve_mcp_server(app, std::move(*acceptor), first_line_deadline),
                              detached_logged("bot tool server"));
    }

    // Runs one request line through the server's handler.
    std::optional<std::string> handle(const std::string& line) {
        return boost::asio::co_spawn(app.executor(), mcp_server::handle_line(app, line), boost::asio::use_future).get();
    }
    // The result of one tool call.
    Json call_tool(const std::string& name, Json arguments) {
        Json request = {
            {"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", std::move(arguments)}}}};
        auto reply = handle(request.dump());
        return reply ? Json::parse(*reply)["result"] : Json();
    }
    static std::string text_of(const Json& result) { return result["content"][0]["text"]; }
    static bool is_error(const Json& result) { return result.value("isError", false); }

    static constexpr std::uint64_t kPage = 1;

    TempHome home;
    App app;
    CommandRegistry registry;
    EventLog events{app};
    std::shared_ptr<bot_manager::BotManager> bots = std::make_shared<bot_manager::BotManager>(app);
    std::shared_ptr<policies::sender::SenderPolicyState> senders = std::make_shared<policies::sender::SenderPolicyState>();
    int port = 0;
};

}  // namespace vt::test
