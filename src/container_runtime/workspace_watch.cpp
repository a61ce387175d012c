#include "container_runtime/workspace_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "container_runtime/masks.h"
#include "util/log.h"
#include "util/log_safe.h"
#include "util/os_error.h"

namespace vt::container_runtime {

namespace {

// What a change to a place to cover looks like from its folder: a name made or
// moved in, a file written and closed; a folder moved away is forgotten.
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_ONLYDIR | IN_DONT_FOLLOW;

}  // namespace

WorkspaceWatch::WorkspaceWatch(std::string name, ToCover to_cover, OnChange on_change, std::size_t limit)
    : name_(std::move(name)), to_cover_(std::move(to_cover)), on_change_(std::move(on_change)), limit_(limit) {}

Result<std::shared_ptr<WorkspaceWatch>> WorkspaceWatch::start(std::string name, const std::vector<std::string>& folders, ToCover to_cover,
                                                              OnChange on_change, std::size_t limit) {
    std::shared_ptr<WorkspaceWatch> watch(new WorkspaceWatch(std::move(name), std::move(to_cover), std::move(on_change), limit));
    watch->inotify_ = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (watch->inotify_.get() < 0) return fail("Cannot watch the bot's folders: " + os_error_text(errno));
    watch->wake_ = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (watch->wake_.get() < 0) return fail("Cannot watch the bot's folders: " + os_error_text(errno));
    watch->roots_ = folders;
    // What these folders hold now is the walk's to cover; from here on, the watch's.
    for (const auto& folder : folders) (void)watch->add_tree(folder);
    watch->thread_ = std::thread([w = watch.get()] { w->run(); });
    return watch;
}

WorkspaceWatch::~WorkspaceWatch() {
    stopping_ = true;
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
        thread_.join();
    }
}

bool WorkspaceWatch::unchanged_since(std::uint64_t count) const {
    // Read in this order: an event queued before this call is either still
    // waiting, being read, or already counted.
    int waiting = 0;
    if (::ioctl(inotify_.get(), FIONREAD, &waiting) != 0 || waiting > 0) return false;
    return !reading_.load() && changes_.load() == count;
}

void WorkspaceWatch::give_up(const std::string& why) {
    if (!whole_.exchange(false)) return;
    log::get("vaxo_trel_lib::container_runtime")
        ->warn("[container] the folders of bot {} are no longer watched whole ({}); each call into its container checks them again",
               util::log_safe(name_), why);
}

bool WorkspaceWatch::add_folder(const std::string& folder) {
    if (!by_path_.count(folder) && folders_.size() >= limit_) {
        give_up("more than " + std::to_string(limit_) + " folders");
        return false;
    }
    const int wd = ::inotify_add_watch(inotify_.get(), folder.c_str(), kFolderEvents);
    if (wd < 0) {
        const int error = errno;
        // The system's own limit of watches (or of their memory).
        if (error == ENOSPC || error == ENOMEM) give_up(os_error_text(error));
        // Gone, no longer a folder, or closed to this account (the walk covers such a folder whole).
        return false;
    }
    // A folder moved within the watched ones keeps its watch under its new path.
    if (auto old = folders_.find(wd); old != folders_.end() && old->second != folder) by_path_.erase(old->second);
    folders_[wd] = folder;
    by_path_[folder] = wd;
    return true;
}

bool WorkspaceWatch::add_tree(const std::string& folder) {
    bool found = false;
    std::vector<std::string> pending{folder};
    while (!pending.empty() && !stopping_) {
        std::string current = std::move(pending.back());
        pending.pop_back();
        // Watched before it is read: what is made in it meanwhile comes as an event.
        if (!add_folder(current)) continue;
        int fd = ::open(current.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        DirHandle dir(::fdopendir(fd));
        if (!dir) {
            ::close(fd);
            continue;
        }
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            const unsigned char type = entry_type(dir.get(), *entry);
            if (type == DT_UNKNOWN) continue;
            if (type == DT_LNK) continue;
            std::string path = joined(current, name);
            if (to_cover_(path)) {
                found = true;
                continue;
            }
            if (type == DT_DIR) pending.push_back(std::move(path));
        }
    }
    return found;
}

void WorkspaceWatch::drop_tree(const std::string& folder) {
    auto forget = [&](std::map<std::string, int>::iterator it) {
        ::inotify_rm_watch(inotify_.get(), it->second);
        folders_.erase(it->second);
        return by_path_.erase(it);
    };
    if (auto it = by_path_.find(folder); it != by_path_.end()) forget(it);
    const std::string below = folder + "/";
    for (auto it = by_path_.lower_bound(below); it != by_path_.end() && it->first.compare(0, below.size(), below) == 0;) it = forget(it);
}

bool WorkspaceWatch::read_events() {
    bool changed = false;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                // Events were lost: whatever they said may have happened, and new folders may be unwatched.
                changed = true;
                for (const auto& root : roots_) (void)add_tree(root);
                continue;
            }
            auto folder = folders_.find(event->wd);
            if (folder == folders_.end()) continue;
            if (event->mask & IN_IGNORED) {
                if (auto path = by_path_.find(folder->second); path != by_path_.end() && path->second == event->wd) by_path_.erase(path);
                folders_.erase(folder);
                continue;
            }
            if (event->len == 0) continue;
            const std::string path = joined(folder->second, event->name);
            if (event->mask & IN_MOVED_FROM) {
                if (event->mask & IN_ISDIR) drop_tree(path);
                continue;
            }
            if (to_cover_(path)) {
                changed = true;
                continue;
            }
            // A folder made or moved in may already hold places to cover.
            if ((event->mask & (IN_CREATE | IN_MOVED_TO)) && (event->mask & IN_ISDIR) && add_tree(path)) changed = true;
        }
    }
    return changed;
}

void WorkspaceWatch::run() {
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    while (!stopping_) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            give_up(os_error_text(errno));
            return;
        }
        if (fds[1].revents != 0) return;
        reading_ = true;
        const bool changed = read_events();
        if (changed) changes_.fetch_add(1);
        reading_ = false;
        if (changed) on_change_();
    }
}

}  // namespace vt::container_runtime
