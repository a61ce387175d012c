#include "commands/tools/search/glob_walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "commands/tools/search/folder_walk.h"
#include "util/home_folder.h"
#include "util/app_folders.h"
#include "util/path_landing.h"
#include "util/utf8.h"

namespace vt::commands::tools {

namespace {

// A folder within the user's own ~/.vaxotrel (as written): its links are the
// user's, not a repository's, and lead wherever the user pointed them.
bool in_users_own_folder(const std::string& base) {
    auto users_own = util::users_own_folder();
    if (!users_own || base.empty() || base.front() != '/') return false;
    const auto own = users_own->lexically_normal();
    const auto place = std::filesystem::path(base).lexically_normal();
    return std::mismatch(own.begin(), own.end(), place.begin(), place.end()).first == own.end();
}

class GlobWalker final : public SteppedWalk {
public:
    GlobWalker(const GlobPattern& pattern, std::string base, const MountAllowlist& allowlist, std::size_t limit, const GlobTuning& tuning,
               const std::optional<std::string>& workspace)
        : base_(std::move(base)),
          allowlist_(allowlist),
          limit_(limit),
          tuning_(tuning),
          workspace_(workspace),
          users_own_(in_users_own_folder(base_)) {
        // The base folder is opened as a whole; the walk matches what lies below it.
        // "**/**" stands for what "**" does: any number of folders, none included,
        // and "." for no folder at all.
        const auto& all = pattern.components();
        std::size_t recursive = 0;
        for (std::size_t i = pattern.folder_components(); i < all.size(); ++i) {
            const auto& comp = all[i];
            if (!comp.has_wildcard && comp.literal == ".") continue;
            if (comp.recursive && !comps_.empty() && comps_.back()->recursive) continue;
            recursive += comp.recursive ? 1 : 0;
            comps_.push_back(&comp);
        }
        // With two "**" a folder can be reached at one component in many ways;
        // only the first visit can find anything new, and a path is answered once.
        remember_visits_ = recursive > 1;
    }

    bool advance(std::size_t steps) override {
        if (!started_) {
            started_ = true;
            start();
        }
        for (; steps > 0 && !stack_.empty() && !full(); --steps) step();
        return stack_.empty() || full();
    }

    std::vector<std::string>& found() override { return found_; }

    bool outside_workspace() const override { return outside_workspace_; }

    bool hidden_home() const override { return hidden_home_; }

private:
    // What the walk notes of a folder: its entries are matched against component `comp`.
    struct Matching {
        std::size_t comp = 0;
        bool descend_pending = false;  // "**" still enters the last entry
        std::uint64_t id = 0;          // of its path, when paths are remembered
    };
    // The path of the folder being walked, relative to the base folder, is the stack's one path.
    using Stack = FolderStack<Matching, 1>;
    using Frame = Stack::Frame;

    bool full() const { return found_.size() >= limit_ || hidden_home_; }

    void start() {
        if (comps_.empty() || !open_base()) return;
        OpenFolder top;
        top.fd = Fd(::fcntl(base_fd_.get(), F_DUPFD_CLOEXEC, 0));
        if (!identify(top)) return;
        push(std::move(top), 0, "", false);
    }

    bool open_base() {
        // The base folder is judged where it lands (a base that is itself a link
        // is followed, though not out of the workspace), and that very place is
        // opened without following links.
        auto start = land_start(base_, workspace_, tuning_.after_check, outside_workspace_);
        if (!start) return false;
        if (!workspace_ && !tuning_.hidden_allowed) {
            if (lands_in_hidden_home(start->place)) {
                hidden_home_ = true;
                return false;
            }
            note_home(start->place);
        }
        base_fd_ = open_landed_folder(start->place);
        base_place_ = start->place == "/" ? "" : start->place;
        return base_fd_.get() >= 0;
    }

    // Where the home lies below the base folder `place`, when it does.
    void note_home(const std::string& place) {
        auto home = home_landing();
        if (!home || !util::landing_within(*home, place)) return;
        std::string_view below = std::string_view(*home).substr(std::min(home->size(), place.size()));
        while (!below.empty() && below.front() == '/') below.remove_prefix(1);
        home_below_ = std::string(below);
        home_ = std::move(*home);
    }

    // True when `name`, an entry of the folder being walked, is a hidden place
    // of the home the walk may not go into.
    bool hidden_in_home(const std::string& name) const {
        return home_below_ && name.front() == '.' && rel() == *home_below_ && lands_in_hidden_home(join_path(home_, name));
    }

    void step() {
        Frame& frame = stack_.top();
        if (frame.own.descend_pending) {
            frame.own.descend_pending = false;
            const std::string name = frame.entries[frame.next - 1].name;
            OpenFolder inner = open_subfolder(frame.folder.fd, name);
            if (inner.fd.get() >= 0) push(std::move(inner), frame.own.comp, name, false);
            return;
        }
        if (frame.next == frame.entries.size()) {
            stack_.leave();
            return;
        }
        const FolderEntry entry = frame.entries[frame.next++];
        const auto& comp = *comps_[frame.own.comp];
        if (hidden_in_home(entry.name)) {
            // A wildcard passes it by; a pattern that names it waits for the user's yes.
            if (!comp.has_wildcard) hidden_home_ = true;
            return;
        }
        if (comp.recursive) {
            // Folders are entered without following links, so a link cycle cannot trap the walk.
            frame.own.descend_pending = own_kind(frame.folder.fd, entry.name, entry.kind) == EntryKind::dir;
            const std::size_t i = frame.own.comp;
            if (i + 1 == comps_.size()) emit(frame, entry);
            else if (GlobPattern::matches(*comps_[i + 1], entry.name)) matched(frame, entry, i + 1);
        } else if (GlobPattern::matches(comp, entry.name)) {
            matched(frame, entry, frame.own.comp);
        }
    }

    // `entry` of `frame` matched component `i`. May push a frame.
    void matched(Frame& frame, const FolderEntry& entry, std::size_t i) {
        if (i + 1 == comps_.size()) {
            emit(frame, entry);
            return;
        }
        const EntryKind kind = own_kind(frame.folder.fd, entry.name, entry.kind);
        if (kind == EntryKind::dir) {
            OpenFolder inner = open_subfolder(frame.folder.fd, entry.name);
            if (inner.fd.get() >= 0) push(std::move(inner), i + 1, entry.name, false);
        } else if (kind == EntryKind::link) {
            OpenFolder inner = follow(entry.name);
            if (inner.fd.get() >= 0) push(std::move(inner), i + 1, entry.name, true);
        }
    }

    // Where the link `name` in the current folder lands, below the base folder
    // ("" for the base itself), or nullopt when it lands outside it.
    std::optional<std::string> landing_inside(const std::string& name) const {
        auto landing = util::path_landing(join_path(base_, join_path(rel(), name)));
        if (!landing) return std::nullopt;
        std::string_view place = landing->path;
        if (place.size() > 1 && place.back() == '/') place.remove_suffix(1);
        if (place == base_place_) return std::string();
        if (!place.starts_with(base_place_) || place.size() <= base_place_.size() || place[base_place_.size()] != '/') {
            return std::nullopt;
        }
        return std::string(place.substr(base_place_.size() + 1));
    }

    // The folder a link leads to, opened from the base folder without following
    // any further link; closed when it leads outside the base folder.
    OpenFolder follow(const std::string& name) {
        OpenFolder inner;
        auto below = landing_inside(name);
        if (!below) {
            if (!users_own_) return inner;
            inner.fd = open_users_link(name);
        } else if (below->empty()) {
            inner.fd = Fd(::fcntl(base_fd_.get(), F_DUPFD_CLOEXEC, 0));
        } else if (auto opened = util::open_below(base_fd_, *below, O_RDONLY | O_DIRECTORY)) {
            inner.fd = std::move(*opened);
        }
        if (!identify(inner)) inner.fd.reset();
        return inner;
    }

    // Where the user's own link `name` lands, when the walk may go there:
    // anywhere without a workspace, only inside it with one.
    std::optional<std::string> users_link_landing(const std::string& name) const {
        if (!users_own_) return std::nullopt;
        bool outside = false;
        auto landing = land_start(join_path(base_, join_path(rel(), name)), workspace_, {}, outside);
        if (!landing) return std::nullopt;
        return std::move(landing->place);
    }

    // The folder the user's own link `name` leads to, where the walk may go.
    Fd open_users_link(const std::string& name) const {
        auto landing = users_link_landing(name);
        return landing ? open_landed_folder(*landing) : Fd();
    }

    void emit(const Frame& frame, const FolderEntry& entry) {
        if (full()) return;
        // A link is answered only where it lands inside the base folder, or is the
        // user's own (inside the workspace, when there is one).
        if ((!users_own_ || workspace_) && own_kind(frame.folder.fd, entry.name, entry.kind) == EntryKind::link &&
            !landing_inside(entry.name) && !users_link_landing(entry.name)) {
            return;
        }
        // A pattern can reach one path in several ways ("**/a/**/b" and a/a/b); the first counts.
        if (remember_visits_ && !answered_.insert(path_id(frame.own.id, entry.name)).second) return;
        const std::string relative = join_path(rel(), entry.name);
        if (policies::mount::is_path_blocked_by_policy(join_path(base_, relative), allowlist_)) return;
        found_.push_back(utf8::lossy(relative));
    }

    void push(OpenFolder folder, std::size_t comp, const std::string& name, bool through_link) {
        Matching own{comp, false, 0};
        if (!stack_.empty() && remember_visits_) {
            own.id = path_id(stack_.top().own.id, name);
            if (!visited_.insert(own.id * (comps_.size() + 1) + comp).second) return;
        }
        std::vector<FolderEntry> entries;
        const auto& c = *comps_[comp];
        if (c.has_wildcard) {
            entries = list_folder(folder.fd);
            std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
        } else if (c.literal != "..") {
            // A path that climbs leaves the base folder or comes back to a folder already named.
            struct stat info {};
            if (::fstatat(folder.fd.get(), c.literal.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
                entries.push_back(FolderEntry{c.literal, S_ISDIR(info.st_mode)   ? EntryKind::dir
                                                         : S_ISLNK(info.st_mode) ? EntryKind::link
                                                         : S_ISREG(info.st_mode) ? EntryKind::file
                                                                                 : EntryKind::other});
            }
        }
        stack_.enter(std::move(folder), name, std::move(entries), through_link, own);
        if (tuning_.listed) tuning_.listed(join_path(base_, rel()));
    }

    const std::string& rel() const { return stack_.path(0); }

    // A number for the path `name` in the folder numbered `parent`.
    std::uint64_t path_id(std::uint64_t parent, const std::string& name) {
        std::string key(reinterpret_cast<const char*>(&parent), sizeof parent);
        key += name;
        auto [it, added] = ids_.try_emplace(std::move(key), ids_.size() + 1);
        return it->second;
    }

    std::string base_;
    const MountAllowlist& allowlist_;
    const std::size_t limit_;
    const GlobTuning& tuning_;
    const std::optional<std::string>& workspace_;
    const bool users_own_;
    bool outside_workspace_ = false;
    bool hidden_home_ = false;
    bool started_ = false;
    std::optional<std::string> home_below_;  // the home's path below the base folder, when the walk may meet its hidden entries
    std::string home_;                       // where the home lands
    std::vector<const GlobPattern::Component*> comps_;
    bool remember_visits_ = false;
    Fd base_fd_;
    std::string base_place_;  // where the base folder lands; "" for the root
    Stack stack_;
    std::vector<std::string> found_;
    std::unordered_map<std::string, std::uint64_t> ids_;
    std::unordered_set<std::uint64_t> visited_;   // path number and component
    std::unordered_set<std::uint64_t> answered_;  // path numbers
};

}  // namespace

std::unique_ptr<SteppedWalk> glob_walk(const GlobPattern& pattern, std::string base, const MountAllowlist& allowlist, std::size_t limit,
                                       const GlobTuning& tuning, const std::optional<std::string>& workspace) {
    return std::make_unique<GlobWalker>(pattern, std::move(base), allowlist, limit, tuning, workspace);
}

}  // namespace vt::commands::tools
