#include "commands/tools/grep_walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include "commands/tools/folder_walk.h"
#include "commands/tools/grep_read_ahead.h"
#include "util/path_landing.h"
#include "util/utf8.h"

namespace vt::commands::tools {

namespace {

constexpr std::size_t kGrepLimit = 500;
// A file deeper than this below the searched folder is opened by the walk
// from its folder: the system opens no longer path whole.
constexpr std::size_t kLongestBelow = 2048;

bool skipped_name(std::string_view name) { return name.front() == '.' || name == "target" || name == "node_modules"; }

std::string_view last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

class GrepWalk::Walker {
public:
    Walker(const FileSearch& search, std::string root, const GrepTuning& tuning, const std::optional<std::string>& workspace)
        : search_(search), root_(std::move(root)), tuning_(tuning), workspace_(workspace) {}

    bool advance(std::size_t steps) {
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

    std::vector<std::string>& found() { return found_; }

    bool outside_workspace() const { return outside_workspace_; }

private:
    // A folder being walked. The paths of the folder being walked are kept
    // once, in `dir_`, `below_` and `canonical_`; a frame notes their lengths.
    struct Frame {
        OpenFolder folder;  // closed while far above the deepest folder
        std::shared_ptr<const WalkCheck::Folder> check;
        std::vector<FolderEntry> entries;
        std::size_t next = 0;
        std::size_t dir_size = 0, below_size = 0, canonical_size = 0;
    };

    bool full() const { return budget_.spent(); }

    // Opens the searched path and enters it (a folder) or searches it (a file).
    void start() {
        // The searched path is judged where it lands (a root that is itself a link
        // is followed, though not out of the workspace) and that very place is
        // opened, from "/" without following any link; a link swapped in after
        // the check is refused, not followed.
        auto landing = util::path_landing(root_);
        if (!landing) return;
        if (workspace_ && lands_outside_workspace(landing->path, *workspace_)) {
            outside_workspace_ = true;
            return;
        }
        if (tuning_.after_check) tuning_.after_check();
        std::string place = landing->path;
        const bool names_folder = place.size() > 1 && place.back() == '/';
        if (names_folder) place.pop_back();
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
            } else if (S_ISREG(info.st_mode) && !names_folder) {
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

    // Links below the root are never followed, so an entry's canonical path is
    // its folder's canonical path and its own name.
    void enter_top(const std::string& canonical_top) {
        OpenFolder top;
        top.fd = Fd(::fcntl(top_.get(), F_DUPFD_CLOEXEC, 0));
        if (!identify(top)) return;
        dir_ = root_;
        canonical_ = canonical_top;
        enter(std::move(top));
    }

    // One entry of the deepest folder, or leaving that folder once its entries are done.
    void step() {
        Frame& frame = stack_.back();
        if (frame.next == frame.entries.size()) {
            leave();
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
            extend(entry.name);
            enter(std::move(inner));
            return;
        }
        FileJob job;
        job.below = join_path(below_, entry.name);
        job.relative = utf8::lossy(job.below);
        // The folder is judged with its first file.
        if (!frame.check) frame.check = search_.check().folder(dir_, canonical_);
        if (search_.check().needs_whole(*frame.check, entry.name)) {
            job.path = join_path(dir_, entry.name);
            job.canonical = join_path(canonical_, entry.name);
        } else {
            job.folder = frame.check;
        }
        job.name = std::move(entry.name);
        job.top = &top_;
        file(std::move(job), &frame.folder.fd);
    }

    void extend(const std::string& name) {
        append_name(dir_, name);
        append_name(below_, name);
        append_name(canonical_, name);
    }

    void enter(OpenFolder folder) {
        Frame frame;
        frame.dir_size = dir_.size();
        frame.below_size = below_.size();
        frame.canonical_size = canonical_.size();
        frame.entries = list_folder(folder.fd);
        frame.folder = std::move(folder);
        // Only the deepest folders stay open; the searched folder stays open as `top_`.
        if (stack_.size() >= kOpenFolders) stack_[stack_.size() - kOpenFolders].folder.fd.reset();
        stack_.push_back(std::move(frame));
        if (tuning_.listed) tuning_.listed(dir_);
    }

    void leave() {
        Frame done = std::move(stack_.back());
        stack_.pop_back();
        if (stack_.empty()) return;
        Frame& parent = stack_.back();
        // A folder moved away meanwhile leads elsewhere: the walk ends there.
        if (parent.folder.fd.get() < 0 && !reopen_parent(done.folder.fd, parent.folder)) {
            stack_.clear();
            return;
        }
        dir_.resize(parent.dir_size);
        below_.resize(parent.below_size);
        canonical_.resize(parent.canonical_size);
    }

    // The first files are searched here; past those, workers read ahead of the
    // walk. A file too deep to be opened from the searched folder is opened
    // here and searched in its turn, once the files before it are done.
    void file(FileJob job, const Fd* folder) {
        if (tuning_.queued) tuning_.queued(job.folder ? join_path(dir_, job.name) : job.path);
        if (folder && job.below.size() > kLongestBelow) {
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
            read_ahead_.emplace(search_, tuning_.workers, tuning_.batch, tuning_.read_ahead, budget_,
                                [this](std::vector<std::string>&& lines) { return take(std::move(lines)); });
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
    bool started_ = false;
    std::vector<Frame> stack_;
    std::string dir_, below_, canonical_;
    std::size_t inline_files_ = 0;
    GrepBudget budget_{kGrepLimit, kGrepAnswerBytes};
    std::optional<ReadAhead> read_ahead_;
    std::vector<std::string> found_;
};

GrepWalk::GrepWalk(const FileSearch& search, std::string root, const GrepTuning& tuning, const std::optional<std::string>& workspace)
    : walker_(std::make_unique<Walker>(search, std::move(root), tuning, workspace)) {}

GrepWalk::~GrepWalk() = default;

bool GrepWalk::advance(std::size_t steps) { return walker_->advance(steps); }

std::vector<std::string>& GrepWalk::found() { return walker_->found(); }

bool GrepWalk::outside_workspace() const { return walker_->outside_workspace(); }

}  // namespace vt::commands::tools
