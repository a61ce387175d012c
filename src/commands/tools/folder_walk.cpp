/*
 * Lists folders and enters them through descriptors. The listing reads a duplicate of the folder's
 * descriptor, and each entry's kind comes from the listing or, when it gives none, from fstatat.
 * Subfolders are opened without following links, and identify records each one's device and inode.
 * reopen_parent relies on those recorded values: a parent is accepted again through ".." only when
 * it matches them.
 */
#include "commands/tools/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace vt::commands::tools {

namespace {

// DT_UNKNOWN stays unknown rather than other, so own_kind knows to ask fstatat instead.
EntryKind kind_of_type(unsigned char type) {
    switch (type) {
        case DT_REG:
            return EntryKind::file;
        case DT_DIR:
            return EntryKind::dir;
        case DT_LNK:
            return EntryKind::link;
        case DT_UNKNOWN:
            return EntryKind::unknown;
        default:
            return EntryKind::other;
    }
}

EntryKind kind_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return EntryKind::file;
    if (S_ISDIR(mode)) return EntryKind::dir;
    if (S_ISLNK(mode)) return EntryKind::link;
    return EntryKind::other;
}

// O_NOFOLLOW makes openat fail on a link as the last component and O_DIRECTORY on a non-folder, so
// neither is entered.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

std::string join_path(std::string_view dir, std::string_view name) {
    std::string out(dir);
    append_name(out, name);
    return out;
}

void append_name(std::string& path, std::string_view name) {
    // A separator is added only when needed: "a/" and "b" give "a/b", "" and "b" give "b".
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path += name;
}

std::vector<FolderEntry> list_folder(const Fd& folder) {
    std::vector<FolderEntry> entries;
    // closedir closes the descriptor fdopendir took, so a duplicate is listed and `folder` stays
    // open.
    int listing = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return entries;
    DIR* d = ::fdopendir(listing);
    if (!d) {
        ::close(listing);
        return entries;
    }
    // The copy shares its position with `folder`: start from the beginning.
    ::rewinddir(d);
    while (dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        entries.push_back(FolderEntry{std::string(name), kind_of_type(e->d_type)});
    }
    ::closedir(d);
    return entries;
}

EntryKind own_kind(const Fd& folder, const std::string& name, EntryKind hint) {
    if (hint != EntryKind::unknown) return hint;
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW describes the link itself; a failed stat answers other.
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::other;
    return kind_of_mode(info.st_mode);
}

bool identify(OpenFolder& folder) {
    struct stat info {};
    // A failed openat leaves a negative descriptor, which fails here, so callers need only this
    // check.
    if (folder.fd.get() < 0 || ::fstat(folder.fd.get(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    folder.dev = info.st_dev;
    folder.ino = info.st_ino;
    return true;
}

OpenFolder open_subfolder(const Fd& parent, const std::string& name) {
    OpenFolder folder;
    folder.fd = Fd(::openat(parent.get(), name.c_str(), kFolderFlags));
    if (!identify(folder)) folder.fd.reset();
    return folder;
}

bool reopen_parent(const Fd& child, OpenFolder& parent) {
    OpenFolder again;
    again.fd = Fd(::openat(child.get(), "..", kFolderFlags));
    // A parent replaced or moved since it was opened differs in device or inode; `parent` is then
    // left unchanged.
    if (!identify(again) || again.dev != parent.dev || again.ino != parent.ino) return false;
    parent.fd = std::move(again.fd);
    return true;
}

}  // namespace vt::commands::tools
