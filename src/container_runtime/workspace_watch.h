#pragma once
// Watches the folders mounted into a bot's container (inotify, every folder
// below them, new ones as they appear) for the places its covers must stand
// over: a name to cover that is made, moved in or written, a folder holding one
// moved in, or events the kernel lost. Each such change is counted and said to
// the owner from the watch's own thread, so the covers can be renewed within
// about a second, whether or not a call comes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/fd.h"
#include "util/result.h"

namespace vt::container_runtime {

// Folders one container's watch may hold: past it the watch is no longer whole
// and each call into the container walks its folders again (as does a watch the
// system's own limit stops).
inline constexpr std::size_t kWatchLimit = 100000;

class WorkspaceWatch {
public:
    // True for a host path (free of links) the container must not see.
    using ToCover = std::function<bool(const std::string& host_path)>;
    // Called on the watch's thread after each batch of events that changed something.
    using OnChange = std::function<void()>;

    // Watches each folder of `folders` and every folder below them (links are
    // not followed, places to cover not entered), within `limit` folders. Blocks
    // on the disk while it reads them: run it on the blocking pool. `name` (the
    // bot's id) is what its log lines say.
    static Result<std::shared_ptr<WorkspaceWatch>> start(std::string name, const std::vector<std::string>& folders, ToCover to_cover,
                                                         OnChange on_change, std::size_t limit = kWatchLimit);
    ~WorkspaceWatch();
    WorkspaceWatch(const WorkspaceWatch&) = delete;
    WorkspaceWatch& operator=(const WorkspaceWatch&) = delete;

    // The changes seen so far.
    std::uint64_t changes() const { return changes_.load(); }
    // True while every folder below the watched ones is watched.
    bool whole() const { return whole_.load(); }
    // True when no change was seen since `changes()` gave `count` and no event
    // waits to be read or is being read: nothing has moved since then.
    bool unchanged_since(std::uint64_t count) const;

private:
    WorkspaceWatch(std::string name, ToCover to_cover, OnChange on_change, std::size_t limit);
    // Watches `folder` and the folders below it; true when a place to cover lies in them.
    bool add_tree(const std::string& folder);
    bool add_folder(const std::string& folder);
    // Forgets `folder` and the folders below it (moved away).
    void drop_tree(const std::string& folder);
    void give_up(const std::string& why);
    void run();
    // Reads the events waiting; true when one changed what must be covered.
    bool read_events();

    std::string name_;
    ToCover to_cover_;
    OnChange on_change_;
    std::size_t limit_;
    std::vector<std::string> roots_;
    Fd inotify_;
    Fd wake_;
    // Watch descriptors and the folders they watch, both ways (the watch's thread only, once started).
    std::unordered_map<int, std::string> folders_;
    std::map<std::string, int> by_path_;
    std::atomic<std::uint64_t> changes_{0};
    std::atomic<bool> whole_{true};
    std::atomic<bool> reading_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace vt::container_runtime
