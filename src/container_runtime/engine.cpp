/*
 * Turns a bot and its mounts into the container engine's command line, and picks which engine
 * executable to use. runtime_candidates lists the executables to try. resolve_runtime_bin runs
 * "info" on each in turn under runtime_mutex_ and caches the first one that succeeds.
 * container_name_for and build_start_args build the run command, and rebase_path maps a host path
 * into the container using the same workspace and mount list. Paths are compared component by
 * component, so separators alone never make two paths differ.
 */
#include "container_runtime/engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "container_runtime/container_runtime.h"
#include "util/child_process.h"
#include "util/utf8.h"

namespace vt::container_runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using policies::mount::MountAllowlist;

namespace {

// The non-empty components of a path, so a trailing separator changes nothing.
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    for (const auto& part : fs::path(std::string(path))) {
        std::string p = part.string();
        // Iterating "a/b/" gives a final empty element; dropping it makes "a/b/" and "a/b" compare
        // equal.
        if (!p.empty()) out.push_back(p);
    }
    return out;
}

// The part of `path` below `base` ("" when equal), or nullopt when outside it.
std::optional<std::vector<std::string>> rest_under(std::string_view path, std::string_view base) {
    auto p = components(path);
    auto b = components(base);
    // The prefix test works on whole components, so "/work" is not a base of "/workspace": the
    // components ("/", "work") and ("/", "workspace") differ at the second one.
    if (p.size() < b.size() || !std::equal(b.begin(), b.end(), p.begin())) return std::nullopt;
    // For example, "/a/b/c" under "/a" gives {"b", "c"}, and a path equal to its base gives an
    // empty vector.
    return std::vector<std::string>(p.begin() + static_cast<std::ptrdiff_t>(b.size()), p.end());
}

std::string join(std::string_view base, const std::vector<std::string>& rest) {
    fs::path out{std::string(base)};
    for (const auto& part : rest) out /= part;
    return utf8::lossy(out.string());
}

// The file a program runs from, told apart by device and inode.
struct ProgramFile {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const ProgramFile&) const = default;
};

std::optional<ProgramFile> file_identity(const std::string& path) {
    struct stat info {};
    // Only a regular file this process may execute counts. stat follows symlinks, so two links to
    // one binary yield the same device and inode.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(path.c_str(), X_OK) != 0) {
        return std::nullopt;
    }
    return ProgramFile{info.st_dev, info.st_ino};
}

// The file that starting `program` runs: a path as it is, a bare name looked up in
// the search path as the child's start looks it up (an empty entry is the current
// folder; without PATH, "/bin:/usr/bin"). Nothing when it is not found.
std::optional<ProgramFile> program_file(const std::string& program) {
    // A name containing a slash is taken as a path and is not searched for.
    if (program.find('/') != std::string::npos) return file_identity(program);
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/bin:/usr/bin";
    // The bound `start <= dirs.size()` keeps a trailing empty entry. For "/bin:", the first pass
    // yields "/bin", then start becomes 5 and find gives npos, clamped to 5, so the second pass
    // yields "", which is tried as ".".
    for (std::size_t start = 0; start <= dirs.size();) {
        auto end = std::min(dirs.find(':', start), dirs.size());
        std::string dir(dirs.substr(start, end - start));
        if (auto file = file_identity((dir.empty() ? std::string(".") : dir) + "/" + program)) return file;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

Json ContainerMount::to_json() const {
    Json j;
    j["host_path"] = host_path;
    j["container_path"] = container_path;
    j["readonly"] = readonly;
    return j;
}

std::vector<std::string> runtime_candidates() {
    std::vector<std::string> list;
    for (const char* c : {"/Applications/Docker.app/Contents/Resources/bin/docker", "/opt/homebrew/bin/docker", "/usr/local/bin/docker",
                          "/Applications/Podman Desktop.app/Contents/Resources/resources/podman/bin/podman", "/opt/homebrew/bin/podman",
                          "/usr/local/bin/podman", "docker", "podman"}) {
        // Fixed locations come first and the bare names last, so the search path is the fallback.
        // Exact duplicates are dropped.
        push_runtime_candidate(list, c);
    }
    return list;
}

void push_runtime_candidate(std::vector<std::string>& list, std::string candidate) {
    if (std::find(list.begin(), list.end(), candidate) == list.end()) list.push_back(std::move(candidate));
}

std::string runtime_display_name(std::string_view runtime_bin) {
    std::string text(runtime_bin);
    // Backslashes count as separators. The last component is kept unless it is empty, ".", "..",
    // or invalid UTF-8, in which case the whole text is used. A trailing ".exe" is then cut and
    // ASCII letters are lowered, so "/opt/homebrew/bin/podman" and "Podman.exe" both give
    // "podman".
    std::replace(text.begin(), text.end(), '\\', '/');
    std::string name = text;
    auto slash = text.find_last_of('/');
    std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
    if (!last.empty() && last != "." && last != ".." && utf8::is_valid(last)) name = last;
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
    for (auto& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

bool is_podman_runtime(std::string_view runtime_bin) { return runtime_display_name(runtime_bin) == "podman"; }

// A Podman run by an ordinary user is always rootless.
bool wants_keep_id(std::string_view runtime_bin) { return is_podman_runtime(runtime_bin) && ::geteuid() != 0; }

std::string container_name_for(std::string_view bot_id) {
    // Count Unicode scalar values, not bytes, so a multi-byte character is never split.
    std::size_t bytes = 0;
    int chars = 0;
    while (bytes < bot_id.size() && chars < 12) {
        auto lead = static_cast<unsigned char>(bot_id[bytes]);
        // The lead byte gives the sequence length: below 0x80 is 1, from 0xC0 is 2, from 0xE0 is
        // 3, from 0xF0 is 4. A stray continuation byte counts as a character of its own.
        std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // The clamp stops a truncated sequence at the end of the id from reading past it.
        bytes = std::min(bot_id.size(), bytes + len);
        ++chars;
    }
    return std::string(kContainerPrefix) + std::string(bot_id.substr(0, bytes));
}

std::vector<std::string> build_start_args(std::string_view runtime_bin, std::string_view bot_id, std::string_view container_name,
                                          std::string_view workspace_host, const std::vector<ContainerMount>& mounts,
                                          const std::vector<ContainerMount>& covers, std::string_view image, bool network_enabled,
                                          bool limit_processes_by_account) {
    // Each memory mount gets the same options: writable, no exec, setuid or device files, and
    // capped at kTmpfsSize.
    const std::string tmpfs_options = std::string(":rw,noexec,nosuid,nodev,size=") + kTmpfsSize;
    // The image's own layer takes no writes: what the bot writes outside its
    // workspace lands in the bounded memory file systems.
    std::vector<std::string> args = {"run",
                                     "-d",
                                     "--rm",
                                     "--name",
                                     std::string(container_name),
                                     "--label",
                                     kManagedLabel,
                                     "--label",
                                     "vaxo-trel.bot_id=" + std::string(bot_id),
                                     "--cap-drop",
                                     "ALL",
                                     "--security-opt",
                                     "no-new-privileges",
                                     "--pids-limit",
                                     kPidsLimit,
                                     "--memory",
                                     kMemoryLimit,
                                     "--user",
                                     std::to_string(::geteuid()) + ":" + std::to_string(::getegid()),
                                     "-e",
                                     std::string("HOME=") + kContainerWorkspace,
                                     "--tmpfs",
                                     "/tmp" + tmpfs_options,
                                     "--tmpfs",
                                     "/run" + tmpfs_options,
                                     "--tmpfs",
                                     "/var/tmp" + tmpfs_options,
                                     "--read-only",
                                     "--shm-size",
                                     kTmpfsSize,
                                     "-w",
                                     kContainerWorkspace};
    // Without network the container gets no interface other than loopback.
    if (!network_enabled) {
        args.push_back("--network");
        args.push_back("none");
    }
    if (wants_keep_id(runtime_bin)) args.push_back("--userns=keep-id");
    if (limit_processes_by_account) {
        args.push_back("--ulimit");
        // The soft and hard limits are both kPidsLimit.
        args.push_back(std::string("nproc=") + kPidsLimit + ":" + kPidsLimit);
    }
    // A cover over the whole workspace is mounted in its place.
    if (std::none_of(covers.begin(), covers.end(), [](const ContainerMount& c) { return c.container_path == kContainerWorkspace; })) {
        args.push_back("-v");
        args.push_back(std::string(workspace_host) + ":" + kContainerWorkspace);
    }
    // Mounts go first and covers after them, so every cover is placed after the mount it lies
    // inside.
    for (const auto* list : {&mounts, &covers}) {
        for (const auto& m : *list) {
            args.push_back("-v");
            args.push_back(m.host_path + ":" + m.container_path + (m.readonly ? ":ro" : ""));
        }
    }
    // After the image comes the command for the first process: the shell running kInitScript.
    args.push_back(std::string(image));
    args.push_back("sh");
    args.push_back("-c");
    args.push_back(kInitScript);
    return args;
}

std::string rebase_path(std::string_view host_path, std::string_view workspace_host, const std::vector<ContainerMount>& mounts) {
    // The workspace is checked before the mounts, and among the mounts the first match wins. With
    // workspace "/home/u/w", "/home/u/w/src/a.c" becomes "/workspace/src/a.c".
    if (auto rest = rest_under(host_path, workspace_host)) return join(kContainerWorkspace, *rest);
    for (const auto& m : mounts) {
        if (auto rest = rest_under(host_path, m.host_path)) return join(m.container_path, *rest);
    }
    return std::string(host_path);
}

asio::awaitable<std::optional<std::string>> ContainerRuntime::resolve_runtime_bin() {
    // Holding runtime_mutex_ makes concurrent callers wait for one probe and then read the cache.
    auto guard = co_await runtime_mutex_.lock();
    // Once a candidate succeeds, nothing here clears the cache, so later calls run no "info".
    if (cached_runtime_bin_) co_return cached_runtime_bin_;
    // The programs that already failed "info" in this round, each under the name it
    // was run by: a bare name that the search path leads to one of them is the
    // same program run the same way, and would only fail again.
    std::vector<std::pair<ProgramFile, std::string>> failed;
    for (const auto& candidate : candidates_) {
        // An absolute candidate that is missing, or whose existence check errs, is skipped without
        // being run.
        if (fs::path(candidate).is_absolute()) {
            std::error_code ec;
            if (!fs::exists(candidate, ec) || ec) continue;
        }
        auto file = program_file(candidate);
        auto name = runtime_display_name(candidate);
        // For example, if "/usr/local/bin/docker" failed and the search path leads the bare
        // "docker" to the same inode, "docker" is skipped. A link named "podman" to that file is
        // still tried, because its display name differs.
        if (file && std::find(failed.begin(), failed.end(), std::pair(*file, name)) != failed.end()) continue;
        // The entry is recorded before the run. A success returns at once, so the list only ever
        // holds failures.
        if (file) failed.emplace_back(*file, name);
        RunOptions options;
        options.executable = candidate;
        options.arguments = {"info"};
        auto out = co_await run(std::move(options));
        // Either a failure to start or a non-zero exit sends the loop on to the next candidate.
        if (!out || !out->status.success()) continue;
        cached_runtime_bin_ = candidate;
        co_return cached_runtime_bin_;
    }
    // Nothing is cached when every candidate fails, so the next call probes again.
    co_return std::nullopt;
}

}  // namespace vt::container_runtime
