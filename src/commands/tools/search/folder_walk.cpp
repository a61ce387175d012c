#include "commands/tools/search/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "permissions/permissions.h"
#include "util/text_trim.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace vt::commands::tools {

namespace {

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

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// What join_path puts before a name in `folder`.
std::string name_prefix(std::string_view folder) {
    std::string prefix(folder);
    if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
    return prefix;
}

// The part of the lexical form of PREFIX + NAME that comes before NAME: the
// same for every name a listing gives (never "." or "..", never holding a
// "/"), since the form drops or folds only names followed by others. Nullopt
// should the form not end with the name.
std::optional<std::string> lexical_prefix(const std::string& prefix) {
    std::string lexical = permissions::lexical_form(prefix + "n");
    if (lexical != "n" && !lexical.ends_with("/n")) return std::nullopt;
    lexical.pop_back();
    return lexical;
}

bool holds_any(std::string_view text, const std::vector<std::string>& patterns) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return text.find(p) != std::string_view::npos; });
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string join_path(std::string_view dir, std::string_view name) {
    std::string out(dir);
    append_name(out, name);
    return out;
}

void append_name(std::string& path, std::string_view name) {
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path += name;
}

std::vector<FolderEntry> list_folder(const Fd& folder, bool rewind) {
    std::vector<FolderEntry> entries;
#ifdef __linux__
    // Read from the folder's own descriptor, two calls to the system for most
    // folders: a walk lists thousands of them.
    if (rewind && ::lseek(folder.get(), 0, SEEK_SET) != 0) return entries;
    alignas(dirent64) char block[32 * 1024];
    while (true) {
        const ssize_t n = ::getdents64(folder.get(), block, sizeof block);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const dirent64*>(block + at);
            at += e->d_reclen;
            std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            entries.push_back(FolderEntry{std::string(name), kind_of_type(e->d_type)});
        }
    }
    return entries;
#else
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
#endif
}

EntryKind own_kind(const Fd& folder, const std::string& name, EntryKind hint) {
    if (hint != EntryKind::unknown) return hint;
    struct stat info {};
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::other;
    return kind_of_mode(info.st_mode);
}

bool identify(OpenFolder& folder) {
    struct stat info {};
    if (folder.fd.get() < 0 || ::fstat(folder.fd.get(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    folder.dev = info.st_dev;
    folder.ino = info.st_ino;
    return true;
}

OpenFolder open_subfolder(const Fd& parent, const std::string& name) {
    OpenFolder folder;
    folder.fd = Fd(::openat(parent.get(), name.c_str(), kFolderFlags));
    return folder;
}

bool reopen_parent(const Fd& child, OpenFolder& parent) {
    OpenFolder again;
    again.fd = Fd(::openat(child.get(), "..", kFolderFlags));
    if (!identify(again) || again.dev != parent.dev || again.ino != parent.ino) return false;
    parent.fd = std::move(again.fd);
    return true;
}

// The whole check lower-cases both paths and matches the patterns in them
// and in their lexical forms. A folder's path ends in "/" before a name, and
// lower-casing treats text on either side of a "/" alike (no casing rule looks
// across one), so a path's lower case is its folder's followed by its name's,
// and so for the lexical form and for the canonical path with invalid bytes
// replaced. A pattern without "/" then lies within the folder's part or within
// the name; one with a "/" may also begin in the folder's last bytes.
WalkCheck::WalkCheck(const policies::mount::MountAllowlist& allowlist) : allowlist_(allowlist) {
    auto add = [&](std::string lower) {
        if (lower.empty()) return;
        if (lower.find('/') == std::string::npos) {
            patterns_.push_back(std::move(lower));
        } else {
            tail_ = std::max(tail_, lower.size() - 1);
            spanning_.push_back(std::move(lower));
        }
    };
    for (std::string_view pattern : permissions::kBlockedPatterns) add(unicode::to_lower(pattern));
    for (const auto& pattern : allowlist.blocked_patterns) add(unicode::to_lower(text::trim(pattern)));
}

std::shared_ptr<const WalkCheck::Folder> WalkCheck::folder(std::string_view path, std::string_view canonical) const {
    auto folder = std::make_shared<Folder>();
    const std::string as_written = name_prefix(path);
    const std::string replaced = name_prefix(utf8::lossy(canonical));
    const auto as_written_lexical = lexical_prefix(as_written);
    const auto replaced_lexical = lexical_prefix(replaced);
    if (!as_written_lexical || !replaced_lexical) {
        folder->whole = true;
        return folder;
    }
    const std::pair<const std::string*, bool> forms[] = {
        {&as_written, false}, {&*as_written_lexical, false}, {&replaced, true}, {&*replaced_lexical, true}};
    for (const auto& [text, name_replaced] : forms) {
        const std::string lower = unicode::to_lower(*text);
        if (holds_any(lower, patterns_) || holds_any(lower, spanning_)) folder->blocked = true;
        if (spanning_.empty()) continue;
        std::pair<std::string, bool> tail{lower.substr(lower.size() - std::min(lower.size(), tail_)), name_replaced};
        if (std::find(folder->tails.begin(), folder->tails.end(), tail) == folder->tails.end()) folder->tails.push_back(std::move(tail));
    }
    return folder;
}

// A secret place is known by its whole path, which only a few names may end.
bool WalkCheck::needs_whole(const Folder& folder, std::string_view name) const {
    return folder.whole || permissions::may_name_secret_place(name);
}

bool WalkCheck::blocked(const Folder& folder, std::string_view name) const {
    if (folder.blocked) return true;
    const std::string lower = unicode::to_lower(name);
    // Only a name that is not UTF-8 reads otherwise with its invalid bytes replaced.
    const std::string lower_replaced = is_ascii(name) ? std::string() : unicode::to_lower(utf8::lossy(name));
    const std::string& replaced = lower_replaced.empty() ? lower : lower_replaced;
    if (holds_any(lower, patterns_) || (&replaced != &lower && holds_any(replaced, patterns_))) return true;
    thread_local std::string joined;
    for (const auto& [tail, name_replaced] : folder.tails) {
        joined.assign(tail);
        joined += name_replaced ? replaced : lower;
        if (holds_any(joined, spanning_)) return true;
    }
    return false;
}

}  // namespace vt::commands::tools
