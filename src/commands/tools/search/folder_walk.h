#pragma once
// What the glob and grep walkers share: folders read and entered through
// descriptors, one name at a time, never through a path's text, so a folder
// swapped for a link after it was listed is not entered. A walk keeps only its
// deepest folders open; a folder left behind is opened again through ".." of
// the folder below it and must be the very folder it was.

#include <sys/types.h>

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policies/mount/mount_policy.h"
#include "util/fd.h"

namespace vt::commands::tools {

enum class EntryKind { file, dir, link, other, unknown };

struct FolderEntry {
    std::string name;
    EntryKind kind;  // as the listing says; unknown when it does not
};

// Folders a walk keeps open at once, counted from the deepest one.
inline constexpr std::size_t kOpenFolders = 32;

// An opened folder and the identity it had when opened.
struct OpenFolder {
    Fd fd;
    dev_t dev = 0;
    ino_t ino = 0;
};

// `dir` and `name` joined by one "/" ("" and "a" give "a", "/" and "a" give "/a").
std::string join_path(std::string_view dir, std::string_view name);
// The same in place: `name` appended to `path`.
void append_name(std::string& path, std::string_view name);

// The entries of an opened folder, without "." and ".."; empty when it cannot
// be read. `rewind` false saves a call to the system for a descriptor opened
// just now and never read.
std::vector<FolderEntry> list_folder(const Fd& folder, bool rewind = true);

// The entry's own kind (a link is a link), from the listing when it says.
EntryKind own_kind(const Fd& folder, const std::string& name, EntryKind hint);

// The folder `name` in `parent`, opened without following a link; invalid when
// it is not a folder (a link included) or cannot be opened. Its identity is
// left for `identify`, as few folders ever need it.
OpenFolder open_subfolder(const Fd& parent, const std::string& name);

// Gives `folder` its identity from its own descriptor; false when it has none.
bool identify(OpenFolder& folder);

// Opens the parent of `child` again; true when it is still the folder whose
// identity `parent` holds, which then holds it open.
bool reopen_parent(const Fd& child, OpenFolder& parent);

// Texts looked for all at once: whether any of them lies within a text, as
// `text.find(each) != npos` for any one would say. A place of the text is
// tried only for the texts that begin with its first two bytes, so a text is
// read about once whatever the number of texts looked for.
class AnyOf {
public:
    AnyOf() = default;
    // `texts` must not be empty strings.
    explicit AnyOf(std::vector<std::string> texts);

    bool empty() const { return texts_.empty(); }
    // Whether any lies within `text`, beginning before its byte `starts`.
    bool found_in(std::string_view text, std::size_t starts = std::string_view::npos) const;

private:
    std::vector<std::string> texts_;         // in the order of their first bytes
    std::array<std::uint32_t, 257> from_{};  // texts_[from_[b], from_[b + 1]) begin with the byte b
    std::bitset<256> single_;                // the texts of one byte
    std::bitset<256 * 256> pairs_;           // the first two bytes of the longer texts
};

// The blocked-path check of a walk, split so that a folder is judged once on
// the way down and each of its files by its own name. For a file `name` in a
// folder judged as `folder(path, canonical)`, `blocked` answers what
// is_path_blocked_by_policy(join_path(path, name), join_path(canonical, name))
// answers, without lower-casing and normalising the whole paths per file;
// unless `needs_whole` says that this file must be judged by those paths.
class WalkCheck {
public:
    // `allowlist` must outlive the check.
    explicit WalkCheck(const policies::mount::MountAllowlist& allowlist);

    struct Folder {
        bool blocked = false;  // a pattern lies within the folder's own path
        bool whole = false;    // each file is judged by its whole path
        // The ends of the folder's paths that a pattern holding a "/" may run
        // on from into a file's name, lower-cased, each with the form of the
        // name that follows it (as written, or with invalid bytes replaced).
        std::vector<std::pair<std::string, bool>> tails;
    };

    std::shared_ptr<const Folder> folder(std::string_view path, std::string_view canonical) const;
    bool needs_whole(const Folder& folder, std::string_view name) const;
    bool blocked(const Folder& folder, std::string_view name) const;

private:
    const policies::mount::MountAllowlist& allowlist_;
    AnyOf patterns_;        // lower-cased; those without "/" lie within one name
    AnyOf spanning_;        // those with a "/", which may run across one
    std::size_t tail_ = 0;  // the longest of `spanning_`, less one
};

}  // namespace vt::commands::tools
