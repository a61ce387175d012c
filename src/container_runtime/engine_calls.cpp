// The engine's command line as the runtime calls it: one command within its
// limit, the removal of containers, the images a start needs, the limits the
// engine cannot hold, and whether a container it refuses a call for is gone.

#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>

#include "container_runtime/container_runtime.h"
#include "container_runtime/engine_output.h"
#include "container_runtime/runtime_shared.h"
#include "util/child_process.h"
#include "util/json_strict.h"
#include "util/log.h"
#include "util/log_safe.h"
#include "util/text_trim.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace vt::container_runtime {

namespace asio = boost::asio;

namespace {

// True when the kernel counts an account's processes against its process limit
// in each user namespace apart (Linux 5.14 and later): in a rootless Podman
// container, whose user namespace is its own, that limit then bounds the
// container's processes alone, not all of the account's on this computer.
bool user_limit_is_per_container() {
    struct utsname name {};
    if (::uname(&name) != 0) return false;
    unsigned major = 0, minor = 0;
    if (std::sscanf(name.release, "%u.%u", &major, &minor) != 2) return false;
    return major > 5 || (major == 5 && minor >= 14);
}

}  // namespace

bool refuses_as_missing(const Output& out) {
    std::string err = unicode::to_lower(utf8::lossy(out.stderr_data));
    return err.find("no such container") != std::string::npos || err.find("no container with name or id") != std::string::npos;
}

std::string engine_timed_out(std::chrono::milliseconds limit) {
    const auto seconds = std::max<std::int64_t>(1, (limit.count() + 999) / 1000);
    return "The container engine did not answer within " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

asio::awaitable<Result<Output>> ContainerRuntime::engine(std::string runtime_bin, std::vector<std::string> args,
                                                         std::chrono::milliseconds limit, std::shared_ptr<CancelToken> cancel) const {
    RunOptions options;
    options.executable = std::move(runtime_bin);
    options.arguments = std::move(args);
    options.stdin_data = std::string();
    options.timeout = limit;
    options.cancel = std::move(cancel);
    // Ended whole, with whatever helper it started that holds its output open.
    options.own_process_group = true;
    auto out = co_await run(std::move(options));
    if (out && out->timed_out) co_return fail(engine_timed_out(limit));
    if (out && out->cancelled) co_return fail(kStartAbandoned);
    co_return out;
}

// Removes every container carrying the label ("key=value"), `what` in its errors; none is fine.
asio::awaitable<Result<void>> ContainerRuntime::remove_labelled(std::string runtime_bin, std::string label, std::string what) const {
    // Named and moved in: GCC 12 (docs/ARCHITECTURE.md).
    std::vector<std::string> list_args{"ps", "-aq", "--filter", "label=" + label};
    auto listed = co_await engine(runtime_bin, std::move(list_args), limits_.command);
    if (!listed) co_return fail("Failed to list " + what + ": " + listed.error());
    if (!listed->status.success()) co_return fail("Failed to list " + what + ": " + trimmed(listed->stderr_data));
    std::vector<std::string> args{"rm", "-f"};
    std::string text = utf8::lossy(listed->stdout_data);
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string id(text::trim(std::string_view(text).substr(pos, end - pos)));
        if (!id.empty()) args.push_back(id);
        pos = end + 1;
    }
    if (args.size() == 2) co_return Result<void>{};
    auto removed = co_await engine(runtime_bin, std::move(args), limits_.command);
    if (!removed) co_return fail("Failed to clean up " + what + ": " + removed.error());
    if (!removed->status.success()) co_return fail("Failed to clean up " + what + ": " + trimmed(removed->stderr_data));
    co_return Result<void>{};
}

// A bot container goes after the helpers that share its network. Should those not
// go, the container's own removal says what the engine answered.
asio::awaitable<Result<Output>> ContainerRuntime::remove_bot_container(std::string runtime_bin, std::string name) const {
    // Named and moved in: GCC 12 (docs/ARCHITECTURE.md).
    std::string label = std::string(kHelperForLabel) + "=" + name;
    std::string what = "web helpers";
    (void)co_await remove_labelled(runtime_bin, std::move(label), std::move(what));
    std::vector<std::string> args{"rm", "-f", name};
    co_return co_await engine(runtime_bin, std::move(args), limits_.command);
}

asio::awaitable<Result<void>> ContainerRuntime::cleanup_stale_containers() {
    auto bin = co_await resolve_runtime_bin();
    if (!bin) co_return Result<void>{};
    // Helpers first: the engine keeps a container whose network a helper shares.
    // Named and moved in: GCC 12 (docs/ARCHITECTURE.md).
    std::string helpers = kHelperLabel, bots = kManagedLabel, what = "stale containers", what_again = what;
    VT_CO_TRY_VOID(co_await remove_labelled(*bin, std::move(helpers), std::move(what)));
    VT_CO_TRY_VOID(co_await remove_labelled(*bin, std::move(bots), std::move(what_again)));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> ContainerRuntime::ensure_image_available(std::string runtime_bin, std::string image, std::string bot_id,
                                                                       std::string stage, std::string message,
                                                                       std::shared_ptr<CancelToken> cancel) {
    auto failed = [&](std::string sentence) {
        emit_startup_event(bot_id, "error", std::nullopt, sentence, "failed");
        return fail(sentence);
    };
    std::vector<std::string> args2{"image", "inspect", image};
    auto inspected = co_await engine(runtime_bin, std::move(args2), limits_.command, cancel);
    if (!inspected) co_return failed("Failed to inspect image '" + image + "': " + inspected.error());
    if (inspected->status.success()) co_return Result<void>{};
    emit_startup_event(bot_id, stage, std::nullopt, message, "running");
    std::vector<std::string> args3{"pull", image};
    auto pulled = co_await engine(runtime_bin, std::move(args3), limits_.pull, cancel);
    if (!pulled) co_return failed("Failed to pull " + image + ": " + pulled.error());
    if (!pulled->status.success()) {
        // The engine's own account (often many lines of registry talk) goes to the log only.
        std::string detail = trimmed(pulled->stderr_data);
        if (detail.empty()) detail = trimmed(pulled->stdout_data);
        log::get("vaxo_trel_lib::container_runtime")
            ->warn("[container] pulling image {} failed: {}", util::log_safe(image), util::log_safe(detail));
        co_return failed("The container image '" + image +
                         "' is not on this computer and could not be downloaded. Check the network connection and try again.");
    }
    co_return Result<void>{};
}

asio::awaitable<void> ContainerRuntime::note_limits_without_effect(std::string runtime_bin) {
    // Only rootless Podman runs a container whose limits its cgroups cannot hold.
    if (!wants_keep_id(runtime_bin)) co_return;
    // A start waits for the answer: its run arguments depend on it.
    auto guard = co_await limits_mutex_.lock();
    if (limits_checked_) co_return;
    limits_checked_ = true;
    std::vector<std::string> args{"info", "--format", "{{json .Host.CgroupControllers}}"};
    auto out = co_await engine(std::move(runtime_bin), std::move(args), limits_.command);
    if (!out || !out->status.success()) co_return;
    auto controllers = read_json(text::trim(utf8::lossy(out->stdout_data)));
    if (!controllers || !controllers->is_array()) co_return;
    auto has = [&](std::string_view name) {
        for (const auto& c : *controllers) {
            if (c.is_string() && c.get<std::string>() == name) return true;
        }
        return false;
    };
    std::vector<std::string> unheld;
    const bool by_account = !has("pids") && user_limit_is_per_container();
    if (!has("pids") && !by_account) {
        unheld.push_back("processes");
        log::get("vaxo_trel_lib::container_runtime")
            ->warn(
                "[container] rootless Podman has no cgroup pids controller here: the containers' limit of {} processes does not take "
                "effect",
                kPidsLimit);
    }
    if (!has("memory")) {
        unheld.push_back("memory");
        log::get("vaxo_trel_lib::container_runtime")
            ->warn(
                "[container] rootless Podman has no cgroup memory controller here: the containers' memory limit of {} does not take effect",
                kMemoryLimit);
    }
    std::lock_guard lock(containers_mutex_);
    unheld_limits_ = std::move(unheld);
    processes_by_account_limit_ = by_account;
}

bool ContainerRuntime::processes_by_account_limit() const {
    std::lock_guard lock(containers_mutex_);
    return processes_by_account_limit_;
}

std::vector<std::string> ContainerRuntime::unheld_limits() const {
    std::lock_guard lock(containers_mutex_);
    std::vector<std::string> out = unheld_limits_;
    // A folder of the host mounted as it is: no engine bounds what is written there.
    out.push_back("workspace disk space");
    return out;
}

asio::awaitable<bool> ContainerRuntime::container_gone(ContainerInfo info, Output out) const {
    // Only an engine's own refusal is worth asking about; the engine then decides.
    if (out.status.success() || out.timed_out || out.cancelled) co_return false;
    std::string err = unicode::to_lower(utf8::lossy(out.stderr_data));
    if (err.find("no such container") == std::string::npos && err.find("no container with name or id") == std::string::npos &&
        err.find("container state improper") == std::string::npos && err.find("is not running") == std::string::npos) {
        co_return false;
    }
    std::vector<std::string> args{"container", "inspect", "--format", "{{.State.Running}}", info.container_name};
    auto inspected = co_await engine(info.runtime_bin, std::move(args), limits_.command);
    co_return inspected && (!inspected->status.success() || trimmed(inspected->stdout_data) != "true");
}

}  // namespace vt::container_runtime
