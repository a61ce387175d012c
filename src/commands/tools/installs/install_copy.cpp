#include "commands/tools/installs/install_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "util/app_folders.h"
#include "util/json.h"
#include "util/os_error.h"
#include "util/path_landing.h"
#include "util/path_text.h"

namespace vt::commands::tools {

namespace fs = std::filesystem;
using util::path_text;

namespace {

std::string os_error(const std::error_code& ec) { return os_error_text(ec.value()); }

// Whether `path` equals `root` or lies below it; both are canonical.
bool is_within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// A link is copied only when what it points at stays inside the clone.
bool link_stays_inside(const fs::path& link, const fs::path& canonical_boundary) {
    std::error_code ec;
    fs::path target = fs::weakly_canonical(link, ec);
    return !ec && is_within(target, canonical_boundary);
}

// The permission bits an installed file or folder gets from its source: its
// own, less write permission for the group and others and the set-id and
// sticky bits.
mode_t installed_mode(mode_t source) { return source & 0755; }

std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t kKiB = 1024;
    constexpr std::uint64_t kMiB = 1024 * kKiB;
    if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// What one copy has written so far, against its limits. Once past one, the
// copy stops and `exceeded` holds the sentence that names the limit.
struct CopyBudget {
    InstallLimits limits;
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    std::string exceeded;

    Result<void> add_entry() {
        if (++entries > limits.max_entries) {
            exceeded =
                "the install would write more than " + std::to_string(limits.max_entries) + " files and folders, the limit for one install";
            return fail(exceeded);
        }
        return {};
    }
    Result<void> add_bytes(std::uint64_t n) {
        bytes += n;
        if (bytes > limits.max_bytes) {
            exceeded = "the install would write more than " + size_text(limits.max_bytes) + ", the limit for one install";
            return fail(exceeded);
        }
        return {};
    }
    // `error`, unless the copy stopped at a limit: then the limit's sentence alone.
    Result<void> failure(std::string error) const { return fail(exceeded.empty() ? std::move(error) : exceeded); }
};

// Copies the file at `from` (a link inside the clone arrives as its content)
// to `name` in `folder`, with its permission bits as installed_mode gives
// them; a link at `name` is refused, never written through.
Result<void> copy_one_file(const fs::path& from, const Fd& folder, const std::string& name, CopyBudget& budget) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (in.get() < 0) return fail(os_error_text(errno));
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) return fail(os_error_text(errno));
    if (S_ISDIR(info.st_mode)) return fail(os_error_text(EISDIR));
    VT_TRY_VOID(budget.add_entry());
    VT_TRY(auto out, util::open_landing_file(folder, name, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        VT_TRY_VOID(budget.add_bytes(static_cast<std::uint64_t>(n)));
        VT_TRY_VOID(util::write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(n))));
    }
    // Scripts stay executable; nothing becomes writable by others.
    if (::fchmod(out.get(), installed_mode(info.st_mode)) != 0) return fail(os_error_text(errno));
    return {};
}

// Makes the folder `name` (unless it is there) with `mode` in the folder
// `relative` below `destination`, each reached without following a link.
Result<void> make_folder(const Fd& destination, const fs::path& relative, const std::string& name, mode_t mode) {
    VT_TRY(auto parent, util::open_folder_below(destination, relative.native(), false));
    if (::mkdirat(parent.get(), name.c_str(), mode) != 0 && errno != EEXIST) return fail(os_error_text(errno));
    VT_TRY_VOID(util::open_folder_below(parent, name, false));
    return {};
}

// The text of a link at `from` (a folder's place below the destination) that
// leads to `to` (another): up to their common folder, then down. Both are
// made of real folder names only, so the link never leads above the
// destination.
std::string link_text(const fs::path& from, const fs::path& to) {
    auto f = from.begin();
    auto t = to.begin();
    while (f != from.end() && t != to.end() && *f == *t) ++f, ++t;
    fs::path text;
    for (; f != from.end(); ++f) text /= "..";
    for (; t != to.end(); ++t) text /= *t;
    return text.native();
}

// Whether the place `folder` is `inner` or one of its parents.
bool place_holds(const fs::path& folder, const fs::path& inner) {
    auto i = inner.begin();
    for (const auto& part : folder) {
        if (i == inner.end() || *i != part) return false;
        ++i;
    }
    return true;
}

using FolderKey = std::pair<dev_t, ino_t>;

// A link met during the walk, copied once every folder of the source has its
// place.
struct PendingLink {
    fs::path entry;     // the link in the clone
    fs::path relative;  // where it goes below the destination
};

// One copy of a folder tree into the opened destination.
struct CopyWalk {
    const fs::path& canonical_boundary;
    const Fd& destination;
    const fs::path& shown;
    const BeforeCopy& before_copy;
    CopyBudget budget;
    // Where each folder's content was copied first, below the destination. A
    // folder reached again (through a link) becomes a link to that place, so
    // links to a folder, however many and however chained, copy it once.
    std::map<FolderKey, fs::path> placed;
    std::deque<PendingLink> links;
};

Result<void> copy_entry_file(CopyWalk& walk, const fs::path& entry, const fs::path& inner);

// A folder whose place below the destination is made and whose content is still to copy.
struct PendingFolder {
    fs::path source;
    fs::path relative;
};

// Writes a link at `inner` below the destination to the place `target`.
Result<void> place_link(CopyWalk& walk, const fs::path& inner, const fs::path& target) {
    VT_TRY_VOID(walk.budget.add_entry());
    const fs::path parent_place = inner.parent_path();
    auto parent = util::open_folder_below(walk.destination, parent_place.native(), false);
    if (!parent) {
        const fs::path& shown_parent = parent_place.empty() ? walk.shown : walk.shown / parent_place;
        return fail("failed to prepare " + path_text(shown_parent) + ": " + parent.error());
    }
    if (::symlinkat(link_text(parent_place, target).c_str(), parent->get(), inner.filename().c_str()) != 0) {
        return fail("failed to create " + path_text(walk.shown / inner) + ": " + os_error_text(errno));
    }
    return {};
}

// The folder `source` (with `info`, its own status) at `inner` below the
// destination: its place is made and its content goes on `pending` the first
// time it is reached; afterwards a link to that place, and nothing for a link
// back up to a folder that holds it.
Result<void> place_or_link_folder(CopyWalk& walk, const fs::path& source, const struct stat& info, const fs::path& inner,
                                  std::vector<PendingFolder>& pending) {
    const FolderKey key{info.st_dev, info.st_ino};
    if (auto first = walk.placed.find(key); first != walk.placed.end()) {
        if (place_holds(first->second, inner.parent_path())) return {};
        return place_link(walk, inner, first->second);
    }
    VT_TRY_VOID(walk.budget.add_entry());
    auto made = make_folder(walk.destination, inner.parent_path(), inner.filename().native(), installed_mode(info.st_mode));
    if (!made) return fail("failed to create " + path_text(walk.shown / inner) + ": " + made.error());
    walk.placed.emplace(key, inner);
    pending.push_back({source, inner});
    return {};
}

// Copies the content of `folder` (a folder of the clone, or the one a link
// inside the clone lands on) to `relative` below the destination, leaving out
// everything named ".git". Unreadable entries are skipped; links wait in
// `walk.links`. Folders below are walked from a list rather than by recursion,
// so a tree of any depth needs no deeper stack, and one folder is open at a time.
Result<void> copy_folder_tree(CopyWalk& walk, const fs::path& folder, const fs::path& relative) {
    std::vector<PendingFolder> pending{{folder, relative}};
    while (!pending.empty()) {
        const PendingFolder current = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(current.source, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path& entry = it->path();
            if (entry.filename() == ".git") continue;
            const fs::path inner = current.relative / entry.filename();
            if (walk.before_copy) walk.before_copy(inner);
            std::error_code kind_ec;
            auto kind = it->symlink_status(kind_ec).type();
            if (kind_ec) continue;
            if (kind == fs::file_type::symlink) {
                // A link to a secret outside the clone must not arrive as a plain file.
                if (link_stays_inside(entry, walk.canonical_boundary)) walk.links.push_back({entry, inner});
                continue;
            }
            if (kind == fs::file_type::directory) {
                // Every folder of the copy is reached from the destination without following a link.
                struct stat info {};
                if (::lstat(entry.c_str(), &info) != 0) continue;
                VT_TRY_VOID(place_or_link_folder(walk, entry, info, inner, pending));
                continue;
            }
            VT_TRY_VOID(copy_entry_file(walk, entry, inner));
        }
    }
    return {};
}

// Copies the file `entry` (or what a link there points at) to `inner` below the destination.
Result<void> copy_entry_file(CopyWalk& walk, const fs::path& entry, const fs::path& inner) {
    const fs::path relative = inner.parent_path();
    auto parent = util::open_folder_below(walk.destination, relative.native(), true);
    if (!parent) {
        return fail("failed to prepare " + path_text(relative.empty() ? walk.shown : walk.shown / relative) + ": " + parent.error());
    }
    if (auto r = copy_one_file(entry, *parent, entry.filename().native(), walk.budget); !r) {
        return walk.budget.failure("failed to copy " + path_text(entry) + ": " + r.error());
    }
    return {};
}

// A link met in the walk: a dangling one is left out, one to a file arrives as
// the file's content, one to a folder as that folder (copied or linked).
Result<void> copy_link(CopyWalk& walk, const PendingLink& link) {
    struct stat target {};
    if (::stat(link.entry.c_str(), &target) != 0) return {};
    if (S_ISDIR(target.st_mode)) {
        std::vector<PendingFolder> pending;
        VT_TRY_VOID(place_or_link_folder(walk, link.entry, target, link.relative, pending));
        for (const auto& folder : pending) VT_TRY_VOID(copy_folder_tree(walk, folder.source, folder.relative));
        return {};
    }
    return copy_entry_file(walk, link.entry, link.relative);
}

}  // namespace

Result<void> copy_path_for_install(const fs::path& source, const fs::path& destination, const fs::path& boundary,
                                   const BeforeCopy& before_copy, const InstallLimits& limits) {
    if (source == destination) return {};
    // An install folder is the app's own: owner-only, as the folders holding installs are.
    if (auto error = util::make_owner_only_folder(destination, util::Existing::Kept)) {
        return fail("failed to create " + path_text(destination) + ": " + os_error(error));
    }
    Fd folder(::open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return fail("failed to create " + path_text(destination) + ": " + os_error_text(errno));
    return copy_path_for_install(source, folder, destination, boundary, before_copy, limits);
}

Result<void> copy_path_for_install(const fs::path& source, const Fd& destination, const fs::path& shown, const fs::path& boundary,
                                   const BeforeCopy& before_copy, const InstallLimits& limits) {
    std::error_code ec;
    fs::path canonical_boundary = fs::canonical(boundary, ec);
    if (ec) return fail("failed to resolve " + path_text(boundary) + ": " + os_error(ec));
    if (!link_stays_inside(source, canonical_boundary)) {
        return fail("source path " + path_text(source) + " lies outside the cloned repository");
    }
    CopyWalk walk{canonical_boundary, destination, shown, before_copy, CopyBudget{limits, 0, 0, {}}, {}, {}};
    if (fs::is_regular_file(source, ec)) {
        if (!source.has_filename()) return fail("invalid source path");
        if (before_copy) before_copy(source.filename());
        if (auto r = copy_one_file(source, destination, source.filename().native(), walk.budget); !r) {
            return walk.budget.failure("failed to copy file " + Json(path_text(source)).dump() + ": " + r.error());
        }
        return {};
    }
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0) return {};
    // Every real folder has its place before the first link is copied, so a
    // link to one of them becomes a link to its place.
    walk.placed.emplace(FolderKey{info.st_dev, info.st_ino}, fs::path());
    VT_TRY_VOID(copy_folder_tree(walk, source, fs::path()));
    while (!walk.links.empty()) {
        PendingLink link = std::move(walk.links.front());
        walk.links.pop_front();
        VT_TRY_VOID(copy_link(walk, link));
    }
    return {};
}

}  // namespace vt::commands::tools
