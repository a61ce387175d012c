#include "commands/tools/search/grep_walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include "commands/tools/search/folder_walk.h"
#include "commands/tools/search/grep_read_ahead.h"
#include "util/path_landing.h"

namespace vt::commands::tools {

namespace {

constexpr std::size_t kGrepLimit = 500;
// A file deeper than this below the searched folder is opened by the walk
// from its folder: the system opens no longer path whole.
constexpr std::size_t kLongestBelow = 2048;

bool skipped_name(std::string_view name) { return name.front() == '.' || name == "target" || name == "node_modules"; }

class GrepWalker final : public SteppedWalk {
public:
    GrepWalker(const FileSearch& search, std::string root, const GrepTuning& tuning, const std::optional<std::string>& workspace)
        : search_(search), root_(std::move(root)), tuning_(tuning), workspace_(workspace) {}

    bool advance(std::size_t steps) override {
        if (!started_) {
            started_ = true;
            start();
        }
        for (; steps > 0 && !stack_.empty() && !full(); --steps) step();
        if (!stack_.empty() && !full()) return false;
        if (read_ahead_) read_ahead_->drain();
        read_ahead_.reset();
        return true;
    }

    std::vector<std::string>& found() override { return found_; }

    bool outside_workspace() const override { return outside_workspace_; }

    bool hidden_home() const override { return hidden_home_; }

private:
    // What the walk notes of a folder: what its files' jobs share, made with the first of them.
    struct Judged {
        std::shared_ptr<const JobFolder> folder;
    };
    // The paths of the folder being walked: as the searched path names it, below
    // the searched folder, and canonical (links below the root are never
    // followed, so an entry's canonical path is its folder's and its own name).
    enum PathOf : std::size_t { kDir, kBelow, kCanonical };
    using Stack = FolderStack<Judged, 3>;

    bool full() const { return budget_.spent(); }

    // Opens the searched path and enters it (a folder) or searches it (a file).
    void start() {
        // The searched path is judged where it lands (a root that is itself a link
        // is followed, though not out of the workspace) and that very place is
        // opened, from "/" without following any link; a link swapped in after
        // the check is refused, not followed.
        auto start = land_start(root_, workspace_, tuning_.after_check, outside_workspace_);
        if (!start) return;
        const std::string& place = start->place;
        if (!workspace_ && !tuning_.hidden_allowed && lands_in_hidden_home(place)) {
            hidden_home_ = true;
            return;
        }
        if (place == "/") {
            top_ = Fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            enter_top(place);
        } else if (auto folder = util::open_landing_folder(place, false)) {
            std::string name(last_component(place));
            struct stat info {};
            if (::fstatat(folder->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
            if (S_ISDIR(info.st_mode)) {
                top_ = Fd(::openat(folder->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                enter_top(place);
            } else if (S_ISREG(info.st_mode) && !start->names_folder) {
                top_ = std::move(*folder);
                FileJob job;
                job.path = root_;
                job.name = std::string(last_component(root_));
                job.canonical = place;
                job.top = &top_;
                job.below = std::move(name);
                file(std::move(job), nullptr);
            }
        }
    }

    void enter_top(const std::string& canonical_top) {
        OpenFolder top;
        top.fd = Fd(::fcntl(top_.get(), F_DUPFD_CLOEXEC, 0));
        if (!identify(top)) return;
        stack_.path(kDir) = root_;
        stack_.path(kCanonical) = canonical_top;
        enter(std::move(top), "");
    }

    // One entry of the deepest folder, or leaving that folder once its entries are done.
    void step() {
        Stack::Frame& frame = stack_.top();
        if (frame.next == frame.entries.size()) {
            stack_.leave();
            return;
        }
        FolderEntry& entry = frame.entries[frame.next++];
        if (skipped_name(entry.name)) return;
        const EntryKind kind = own_kind(frame.folder.fd, entry.name, entry.kind);
        if (kind != EntryKind::dir && kind != EntryKind::file) return;
        if (kind == EntryKind::dir) {
            // Opened from its parent's descriptor, so a folder swapped for a
            // link after its parent was listed is not entered.
            OpenFolder inner = open_subfolder(frame.folder.fd, entry.name);
            if (inner.fd.get() < 0) return;
            enter(std::move(inner), entry.name);
            return;
        }
        FileJob job;
        auto& folder = frame.own.folder;
        if (!folder) {
            auto made = std::make_shared<JobFolder>();
            made->path = stack_.path(kDir);
            made->canonical = stack_.path(kCanonical);
            made->below = stack_.path(kBelow);
            folder = std::move(made);
        }
        job.folder = folder;
        job.name = std::move(entry.name);
        job.top = &top_;
        file(std::move(job), &frame.folder.fd);
    }

    // The searched folder itself stays open as `top_` while the stack closes its far folders.
    void enter(OpenFolder folder, std::string_view name) {
        // Opened just now: read from its start.
        auto entries = list_folder(folder.fd, false);
        stack_.enter(std::move(folder), name, std::move(entries), false, {});
        if (tuning_.listed) tuning_.listed(stack_.path(kDir));
    }

    // The first files are searched here; past those, workers read ahead of the
    // walk. A file too deep to be opened from the searched folder is opened
    // here and searched in its turn, once the files before it are done.
    void file(FileJob job, const Fd* folder) {
        if (tuning_.queued) tuning_.queued(job.folder ? join_path(job.folder->path, job.name) : job.path);
        if (folder && job.folder && job.folder->below.size() + 1 + job.name.size() > kLongestBelow) {
            job.opened = Fd(::openat(folder->get(), job.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
            if (job.opened.get() < 0) return;
            if (read_ahead_) read_ahead_->drain();
            LentBuffer buffer;
            take(search_(job, budget_, buffer.get()));
            return;
        }
        if (!read_ahead_ && (tuning_.workers == 0 || inline_files_ < tuning_.inline_files)) {
            ++inline_files_;
            LentBuffer buffer;
            take(search_(job, budget_, buffer.get()));
            return;
        }
        if (!read_ahead_) {
            read_ahead_.emplace(search_, tuning_, budget_, [this](std::vector<std::string>&& lines) { return take(std::move(lines)); });
        }
        read_ahead_->push(std::move(job));
    }

    bool take(std::vector<std::string>&& lines) {
        for (auto& line : lines) {
            if (!budget_.take(line)) {
                budget_.lines = 0;
                break;
            }
            found_.push_back(std::move(line));
        }
        return !full();
    }

    const FileSearch& search_;
    std::string root_;
    Fd top_;  // the searched folder, open until every file is searched
    const GrepTuning& tuning_;
    const std::optional<std::string>& workspace_;
    bool outside_workspace_ = false;
    bool hidden_home_ = false;
    bool started_ = false;
    Stack stack_;
    std::size_t inline_files_ = 0;
    GrepBudget budget_{kGrepLimit, kGrepAnswerBytes};
    std::optional<ReadAhead> read_ahead_;
    std::vector<std::string> found_;
};

}  // namespace

std::unique_ptr<SteppedWalk> grep_walk(const FileSearch& search, std::string root, const GrepTuning& tuning,
                                       const std::optional<std::string>& workspace) {
    return std::make_unique<GrepWalker>(search, std::move(root), tuning, workspace);
}

}  // namespace vt::commands::tools
