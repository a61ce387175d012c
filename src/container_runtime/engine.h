#pragma once
// The container engine on its command line: the executables tried, the name and
// run arguments of a bot's container, and the mounts that carry the workspace
// and the allowed roots into it.

#include <string>
#include <string_view>
#include <vector>

#include "policies/mount/mount_policy.h"
#include "util/json.h"

namespace vt::container_runtime {

inline constexpr const char* kContainerPrefix = "vaxo-trel-";
inline constexpr const char* kManagedLabel = "vaxo-trel.managed=true";
// A web helper shares its bot container's network, and the engine will not remove a
// container another one depends on: helpers carry labels of their own, so a helper
// left behind (the app ended while one was being made) is removed before its bot's
// container.
inline constexpr const char* kHelperLabel = "vaxo-trel.helper=true";
inline constexpr const char* kHelperForLabel = "vaxo-trel.helper_for";
inline constexpr const char* kContainerWorkspace = "/workspace";
inline constexpr const char* kPidsLimit = "256";
// The container's memory, and the size of each of its memory file systems
// ("/tmp", "/run", "/var/tmp" and "/dev/shm"), whose pages count as memory of the host.
inline constexpr const char* kMemoryLimit = "2g";
inline constexpr const char* kTmpfsSize = "256m";

// The container's first process, which every process left without a parent
// inside comes to: a shell waiting for a child of its own collects any child
// that ends, so none stays behind as a zombie holding a process slot. It never
// ends of itself (a signal from inside does not reach it).
inline constexpr const char* kInitScript = "while :; do sleep infinity & wait $!; done";

struct ContainerMount {
    std::string host_path;
    std::string container_path;
    bool readonly = true;

    Json to_json() const;
    bool operator==(const ContainerMount&) const = default;
};

// The engine executables tried, in order: fixed install locations, then the search path.
std::vector<std::string> runtime_candidates();
// Appends `candidate` unless the list already holds the same text.
void push_runtime_candidate(std::vector<std::string>& list, std::string candidate);
// "docker" or "podman" for the fixed candidates: the lower-cased last path component.
std::string runtime_display_name(std::string_view runtime_bin);
bool is_podman_runtime(std::string_view runtime_bin);

// "vaxo-trel-" and the first 12 characters of the bot id.
std::string container_name_for(std::string_view bot_id);

// True when the engine is Podman run by an ordinary user: only rootless
// Podman accepts "--userns=keep-id", rootful Podman refuses every start with it.
bool wants_keep_id(std::string_view runtime_bin);

// The run command's arguments (without the engine executable). `covers` are
// the read-only mounts that hide places inside the others (masks.h); they come
// after every mount, and one over "/workspace" replaces the workspace's. With `limit_processes_by_account`, kPidsLimit is also the
// account's process limit inside the container (where no cgroup can hold it).
std::vector<std::string> build_start_args(std::string_view runtime_bin, std::string_view bot_id, std::string_view container_name,
                                          std::string_view workspace_host, const std::vector<ContainerMount>& mounts,
                                          const std::vector<ContainerMount>& covers, std::string_view image, bool network_enabled,
                                          bool limit_processes_by_account = false);

// Where a host path appears inside the container; unchanged when it lies under no mount.
std::string rebase_path(std::string_view host_path, std::string_view workspace_host, const std::vector<ContainerMount>& mounts);

}  // namespace vt::container_runtime
