#include "container_runtime/masks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <map>
#include <optional>
#include <set>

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

// One mounted folder's walk: host paths are judged, container paths are covered.
class Walk {
public:
    Walk(const AppFolders& folders, const MountAllowlist& allowlist, const std::string& empty_folder, std::size_t walk_limit,
         std::vector<ContainerMount>& covers)
        : folders_(folders), allowlist_(allowlist), empty_folder_(empty_folder), walk_limit_(walk_limit), covers_(covers) {}

    // True when the host tools refuse the place, or it is one of the app's own folders.
    bool hidden(const std::string& host_path) const { return place_to_cover(host_path, folders_, allowlist_); }

    // Places to cover whose container path no mount can name (masks.h).
    const std::vector<std::string>& unnameable() const { return unnameable_; }
    // Folders (container paths) left unread past the walk's bound.
    const std::vector<std::string>& unread() const { return unread_; }

    // Walks `host` (a folder free of links), mounted at `container`.
    Result<void> run(const std::string& host, const std::string& container) {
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
                    if (::access(folder.host.c_str(), X_OK) == 0) cover(folder.container, true);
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
                    // Past the bound, what is left unread is covered whole: this folder and those waiting.
                    unread_.push_back(folder.container);
                    for (const auto& waiting : pending) unread_.push_back(waiting.container);
                    return {};
                }
                const unsigned char type = entry_type(dir.get(), *entry);
                if (type == DT_UNKNOWN) continue;
                // A link holds nothing itself: inside the container it leads to what the container
                // sees at its target, which is covered where it is mounted.
                if (type == DT_LNK) continue;
                std::string host_path = joined(folder.host, name);
                std::string container_path = joined(folder.container, name);
                if (hidden(host_path)) {
                    cover(container_path, type == DT_DIR);
                    continue;
                }
                if (type == DT_DIR) pending.push_back({std::move(host_path), std::move(container_path)});
            }
        }
        return {};
    }

private:
    void cover(const std::string& container_path, bool folder) {
        // The engines read a mount's paths up to the first ':': a folder holding it is covered instead.
        if (container_path.find(':') != std::string::npos) {
            unnameable_.push_back(container_path);
            return;
        }
        // The same place met again through a second mount is covered once.
        if (!covered_.insert(container_path).second) return;
        covers_.push_back(ContainerMount{folder ? empty_folder_ : std::string(kEmptyFile), container_path, true});
    }

    Result<void> check_failed(const std::string& path, const std::string& reason) const {
        return fail("Cannot check '" + path + "' for places the container must not see: " + reason);
    }

    const AppFolders& folders_;
    const MountAllowlist& allowlist_;
    const std::string& empty_folder_;
    const std::size_t walk_limit_;
    std::vector<ContainerMount>& covers_;
    std::set<std::string> covered_;
    std::vector<std::string> unnameable_;
    std::vector<std::string> unread_;
    std::size_t seen_ = 0;
};

// The folder that holds `path` ("" for "/" and for a bare name).
std::string parent_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::size_t depth_of(const std::string& path) { return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')); }

// Keeps the covers within `limit` mounts, whatever a bot makes in its folders:
// a folder (below a mounted folder) holding more than `most` covers is covered
// whole instead, the innermost first, `most` halving while they are too many;
// past that, a mounted folder holding the most covers is hidden whole (the
// workspace by a cover over it, another by leaving it out). A place a mount
// cannot name (`unnameable`) is hidden by a cover over the innermost folder
// holding it that one can name, and a folder the walk left `unread` by one over
// it. A cover over a folder hides more, never less; a folder that holds
// another mount is never covered (its way in would go).
void bound_covers(MaskPlan& plan, const std::vector<std::string>& unnameable, const std::vector<std::string>& unread, std::size_t limit,
                  const std::string& empty_folder) {
    if (plan.covers.size() <= limit && unnameable.empty() && unread.empty()) return;
    std::vector<std::string> roots{kContainerWorkspace};
    for (const auto& m : plan.mounts) roots.push_back(m.container_path);
    auto root_of = [&](const std::string& path) {
        std::string best;
        for (const auto& r : roots) {
            if (r.size() > best.size() && path != r && util::landing_within(path, r)) best = r;
        }
        return best;
    };
    auto holds_mount = [&](const std::string& folder) {
        return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return util::landing_within(r, folder); });
    };
    std::set<std::string> whole;        // folders covered whole
    std::set<std::string> whole_roots;  // mounted folders hidden whole
    auto inside_whole = [&](const std::string& place) {
        for (auto up = parent_of(place); !up.empty(); up = parent_of(up)) {
            if (whole.count(up)) return true;
        }
        return false;
    };
    // `folder` covered whole, or the innermost folder holding it that a mount can name.
    auto cover_from = [&](std::string folder) {
        if (std::find(roots.begin(), roots.end(), folder) != roots.end()) {
            whole_roots.insert(folder);
            return;
        }
        const std::string root = root_of(folder);
        while (folder.size() > root.size() && (folder.find(':') != std::string::npos || holds_mount(folder))) folder = parent_of(folder);
        if (folder.size() > root.size()) whole.insert(folder);
        else whole_roots.insert(root);
    };
    for (const auto& place : unnameable) cover_from(parent_of(place));
    for (const auto& folder : unread) cover_from(folder);
    for (std::size_t most = kFolderCoverLimit; most >= 1; most /= 2) {
        // The covers each folder below a mounted one holds, a folder covered whole counting once.
        std::map<std::string, std::size_t> held;
        std::set<std::string> counted;
        auto count = [&](const std::string& place) {
            if (inside_whole(place) || !counted.insert(place).second) return;
            const std::string root = root_of(place);
            for (auto up = parent_of(place); up.size() > root.size(); up = parent_of(up)) ++held[up];
        };
        for (const auto& c : plan.covers) count(c.container_path);
        for (const auto& folder : whole) count(folder);
        std::size_t total = counted.size();
        if (total <= limit) break;
        std::vector<std::string> folders;
        for (const auto& entry : held) folders.push_back(entry.first);
        std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return depth_of(a) > depth_of(b); });
        for (const auto& folder : folders) {
            const std::size_t now = held[folder];
            if (now <= most || total <= limit || holds_mount(folder)) continue;
            whole.insert(folder);
            total -= now - 1;
            const std::string root = root_of(folder);
            for (auto up = parent_of(folder); up.size() > root.size(); up = parent_of(up)) held[up] -= now - 1;
        }
    }
    std::vector<ContainerMount> kept;
    for (auto& c : plan.covers) {
        if (!inside_whole(c.container_path) && !whole.count(c.container_path)) kept.push_back(std::move(c));
    }
    for (const auto& folder : whole) {
        if (!inside_whole(folder)) kept.push_back(ContainerMount{empty_folder, folder, true});
    }
    plan.covers = std::move(kept);
    auto hide_root = [&](const std::string& root) {
        std::erase_if(plan.covers, [&](const ContainerMount& c) { return util::landing_within(c.container_path, root); });
        if (root == kContainerWorkspace) {
            plan.covers.push_back(ContainerMount{empty_folder, kContainerWorkspace, true});
        } else {
            std::erase_if(plan.mounts, [&](const ContainerMount& m) { return m.container_path == root; });
            std::erase_if(roots, [&](const std::string& r) { return r == root; });
        }
    };
    for (const auto& root : whole_roots) hide_root(root);
    // Still too many: whole mounted folders go, the one holding the most first.
    while (plan.covers.size() > limit) {
        std::map<std::string, std::size_t> per_root;
        for (const auto& c : plan.covers) {
            if (c.container_path != kContainerWorkspace) ++per_root[root_of(c.container_path)];
        }
        auto most = std::max_element(per_root.begin(), per_root.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        if (most == per_root.end()) break;
        hide_root(most->first);
    }
}

}  // namespace

bool place_to_cover(const std::string& host_path, const AppFolders& folders, const MountAllowlist& allowlist) {
    if (std::find(folders.hidden.begin(), folders.hidden.end(), host_path) != folders.hidden.end()) return true;
    return policies::mount::is_path_blocked_by_policy(host_path, std::optional<std::string>(), allowlist);
}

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
    Walk walk(folders, allowlist, empty_folder, walk_limit, plan.covers);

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

    bound_covers(plan, walk.unnameable(), walk.unread(), mask_limit, empty_folder);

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

unsigned char entry_type(DIR* dir, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) return entry.d_type;
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    return S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
}

std::string joined(const std::string& folder, std::string_view name) {
    std::string out = folder;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

}  // namespace vt::container_runtime
