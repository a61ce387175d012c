#pragma once
// Bot containers through the Docker or Podman command line: engine discovery,
// start and stop, commands and file access inside a bot's container, and the
// one-time removal of containers an earlier run left behind, and the
// short-lived curl helper through which a bot's container reaches the web.

#include <atomic>
#include <chrono>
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
#include "container_runtime/workspace_watch.h"
#include "core/app_events.h"
#include "util/tool_result.h"
#include "core/app.h"
#include "policies/mount/mount_policy.h"
#include "util/async_mutex.h"
#include "util/cancel_token.h"
#include "util/child_process.h"
#include "util/json.h"
#include "util/result.h"

namespace vt {
class CommandRegistry;
}

namespace vt::container_runtime {

inline constexpr const char* kDefaultImage = "debian:bookworm-slim";
inline constexpr const char* kStartupEvent = events::kBotStartup;
inline constexpr std::uint64_t kDefaultExecTimeoutMs = 30000;
inline constexpr std::uint64_t kReadTimeoutMs = 10000;
inline constexpr std::size_t kOutputCap = 100000;

// How long each kind of engine command may run before it is ended: a hung
// engine must never hold a bot's start, stop or tool call without end.
struct EngineLimits {
    std::chrono::milliseconds command{30000};
    std::chrono::milliseconds start{120000};
    std::chrono::milliseconds pull{600000};
};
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
    // Host places the container must not reach (the app's folders, beside the
    // bot's own workspace) and the container paths covered at its start.
    std::vector<std::string> hidden;
    std::vector<std::string> covered;
    bool network_enabled = false;
    bool web_access_enabled = false;
    std::string covers_fingerprint;
    // Watches the mounted folders for places to cover (none when it could not
    // start); `covers_seen` is its count of changes when the covers were last
    // found standing, `covers_patterns` the blocked patterns both follow.
    std::shared_ptr<WorkspaceWatch> watch;
    std::uint64_t covers_seen = 0;
    std::vector<std::string> covers_patterns;
    // Tells this container from one started again under the same name.
    std::uint64_t generation = 0;

    Json to_json() const;
};

// True when a tool of the container must not touch `landing`, a path of the
// container's view with every link already followed: the host tools' judge
// refuses it as written or where it lies on the host, or it is covered or one
// of the app's own places.
bool container_place_refused(const ContainerInfo& info, std::string_view landing, const policies::mount::MountAllowlist& allowlist);

// Where a path of the container's view lies on the host, when under a mount.
std::optional<std::string> host_path_of(const ContainerInfo& info, std::string_view container_path);

// Where a path would land in the container's view (every link followed, missing
// parts kept), ended by a NUL; the path arrives as "$1".
inline constexpr const char* kLandingScript = "realpath -z -m -- \"$1\"";
// Writes standard input to "$1", a landing already judged, only when the file
// opened is still at that landing (no link swapped in since the judging).
// (A failed redirection of a group, unlike one of "exec", reaches the engine's error stream.)
inline constexpr const char* kWriteAtLandingScript =
    // A file that cannot be opened is said, with a moment for the engine to pass it
    // on: it drops the error text of a command that fails the instant it starts.
    "e=$( { : 3>>\"$1\"; } 2>&1 ) || { printf '%s\\n' \"$e\" >&2; sleep 0.2; exit 1; }; "
    "{ [ \"$(readlink /proc/self/fd/3)\" = \"$1\" ] || { echo 'The file changed while it was written' >&2; exit 1; }; "
    "cat >/proc/self/fd/3; } 3>>\"$1\"";

// A shell command runs with "sh -lc", the command as "$1", once the byte
// kCommandBegun is written ahead of its output: a call whose output lacks it
// never reached the command (the engine held it). Its call's mark (kCallMark
// "=" a number of this process's) is in its environment, which every process
// it starts inherits, whatever session or parent it ends up with.
inline constexpr char kCommandBegun = '\036';
inline constexpr const char* kCommandScript = "printf '\\036'; exec sh -lc \"$1\"";
inline constexpr const char* kCallMark = "VAXO_TREL_CALL";
// Ends every process whose environment holds the mark "$1" ("VAXO_TREL_CALL=N"),
// round after round until none is found, so what one started meanwhile goes too;
// the container's first process reaps them.
inline constexpr const char* kEndCallScript =
    "n=0; while [ $n -lt 100 ] && found=$(grep -lzx -e \"$1\" /proc/[0-9]*/environ 2>/dev/null); do "
    "for f in $found; do p=${f#/proc/}; kill -s KILL \"${p%/environ}\" 2>/dev/null; done; n=$((n+1)); done";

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

// The shell script that prints where the file it opened lands (the container's
// view, ended by a NUL), then the file numbered; the path arrives as "$1".
std::string read_file_script(std::optional<std::uint64_t> start_line, std::optional<std::uint64_t> end_line);

class ContainerRuntime : public bot_commands::BotContainers, public std::enable_shared_from_this<ContainerRuntime> {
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

    // Runs `command` with "sh -lc"; when `cancel` fires or the time-out passes,
    // it ends with everything it started inside the container (kEndCallScript).
    boost::asio::awaitable<Result<ToolResult>> exec_command(std::string bot_id, std::string command, std::optional<std::string> cwd,
                                                            std::optional<std::uint64_t> timeout_ms,
                                                            std::shared_ptr<CancelToken> cancel = nullptr);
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
    // Ends a start of the bot's container under way: its engine command is
    // ended and the start removes what it made and fails.
    void abandon_start(const std::string& bot_id) override;

    void set_engine_limits(EngineLimits limits) { limits_ = limits; }
    // Folders one container's watch may hold (kWatchLimit), for containers started from now on.
    void set_watch_limit(std::size_t limit) { watch_limit_ = limit; }
    // The walks of the mounted folders for places to cover so far: one at each
    // start, and one when the watch saw a change (or cannot watch them all).
    std::uint64_t cover_walks() const { return cover_walks_.load(); }

    // The limits of a bot's container that do not hold on this machine, as the
    // bot's row and editor name them ("memory", "processes", "workspace disk space"):
    // known once note_limits_without_effect has run.
    std::vector<std::string> unheld_limits() const;
    // Once per process: logs each limit of a container that the engine's cgroups cannot hold.
    boost::asio::awaitable<void> note_limits_without_effect(std::string runtime_bin);
    // Known once note_limits_without_effect has run: the containers get kPidsLimit
    // as the account's process limit inside them ("--ulimit nproc").
    bool processes_by_account_limit() const;

private:
    void emit_startup_event(const std::string& bot_id, const std::string& stage, std::optional<double> progress, const std::string& message,
                            const std::string& status) const;
    boost::asio::awaitable<Result<void>> ensure_image_available(std::string runtime_bin, std::string image, std::string bot_id,
                                                                std::string stage, std::string message,
                                                                std::shared_ptr<CancelToken> cancel);
    struct ExecCall {
        ContainerInfo info;
        std::string workdir;
        std::string script;
        std::vector<std::string> positional;
        std::optional<std::string> input;
        // Put in the environment of what runs ("VAXO_TREL_CALL=N"), when set.
        std::optional<std::string> mark;
        std::uint64_t timeout_ms = kDefaultExecTimeoutMs;
        std::shared_ptr<CancelToken> cancel;
    };
    // Runs `script` in the container ("$0" "sh", then `positional`), `input` on its standard input.
    boost::asio::awaitable<Result<Output>> run_in_container(ExecCall call);
    // The same in the bot's recorded container, started again once when the engine lost it.
    boost::asio::awaitable<Result<Output>> run_tool(std::string bot_id, ExecCall call);
    // The recorded container started again from its own settings, unless it was
    // stopped meanwhile; when another call already started it again, that new one.
    boost::asio::awaitable<Result<ContainerInfo>> restart_container(std::string bot_id, ContainerInfo info);
    // `info`, or a new container when what must be covered in its folders changed since its start.
    boost::asio::awaitable<Result<ContainerInfo>> with_covers_in_force(std::string bot_id, ContainerInfo info);
    // The same, with covers_mutex_ held: the folders walked unless the watch saw nothing move.
    boost::asio::awaitable<Result<ContainerInfo>> check_covers(std::string bot_id, ContainerInfo info);
    // True when the container's watch, whole and on the current patterns, saw nothing move since its covers were checked.
    bool covers_unchanged(const ContainerInfo& info) const;
    // Run when a bot's watch saw a change: the container held (hold_container),
    // its covers checked and renewed, and it goes on when they still stood.
    static boost::asio::awaitable<void> renew_watched_covers(std::weak_ptr<ContainerRuntime> weak, std::string bot_id);
    // How a container is held while its covers are renewed: paused, or ended
    // where the engine cannot pause it (and then started again).
    enum class Held { running, paused, ended };
    boost::asio::awaitable<Held> hold_container(ContainerInfo info);
    // True when `out` is the engine's refusal because the container no longer runs.
    boost::asio::awaitable<bool> container_gone(ContainerInfo info, Output out) const;
    boost::asio::awaitable<void> wait_for_start_gate();
    struct WatchedPlan {
        MaskPlan plan;
        std::shared_ptr<WorkspaceWatch> watch;
        // The watch's count of changes before the walk.
        std::uint64_t seen = 0;
    };
    // The mounts kept and the covers over what the container must not see in
    // them (masks.h), walked once `kept` (the bot's watch, or none when null;
    // a new watch of its folders when nullopt) watches them.
    boost::asio::awaitable<Result<WatchedPlan>> plan_container_masks(std::string bot_id, std::string workspace,
                                                                     std::vector<ContainerMount> mounts,
                                                                     policies::mount::MountAllowlist allowlist,
                                                                     std::optional<std::shared_ptr<WorkspaceWatch>> kept);

    // Runs one engine command within `limit`, ended early when `cancel` fires.
    boost::asio::awaitable<Result<Output>> engine(std::string runtime_bin, std::vector<std::string> args, std::chrono::milliseconds limit,
                                                  std::shared_ptr<CancelToken> cancel = nullptr) const;
    boost::asio::awaitable<Result<void>> remove_labelled(std::string runtime_bin, std::string label, std::string what) const;
    boost::asio::awaitable<Result<Output>> remove_bot_container(std::string runtime_bin, std::string name) const;
    policies::mount::MountAllowlist current_allowlist() const;

    App* app_;
    EngineLimits limits_;
    std::vector<std::string> candidates_;
    // Starts under way, each with the token that abandons it.
    std::map<std::string, std::shared_ptr<CancelToken>> starting_;
    mutable std::mutex containers_mutex_;
    std::map<std::string, ContainerInfo> containers_;
    AsyncMutex runtime_mutex_;
    // One start again at a time: calls that find the same container wanting a
    // new one share the first one's, instead of ending each other's start.
    AsyncMutex restart_mutex_;
    // One check of the covers at a time: a call waits for a renewal under way
    // (its container may be paused) and then finds the covers it made.
    AsyncMutex covers_mutex_;
    std::atomic<std::size_t> watch_limit_{kWatchLimit};
    std::atomic<std::uint64_t> cover_walks_{0};
    std::atomic<bool> pause_refused_{false};
    std::atomic<std::uint64_t> next_generation_{1};
    std::optional<std::string> cached_runtime_bin_;

    struct GateWaiter {
        boost::asio::any_io_executor executor;
        boost::asio::any_completion_handler<void()> handler;
    };
    std::atomic<bool> startup_cleanup_claimed_{false};
    AsyncMutex limits_mutex_;
    bool limits_checked_ = false;
    // The containers' processes are bounded by the account's process limit inside
    // them, as rootless Podman's cgroups cannot bound them here.
    bool processes_by_account_limit_ = false;
    std::atomic<std::uint64_t> next_exec_{0};
    std::vector<std::string> unheld_limits_;
    mutable std::mutex gate_mutex_;
    bool gate_open_ = true;
    std::vector<GateWaiter> gate_waiters_;
};

// The start-up clean-up task: runs once (a second task ends at once), logs a
// failure, then lets starts through.
boost::asio::awaitable<void> run_startup_cleanup(std::shared_ptr<ContainerRuntime> runtime);

void register_commands(CommandRegistry& registry);

}  // namespace vt::container_runtime
