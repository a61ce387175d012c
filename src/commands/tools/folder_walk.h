#pragma once
// What the glob and grep walkers share: folders read and entered through
// descriptors, one name at a time, never through a path's text, so a folder
// swapped for a link after it was listed is not entered. A walk keeps only its
// deepest folders open; a folder left behind is opened again through ".." of
// the folder below it and must be the very folder it was.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// The entries of an opened folder, without "." and ".."; empty when it cannot be read.
std::vector<FolderEntry> list_folder(const Fd& folder);

// The entry's own kind (a link is a link), from the listing when it says.
EntryKind own_kind(const Fd& folder, const std::string& name, EntryKind hint);

// The folder `name` in `parent`, opened without following a link; invalid when
// it is not a folder (a link included) or cannot be opened.
OpenFolder open_subfolder(const Fd& parent, const std::string& name);

// Gives `folder` its identity from its own descriptor; false when it has none.
bool identify(OpenFolder& folder);

// Opens the parent of `child` again; true when it is still the folder whose
// identity `parent` holds, which then holds it open.
bool reopen_parent(const Fd& child, OpenFolder& parent);

}  // namespace vt::commands::tools
