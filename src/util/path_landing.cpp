#include "util/path_landing.h"

#include <dirent.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include "util/os_error.h"
#include "util/path_text.h"

namespace vt::util {

namespace {

struct Component {
    std::string name;
    bool from_link = false;  // taken from a link's target, not from the path as given
};

std::vector<std::string> split_names(std::string_view path) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        if (end > at) names.emplace_back(path.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

// "a/", "a/." and "a/.." name a folder, so no file may be made there.
bool names_folder(std::string_view path) {
    return path.ends_with('/') || path == "." || path == ".." || path.ends_with("/.") || path.ends_with("/..");
}

Result<std::string> read_link(const std::string& path) {
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return fail(os_error_text(errno));
    if (static_cast<std::size_t>(n) >= target.size()) return fail(os_error_text(ENAMETOOLONG));
    target.resize(static_cast<std::size_t>(n));
    if (target.empty()) return fail(os_error_text(ENOENT));
    return target;
}

// The landing without its trailing separator, split at its last separator.
std::pair<std::string_view, std::string_view> folder_and_name(std::string_view landing) {
    std::string_view trimmed = landing;
    if (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
    auto slash = trimmed.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), landing};
    return {landing.substr(0, slash), landing.substr(slash + 1)};
}

// Refuses a link with the error that says so, where the open only said "not a folder".
int link_or(int error, int folder, const std::string& name) {
    struct stat info {};
    if (error == ENOTDIR && ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        return ELOOP;
    }
    return error;
}

}  // namespace

Result<PathLanding> path_landing(std::string_view path) {
    if (path.empty()) return fail(os_error_text(ENOENT));
    VT_TRY_VOID(check_path_text(path));
    PathLanding landing;
    std::string done;  // the folders reached so far; empty for the root
    if (!path.starts_with('/')) {
        char* cwd = ::getcwd(nullptr, 0);
        if (!cwd) return fail(os_error_text(errno));
        done = cwd;
        std::free(cwd);
        if (done == "/") done.clear();
    }
    std::deque<Component> todo;
    for (auto& name : split_names(path)) todo.push_back({std::move(name), false});
    bool folder = names_folder(path);
    int hops = 0;
    while (!todo.empty()) {
        Component next = std::move(todo.front());
        todo.pop_front();
        if (next.name == ".") continue;
        struct stat info {};
        if (next.name == "..") {
            // The parent of the folder really reached; one still to be made will be a plain folder.
            bool missing = ::lstat(done.empty() ? "/" : done.c_str(), &info) != 0 && errno == ENOENT;
            if (missing || S_ISDIR(info.st_mode)) {
                done.resize(done.empty() ? 0 : done.rfind('/'));
                continue;
            }
            todo.push_front(std::move(next));
            break;  // not a folder: the rest stays as written, and opening it fails there
        }
        std::string candidate = done + "/" + next.name;
        if (::lstat(candidate.c_str(), &info) != 0) {
            if (errno != ENOENT) {
                todo.push_front(std::move(next));
                break;
            }
            landing.missing_behind_link = landing.missing_behind_link || next.from_link;
            done = std::move(candidate);
            continue;
        }
        if (!S_ISLNK(info.st_mode)) {
            done = std::move(candidate);
            continue;
        }
        if (++hops > kMaxLinkHops) return fail(os_error_text(ELOOP));
        VT_TRY(auto target, read_link(candidate));
        // A final link names a folder when its target does.
        if (todo.empty()) folder = folder || names_folder(target);
        auto names = split_names(target);
        for (auto it = names.rbegin(); it != names.rend(); ++it) todo.push_front({std::move(*it), true});
        if (target.starts_with('/')) done.clear();
    }
    for (const auto& rest : todo) done += "/" + rest.name;
    landing.path = done.empty() ? "/" : std::move(done);
    if (folder && landing.path != "/") landing.path += '/';
    return landing;
}

Result<Fd> open_landing_folder(std::string_view landing, bool create) {
    Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return fail(os_error_text(errno));
    return open_folder_below(root, folder_and_name(landing).first, create);
}

Result<Fd> open_folder_below(const Fd& start, std::string_view relative, bool create) {
    Fd folder;
    for (auto& name : split_names(relative)) {
        // A landing holds neither; they only come from a path left as written.
        if (name == "." || name == "..") return fail(os_error_text(ENOTDIR));
        const int at = folder.get() < 0 ? start.get() : folder.get();
        constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(at, name.c_str(), kFlags);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error_text(errno));
            fd = ::openat(at, name.c_str(), kFlags);
        }
        if (fd < 0) return fail(os_error_text(link_or(errno, at, name)));
        folder = Fd(fd);
    }
    if (folder.get() >= 0) return folder;
    // No names: `start` itself, as a descriptor of its own.
    int fd = ::fcntl(start.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(os_error_text(errno));
    return Fd(fd);
}

Result<Fd> open_landing_file(const Fd& folder, std::string_view landing, int flags, mode_t mode) {
    std::string name(folder_and_name(landing).second);
    // The root itself, the only landing without a last component.
    if (name.empty() || name == "/") return fail(os_error_text(EISDIR));
    int fd = ::openat(folder.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
    if (fd < 0) return fail(os_error_text(errno));
    return Fd(fd);
}

namespace {

bool is_special(mode_t mode) { return !S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode); }

}  // namespace

Result<Fd> open_landing_regular(const Fd& folder, std::string_view landing, int flags, mode_t mode) {
    const std::string name(folder_and_name(landing).second);
    struct stat info {};
    // Opening a device or a FIFO can block or act by itself (a terminal master is made on open).
    if (!name.empty() && ::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && is_special(info.st_mode)) {
        return fail(std::string(kNotRegularFile));
    }
    VT_TRY(auto file, open_landing_file(folder, landing, flags | O_NONBLOCK, mode));
    if (::fstat(file.get(), &info) != 0) return fail(os_error_text(errno));
    if (S_ISDIR(info.st_mode)) return fail(os_error_text(EISDIR));
    if (!S_ISREG(info.st_mode)) return fail(std::string(kNotRegularFile));
    return file;
}

bool landing_within(std::string_view landing, std::string_view folder) {
    auto trim = [](std::string_view p) {
        while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
        return p;
    };
    landing = trim(landing);
    folder = trim(folder);
    if (folder == "/") return landing.starts_with('/');
    return landing == folder || (landing.starts_with(folder) && landing[folder.size()] == '/');
}

Result<Fd> open_below(const Fd& start, std::string_view relative, int flags) {
    const std::string path(relative);
    VT_TRY_VOID(check_path_text(path));
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    // One call where the kernel has it (5.6 on); before that, one name at a time.
    long fd = ::syscall(SYS_openat2, start.get(), path.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    if (errno != ENOSYS) return fail(os_error_text(errno));
    VT_TRY(auto folder, open_folder_below(start, folder_and_name(path).first, false));
    return open_landing_file(folder, path, flags);
}

Result<void> remove_tree_no_follow(const Fd& folder, const std::string& name) {
    struct stat info {};
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return fail(os_error_text(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) return fail(os_error_text(errno));
        return {};
    }
    Fd inner(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (inner.get() < 0) return fail(os_error_text(link_or(errno, folder.get(), name)));
    // The names are read first, so the listing holds no descriptor while the walk goes deeper.
    std::vector<std::string> names;
    {
        int listing = ::fcntl(inner.get(), F_DUPFD_CLOEXEC, 0);
        if (listing < 0) return fail(os_error_text(errno));
        DIR* dir = ::fdopendir(listing);
        if (!dir) {
            int error = errno;
            ::close(listing);
            return fail(os_error_text(error));
        }
        while (dirent* entry = ::readdir(dir)) {
            std::string_view n = entry->d_name;
            if (n != "." && n != "..") names.emplace_back(n);
        }
        ::closedir(dir);
    }
    for (const auto& n : names) VT_TRY_VOID(remove_tree_no_follow(inner, n));
    if (::unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(os_error_text(errno));
    return {};
}

}  // namespace vt::util
