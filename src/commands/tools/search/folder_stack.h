#pragma once
// The stack of folders a walk is in, shared by the glob and grep walks: each
// folder opened through a descriptor (folder_walk.h), its entries and the next
// one to take, the walk's paths kept once and grown by a name per folder, and
// only the deepest folders held open. Also where a walk starts: its path judged
// where it lands, against the workspace, before that very place is opened.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/tools/search/folder_walk.h"
#include "commands/tools/tool_basics.h"
#include "util/fd.h"

namespace vt::commands::tools {

// A walk that can go on a few steps at a time, from any thread, one at a time.
class SteppedWalk {
public:
    SteppedWalk() = default;
    virtual ~SteppedWalk() = default;
    SteppedWalk(const SteppedWalk&) = delete;
    SteppedWalk& operator=(const SteppedWalk&) = delete;

    // Goes on for at most `steps` steps; true once the walk is over.
    virtual bool advance(std::size_t steps) = 0;
    // What the walk answers, in the order found; all of it once the walk is over.
    virtual std::vector<std::string>& found() = 0;
    // True when the walk did not start: its starting path lands outside the workspace.
    virtual bool outside_workspace() const = 0;
    // True when the walk stopped without an answer: with no workspace, it would
    // go into a hidden place of the home (lands_in_hidden_home) without the
    // user's yes (kHiddenHomeText).
    virtual bool hidden_home() const = 0;
};

// The last name of `path`, trailing "/" left out.
std::string_view last_component(std::string_view path);

// Where a walk's starting path lands.
struct StartPlace {
    std::string place;          // without a trailing "/", "/" for the root
    bool names_folder = false;  // the landing was written as a folder's ("…/")
};

// Judges `path` where it lands (every link followed): nullopt when it lands
// nowhere, or outside `workspace` (then `outside` is set). `after_check` runs
// once the path has passed.
std::optional<StartPlace> land_start(const std::string& path, const std::optional<std::string>& workspace, const AfterCheck& after_check,
                                     bool& outside);

// The folder at the landing `place`, opened without following a link at its
// end: a link swapped in after the check is refused, not followed.
Fd open_landed_folder(const std::string& place);

// The folders from a walk's first down to the one being walked, each with
// `Own`, what the walk itself notes of it, and `Paths` texts that name the
// folder being walked (a walk's relative path, its canonical path, ...): kept
// once, each grown by a name as a folder is entered and cut back as it is
// left. Only the deepest kOpenFolders folders stay open, and those a link led
// away from (".." of a folder reached through a link is not the folder above
// it); a closed folder is opened again through ".." of the folder below it,
// and must be the very folder it was.
template <class Own, std::size_t Paths>
class FolderStack {
public:
    struct Frame {
        OpenFolder folder;  // closed while far above the deepest folder
        std::vector<FolderEntry> entries;
        std::size_t next = 0;
        bool through_link = false;  // reached through a link, not from the folder above by name
        std::array<std::size_t, Paths> sizes{};
        Own own{};
    };

    bool empty() const { return frames_.empty(); }
    Frame& top() { return frames_.back(); }
    const Frame& top() const { return frames_.back(); }
    std::string& path(std::size_t i) { return paths_[i]; }
    const std::string& path(std::size_t i) const { return paths_[i]; }

    // Enters `folder`, which is named `name` in the folder being walked (the
    // first folder leaves the paths as they were set).
    Frame& enter(OpenFolder folder, std::string_view name, std::vector<FolderEntry> entries, bool through_link, Own own) {
        if (!frames_.empty()) {
            for (auto& path : paths_) append_name(path, name);
        }
        Frame frame;
        frame.folder = std::move(folder);
        frame.entries = std::move(entries);
        frame.through_link = through_link;
        for (std::size_t i = 0; i < Paths; ++i) frame.sizes[i] = paths_[i].size();
        frame.own = std::move(own);
        if (frames_.size() >= kOpenFolders) {
            const std::size_t far = frames_.size() - kOpenFolders;
            if (!frames_[far + 1].through_link) {
                // Its identity, for the check when it is opened again; a folder
                // that gives none will not pass that check.
                OpenFolder& closing = frames_[far].folder;
                if (closing.dev == 0 && closing.ino == 0) identify(closing);
                closing.fd.reset();
            }
        }
        frames_.push_back(std::move(frame));
        return frames_.back();
    }

    // Leaves the folder being walked for the one above it. A folder moved away
    // meanwhile leads elsewhere: the walk ends there, and the stack is empty.
    void leave() {
        Frame done = std::move(frames_.back());
        frames_.pop_back();
        if (frames_.empty()) return;
        Frame& parent = frames_.back();
        if (parent.folder.fd.get() < 0 && !reopen_parent(done.folder.fd, parent.folder)) {
            frames_.clear();
            return;
        }
        for (std::size_t i = 0; i < Paths; ++i) paths_[i].resize(parent.sizes[i]);
    }

private:
    std::vector<Frame> frames_;
    std::array<std::string, Paths> paths_;
};

}  // namespace vt::commands::tools
