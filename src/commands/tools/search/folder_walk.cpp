#include "commands/tools/search/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <iterator>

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

// Whether the lexical form leaves `path` as it is: no "." or ".." among its
// names and no "/" doubled or at its end (a "/" at its start aside).
bool lexically_plain(std::string_view path) {
    std::size_t start = path.starts_with('/') ? 1 : 0;
    while (true) {
        const std::size_t end = path.find('/', start);
        const std::string_view name = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (name.empty() || name == "." || name == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// The part of the lexical form of PREFIX + NAME that comes before NAME: the
// same for every name a listing gives (never "." or "..", never holding a
// "/"), since the form drops or folds only names followed by others. Nullopt
// should the form not end with the name.
std::optional<std::string> lexical_prefix(const std::string& prefix) {
    if (lexically_plain(prefix + "n")) return prefix;
    std::string lexical = permissions::lexical_form(prefix + "n");
    if (lexical != "n" && !lexical.ends_with("/n")) return std::nullopt;
    lexical.pop_back();
    return lexical;
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// `text` lower-cased into `out` as unicode::to_lower does it; ASCII in place, without a new string.
void lower_into(std::string& out, std::string_view text) {
    if (!is_ascii(text)) {
        out = unicode::to_lower(text);
        return;
    }
    out.assign(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

}  // namespace

AnyOf::AnyOf(std::vector<std::string> texts) : texts_(std::move(texts)) {
    auto byte = [](const std::string& text, std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::stable_sort(texts_.begin(), texts_.end(), [&](const std::string& a, const std::string& b) { return byte(a, 0) < byte(b, 0); });
    std::size_t at = 0;
    for (std::size_t b = 0; b < 256; ++b) {
        from_[b] = static_cast<std::uint32_t>(at);
        while (at < texts_.size() && byte(texts_[at], 0) == b) ++at;
    }
    from_[256] = static_cast<std::uint32_t>(at);
    for (const auto& text : texts_) {
        if (text.size() == 1) single_.set(byte(text, 0));
        else pairs_.set(byte(text, 0) * 256 + byte(text, 1));
    }
}

bool AnyOf::found_in(std::string_view text, std::size_t starts) const {
    const auto* const p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0, end = std::min(n, starts); i < end; ++i) {
        if (single_[p[i]]) return true;
        if (i + 1 == n || !pairs_[p[i] * 256 + p[i + 1]]) continue;
        // No text of one byte begins here, so each text tried has a second byte.
        for (std::size_t k = from_[p[i]]; k < from_[p[i] + 1]; ++k) {
            const std::string& t = texts_[k];
            if (t.size() > n - i || static_cast<unsigned char>(t[1]) != p[i + 1]) continue;
            if (std::memcmp(p + i + 2, t.data() + 2, t.size() - 2) == 0) return true;
        }
    }
    return false;
}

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
    std::vector<std::string> within, spanning;
    auto add = [&](std::string lower) {
        if (lower.empty()) return;
        if (lower.find('/') == std::string::npos) {
            within.push_back(std::move(lower));
        } else {
            tail_ = std::max(tail_, lower.size() - 1);
            spanning.push_back(std::move(lower));
        }
    };
    for (std::string_view pattern : permissions::kBlockedPatterns) add(unicode::to_lower(pattern));
    for (const auto& pattern : allowlist.blocked_patterns) add(unicode::to_lower(text::trim(pattern)));
    patterns_ = AnyOf(std::move(within));
    spanning_ = AnyOf(std::move(spanning));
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
    for (std::size_t i = 0; i < std::size(forms); ++i) {
        const auto& [text, name_replaced] = forms[i];
        // A lexical form most often is the path itself, which says the same again.
        if (i % 2 == 1 && *text == *forms[i - 1].first) continue;
        const std::string lower = unicode::to_lower(*text);
        if (patterns_.found_in(lower) || spanning_.found_in(lower)) folder->blocked = true;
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
    thread_local std::string lower;
    lower_into(lower, name);
    // Only a name that is not UTF-8 reads otherwise with its invalid bytes replaced.
    const std::string lower_replaced = is_ascii(name) ? std::string() : unicode::to_lower(utf8::lossy(name));
    const std::string& replaced = lower_replaced.empty() ? lower : lower_replaced;
    if (patterns_.found_in(lower) || (&replaced != &lower && patterns_.found_in(replaced))) return true;
    thread_local std::string joined;
    for (const auto& [tail, name_replaced] : folder.tails) {
        joined.assign(tail);
        joined += name_replaced ? replaced : lower;
        // A pattern with a "/" found in neither the folder's path nor a name
        // (which holds none) begins in the tail and runs on into the name.
        if (spanning_.found_in(joined, tail.size())) return true;
    }
    return false;
}

}  // namespace vt::commands::tools
