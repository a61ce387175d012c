#include "container_runtime/masks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "core/app.h"
#include "util/app_folders.h"
#include "util/fd.h"
#include "util/os_error.h"
#include "util/path_landing.h"

namespace vt::container_runtime {

namespace {

using policies::mount::MountAllowlist;

std::string without_trailing_slash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::optional<std::string> landing_of(std::string_view path) {
    auto landing = util::path_landing(path);
    if (!landing) return std::nullopt;
    return without_trailing_slash(landing->path);
}

std::string joined(const std::string& folder, std::string_view name) {
    std::string out = folder;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// One mounted folder's walk: host paths are judged, container paths are covered.
class Walk {
public:
    Walk(const AppFolders& folders, const MountAllowlist& allowlist, const std::string& empty_folder, std::size_t walk_limit,
         std::size_t mask_limit, std::vector<ContainerMount>& covers)
        : folders_(folders),
          allowlist_(allowlist),
          empty_folder_(empty_folder),
          walk_limit_(walk_limit),
          mask_limit_(mask_limit),
          covers_(covers) {}

    // True when the host tools refuse the place, or it is one of the app's own folders.
    bool hidden(const std::string& host_path) const {
        if (std::find(folders_.hidden.begin(), folders_.hidden.end(), host_path) != folders_.hidden.end()) return true;
        return policies::mount::is_path_blocked_by_policy(host_path, std::optional<std::string>(), allowlist_);
    }

    // Walks `host` (a folder free of links), mounted at `container`.
    Result<void> run(const std::string& host, const std::string& container) {
        mount_ = host;
        struct Pending {
            std::string host, container;
        };
        std::vector<Pending> pending{{host, container}};
        while (!pending.empty()) {
            Pending folder = std::move(pending.back());
            pending.pop_back();
            int fd = ::open(folder.host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0) {
                const int error = errno;
                // Gone, or no longer a folder, since its parent was read: nothing there to cover.
                if (error == ENOENT || error == ENOTDIR || error == ELOOP) continue;
                if (error == EACCES || error == EPERM) {
                    // What this account cannot list, the container (the same account, fewer groups)
                    // cannot list either; if it could still pass through, cover the folder whole.
                    if (::access(folder.host.c_str(), X_OK) == 0) VT_TRY_VOID(cover(folder.container, true));
                    continue;
                }
                return check_failed(folder.host, os_error_text(error));
            }
            DirHandle dir(::fdopendir(fd));
            if (!dir) {
                const int error = errno;
                ::close(fd);
                return check_failed(folder.host, os_error_text(error));
            }
            for (;;) {
                errno = 0;
                const dirent* entry = ::readdir(dir.get());
                if (!entry) {
                    if (errno != 0) return check_failed(folder.host, os_error_text(errno));
                    break;
                }
                const std::string_view name = entry->d_name;
                if (name == "." || name == "..") continue;
                if (++seen_ > walk_limit_) {
                    return fail("Cannot check '" + mount_ + "' for places the container must not see: it holds more than " +
                                std::to_string(walk_limit_) + " entries");
                }
                unsigned char type = entry->d_type;
                if (type == DT_UNKNOWN) {
                    struct stat info {};
                    if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
                    type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
                }
                // A link holds nothing itself: inside the container it leads to what the container
                // sees at its target, which is covered where it is mounted.
                if (type == DT_LNK) continue;
                std::string host_path = joined(folder.host, name);
                std::string container_path = joined(folder.container, name);
                if (hidden(host_path)) {
                    VT_TRY_VOID(cover(container_path, type == DT_DIR));
                    continue;
                }
                if (type == DT_DIR) pending.push_back({std::move(host_path), std::move(container_path)});
            }
        }
        return {};
    }

private:
    Result<void> cover(const std::string& container_path, bool folder) {
        // The engines read a mount's paths up to the first ':'.
        if (container_path.find(':') != std::string::npos) {
            return fail("Cannot hide '" + container_path + "' from the container: its path holds a ':'");
        }
        for (const auto& c : covers_) {
            if (c.container_path == container_path) return {};
        }
        if (covers_.size() >= mask_limit_) {
            return fail("Cannot hide the places the container must not see in '" + mount_ + "': there are more than " +
                        std::to_string(mask_limit_));
        }
        covers_.push_back(ContainerMount{folder ? empty_folder_ : std::string(kEmptyFile), container_path, true});
        return {};
    }

    Result<void> check_failed(const std::string& path, const std::string& reason) const {
        return fail("Cannot check '" + path + "' for places the container must not see: " + reason);
    }

    const AppFolders& folders_;
    const MountAllowlist& allowlist_;
    const std::string& empty_folder_;
    const std::size_t walk_limit_;
    const std::size_t mask_limit_;
    std::vector<ContainerMount>& covers_;
    std::string mount_;
    std::size_t seen_ = 0;
};

}  // namespace

Result<std::string> prepare_empty_folder(const std::filesystem::path& parent) {
    // The app's own: owner-only from the start.
    if (auto error = util::make_owner_only_folder(parent, util::Existing::Kept)) {
        return fail("Cannot make the folder '" + parent.string() + "': " + os_error_text(error.value()));
    }
    const std::filesystem::path folder = parent / "empty";
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::mkdir(folder.c_str(), 0500) == 0) return folder.string();
        if (errno != EEXIST) return fail("Cannot make the folder '" + folder.string() + "': " + os_error_text(errno));
        struct stat info {};
        if (::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 0222) == 0) {
            Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            DirHandle dir(fd.get() >= 0 ? ::fdopendir(fd.get()) : nullptr);
            if (dir) {
                fd.release();
                bool empty = true;
                while (const dirent* entry = ::readdir(dir.get())) {
                    const std::string_view name = entry->d_name;
                    empty = empty && (name == "." || name == "..");
                }
                if (empty) return folder.string();
            }
        }
        // Something else took the name: it goes, and a fresh empty folder takes its place.
        Fd holder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (holder.get() < 0) return fail("Cannot open the folder '" + parent.string() + "': " + os_error_text(errno));
        // A link keeps its mode; a folder of ours must be writable for its entries to go.
        ::fchmodat(AT_FDCWD, folder.c_str(), 0700, AT_SYMLINK_NOFOLLOW);
        VT_TRY_VOID(util::remove_tree_no_follow(holder, "empty"));
    }
    return fail("Cannot make the folder '" + folder.string() + "': it keeps being replaced");
}

std::string cover_fingerprint(const std::string& workspace_host, const std::vector<ContainerMount>& mounts,
                              const std::vector<ContainerMount>& covers) {
    auto host_of = [&](const std::string& container) -> std::optional<std::string> {
        auto under = [&](const std::string& base) -> std::optional<std::string> {
            if (container == base) return std::string();
            if (container.size() > base.size() && container.compare(0, base.size(), base) == 0 && container[base.size()] == '/') {
                return container.substr(base.size());
            }
            return std::nullopt;
        };
        if (auto rest = under(kContainerWorkspace)) return workspace_host + *rest;
        for (const auto& m : mounts) {
            if (auto rest = under(m.container_path)) return m.host_path + *rest;
        }
        return std::nullopt;
    };
    std::string out;
    for (const auto& c : covers) {
        out += c.container_path;
        out += '\0';
        struct stat info {};
        auto host = host_of(c.container_path);
        if (host && ::lstat(host->c_str(), &info) == 0) {
            out += std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
        }
        out += '\n';
    }
    return out;
}

AppFolders app_folders(const App& app, std::string_view managed_root) {
    AppFolders out;
    std::vector<std::string> candidates;
    if (auto config = app.app_config_dir()) candidates.push_back(config->string());
    if (auto data = app.app_data_dir()) candidates.push_back(data->string());
    if (!managed_root.empty()) {
        candidates.emplace_back(managed_root);
        if (auto landing = landing_of(managed_root)) out.managed_root = *landing;
    }
    for (const auto& c : candidates) {
        auto landing = landing_of(c);
        if (landing && *landing != "/") out.hidden.push_back(*landing);
    }
    return out;
}

Result<MaskPlan> plan_masks(const std::string& workspace_host, std::vector<ContainerMount> mounts, const AppFolders& folders,
                            const MountAllowlist& allowlist, const std::string& empty_folder, std::size_t walk_limit,
                            std::size_t mask_limit) {
    if (empty_folder.find(':') != std::string::npos) {
        return fail("Cannot hide places from the container with '" + empty_folder + "': its path holds a ':'");
    }
    MaskPlan plan;
    Walk walk(folders, allowlist, empty_folder, walk_limit, mask_limit, plan.covers);

    const std::string workspace = without_trailing_slash(workspace_host);
    // A bot's own workspace may lie in the managed root (and so in the data folder
    // that holds it), never in the app's other places nor be that root itself.
    const bool own_managed_folder =
        !folders.managed_root.empty() && workspace != folders.managed_root && util::landing_within(workspace, folders.managed_root);
    std::string holder;  // the innermost place that holds it
    for (const auto& place : folders.hidden) {
        if (!util::landing_within(workspace, place)) continue;
        if (own_managed_folder && util::landing_within(folders.managed_root, place)) continue;
        if (place.size() > holder.size()) holder = place;
    }
    if (!holder.empty()) {
        return fail("Cannot mount '" + workspace + "' into the container: it lies in '" + holder + "', which the container must not see");
    }
    VT_TRY_VOID(walk.run(workspace, kContainerWorkspace));

    for (auto& mount : mounts) {
        const std::string host = without_trailing_slash(mount.host_path);
        // A folder wholly in a hidden place is not mounted at all.
        bool inside_hidden = walk.hidden(host);
        for (const auto& place : folders.hidden) inside_hidden = inside_hidden || util::landing_within(host, place);
        if (inside_hidden) continue;
        VT_TRY_VOID(walk.run(host, mount.container_path));
        plan.mounts.push_back(std::move(mount));
    }

    // A cover over a folder another mount lies in would hide that mount's way in.
    for (const auto& cover : plan.covers) {
        for (const auto& mount : plan.mounts) {
            if (mount.container_path != cover.container_path && util::landing_within(mount.container_path, cover.container_path)) {
                return fail("Cannot hide '" + cover.container_path + "' from the container: '" + mount.container_path +
                            "' is mounted inside it");
            }
        }
    }
    std::sort(plan.covers.begin(), plan.covers.end(),
              [](const ContainerMount& a, const ContainerMount& b) { return a.container_path < b.container_path; });
    return plan;
}

}  // namespace vt::container_runtime
