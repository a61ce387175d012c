#pragma once
// Bot containers through the Docker or Podman command line: engine discovery,
// start and stop, commands and file access inside a bot's container, and the
// one-time removal of containers an earlier run left behind, and the
// short-lived curl helper through which a bot's container reaches the web.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "bot_commands/bot_containers.h"
#include "container_runtime/engine.h"
#include "container_runtime/masks.h"
#include "container_runtime/network_helper.h"
#include "util/tool_result.h"
#include "core/app.h"
#include "policies/mount/mount_policy.h"
#include "util/async_mutex.h"
#include "util/json.h"
#include "util/result.h"

namespace vt {
class CommandRegistry;
}

namespace vt::container_runtime {

inline constexpr const char* kDefaultImage = "debian:bookworm-slim";
inline constexpr const char* kStartupEvent = "trel:bot-startup";
inline constexpr std::uint64_t kDefaultExecTimeoutMs = 30000;
inline constexpr std::uint64_t kReadTimeoutMs = 10000;
inline constexpr std::size_t kOutputCap = 100000;
// What is kept of each output stream of an exec: a byte decodes the same
// whatever follows the next three, so this much gives the answer the whole
// output would give (assemble_exec_output).
inline constexpr std::size_t kOutputKept = kOutputCap + 4;

struct ContainerInfo {
    std::string container_name;
    std::string runtime_bin;
    std::string workspace_host;
    std::string workspace_container;
    std::vector<ContainerMount> mounts;
    std::string image;

    Json to_json() const;
};

struct BotStartupEvent {
    std::string bot_id;
    std::string stage;
    std::optional<double> progress;
    std::string message;
    std::string status;

    Json to_json() const;
};

// Standard output, then "[stderr]" and standard error, cut at 100000 bytes.
std::string assemble_exec_output(std::string_view out, std::string_view err);

// The shell script that prints a file numbered; the path arrives as "$1".
std::string read_file_script(std::optional<std::uint64_t> start_line, std::optional<std::uint64_t> end_line);

class ContainerRuntime : public bot_commands::BotContainers {
public:
    // `app` receives the start-up events (none when null). `candidates` are the
    // engine executables to probe; the fixed list unless a test supplies its own.
    explicit ContainerRuntime(App* app, std::vector<std::string> candidates = runtime_candidates());

    boost::asio::awaitable<std::optional<std::string>> resolve_runtime_bin();
    boost::asio::awaitable<Result<void>> cleanup_stale_containers();

    // Until `open_start_gate`, starts wait: the clean-up removes every labelled
    // container and must not catch one that a start has just created.
    void close_start_gate();
    void open_start_gate();
    // How many starts wait at the closed gate now.
    std::size_t starts_at_gate() const;
    // True for the first caller only: the start-up clean-up runs once per process.
    bool claim_startup_cleanup() { return !startup_cleanup_claimed_.exchange(true); }

    boost::asio::awaitable<Result<ContainerInfo>> start_container(std::string bot_id, std::string workspace_path,
                                                                  policies::mount::MountAllowlist allowlist,
                                                                  std::optional<std::string> image, bool network_enabled,
                                                                  bool web_access_enabled, std::vector<ContainerMount> mounts);
    boost::asio::awaitable<Result<void>> stop_container(std::string bot_id);

    boost::asio::awaitable<Result<ToolResult>> exec_command(std::string bot_id, std::string command, std::optional<std::string> cwd,
                                                            std::optional<std::uint64_t> timeout_ms);
    boost::asio::awaitable<Result<ToolResult>> read_file(std::string bot_id, std::string path, std::optional<std::uint64_t> start_line,
                                                         std::optional<std::uint64_t> end_line);
    boost::asio::awaitable<Result<ToolResult>> write_file(std::string bot_id, std::string path, std::string content);

    std::optional<ContainerInfo> container_of(const std::string& bot_id) const;

    // Runs the web helper once in the network of the bot's container with
    // `config` on its standard input (15000 ms when no time-out is given).
    boost::asio::awaitable<Result<NetworkHelperResponse>> run_network_helper(std::string bot_id, std::string config,
                                                                             std::optional<std::uint64_t> timeout_ms);
    // One page request, pinned to the addresses the host check vetted.
    boost::asio::awaitable<Result<NetworkHelperResponse>> web_fetch_once(std::string bot_id, std::string url, std::string host,
                                                                         std::uint16_t port,
                                                                         std::vector<boost::asio::ip::address> addresses);
    // One search request to `endpoint` with the trimmed key and the JSON body.
    boost::asio::awaitable<Result<NetworkHelperResponse>> web_search(std::string bot_id, std::string endpoint, std::string api_key,
                                                                     std::string body);

    // Bot lifecycle: the default image, mounts from the current allow-list.
    boost::asio::awaitable<Result<void>> start(std::string bot_id, std::string workspace_path, bool network_enabled,
                                               bool web_access_enabled) override;
    boost::asio::awaitable<Result<void>> stop(std::string bot_id) override;

private:
    void emit_startup_event(const std::string& bot_id, const std::string& stage, std::optional<double> progress, const std::string& message,
                            const std::string& status) const;
    boost::asio::awaitable<Result<void>> ensure_image_available(std::string runtime_bin, std::string image, std::string bot_id,
                                                                std::string stage, std::string message);
    boost::asio::awaitable<Result<ToolResult>> exec_script(ContainerInfo info, std::string script, std::vector<std::string> positional,
                                                           std::optional<std::string> cwd, std::uint64_t timeout_ms);
    boost::asio::awaitable<void> wait_for_start_gate();
    // The mounts kept and the covers over what the container must not see in them (masks.h).
    boost::asio::awaitable<Result<MaskPlan>> plan_container_masks(std::string workspace, std::vector<ContainerMount> mounts,
                                                                  policies::mount::MountAllowlist allowlist);
    // Once per process: logs each limit of a container that the engine's cgroups cannot hold.
    boost::asio::awaitable<void> note_limits_without_effect(std::string runtime_bin);

    App* app_;
    std::vector<std::string> candidates_;
    mutable std::mutex containers_mutex_;
    std::map<std::string, ContainerInfo> containers_;
    AsyncMutex runtime_mutex_;
    std::optional<std::string> cached_runtime_bin_;

    struct GateWaiter {
        boost::asio::any_io_executor executor;
        boost::asio::any_completion_handler<void()> handler;
    };
    std::atomic<bool> startup_cleanup_claimed_{false};
    std::atomic<bool> limits_checked_{false};
    mutable std::mutex gate_mutex_;
    bool gate_open_ = true;
    std::vector<GateWaiter> gate_waiters_;
};

// The start-up clean-up task: runs once (a second task ends at once), logs a
// failure, then lets starts through.
boost::asio::awaitable<void> run_startup_cleanup(std::shared_ptr<ContainerRuntime> runtime);

void register_commands(CommandRegistry& registry);

}  // namespace vt::container_runtime
