// Resident memory of the MCP client around large answers of a real stdio
// server (tests/fakes/mcp/hostile_mcp_server.py): the peak above idle while
// each hostile answer (tens of MiB in one field) is read and cut, and the
// resident size after each of several connects and disconnects of a server
// that lists many tools.
//   bench_mcp_memory [tools] [rounds] [answer MiB]

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "mcp_client/mcp_client_manager.h"
#include "util/allocator.h"

using namespace vt;
namespace asio = boost::asio;

namespace {

double status_mib(const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, key.size() + 1, key + ":") == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    }
    return 0;
}

// Restarts the high-water mark of resident memory at the current size.
double restart_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_mib("VmRSS");
}

mcp_client::McpServerConfig hostile(std::size_t tools) {
    mcp_client::McpServerConfig config;
    config.id = "hostile";
    config.name = "hostile";
    config.command = "/usr/bin/python3";
    config.args = {std::string(VT_SOURCE_DIR) + "/tests/fakes/mcp/hostile_mcp_server.py", "--tools", std::to_string(tools)};
    return config;
}

template <class T>
asio::awaitable<void> store(asio::awaitable<T> work, std::optional<T>* out) {
    out->emplace(co_await std::move(work));
}

// Runs `work` on `executor` and waits for its value.
template <class T>
T run_on(const asio::any_io_executor& executor, asio::awaitable<T> work) {
    std::optional<T> out;
    asio::co_spawn(executor, store(std::move(work), &out), asio::use_future).get();
    return std::move(*out);
}

}  // namespace

int main(int argc, char** argv) {
    // As the app sets its allocator at start.
    util::tune_allocator();
    const std::size_t tools = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 4;
    const std::size_t answer_mib = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 30;
    asio::thread_pool pool(4);
    auto executor = pool.get_executor();
    mcp_client::McpClientManager manager;
    auto run = [&]<class T>(asio::awaitable<T> work) { return run_on(executor, std::move(work)); };

    std::printf("load average at start: ");
    std::fflush(stdout);
    (void)std::system("cut -d' ' -f1-3 /proc/loadavg");
    const double idle = status_mib("VmRSS");
    std::printf("idle: %.1f MiB resident\n", idle);

    if (!run(manager.connect(hostile(0)))) return 1;
    for (const char* tool : {"long_text", "huge_type", "many_items", "long_escapes", "nested", "meta_first"}) {
        const double before = restart_peak();
        auto result = run(manager.call_tool("hostile", tool, Json{{"bytes", answer_mib << 20}}));
        std::size_t kept = 0;
        if (result) {
            for (const auto& item : result->content) kept += item.type.size() + item.text.size();
        } else {
            kept = result.error().size();
        }
        std::printf("%-13s %zu MiB answer: peak %.1f MiB above idle (%.1f above the call's start), %zu bytes kept, %s\n", tool, answer_mib,
                    status_mib("VmHWM") - idle, status_mib("VmHWM") - before, kept, result ? "result" : "error");
    }
    asio::co_spawn(executor, manager.disconnect("hostile"), asio::use_future).get();

    for (int round = 1; round <= rounds; ++round) {
        restart_peak();
        auto listed = run(manager.connect(hostile(tools)));
        const double peak = status_mib("VmHWM");
        const std::size_t count = listed ? listed->size() : 0;
        asio::co_spawn(executor, manager.disconnect("hostile"), asio::use_future).get();
        std::printf("round %d: %zu tools listed, peak %.1f MiB, %.1f MiB resident after the disconnect\n", round, count, peak,
                    status_mib("VmRSS"));
    }
    pool.join();
    return 0;
}
