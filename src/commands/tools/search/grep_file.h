#pragma once
// Searching one file for tool_grep: read in blocks through a descriptor that
// never blocks, regular files only, so memory stays bounded whatever the file.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "commands/tools/search/folder_walk.h"
#include "commands/tools/search/glob_pattern.h"
#include "commands/tools/search/start_bytes.h"
#include "permissions/permissions.h"
#include "policies/mount/mount_policy.h"
#include "util/fd.h"

namespace vt::commands::tools {

// What an answer may still take: matching lines, and bytes of answer text
// (each line with its line feed).
struct GrepBudget {
    std::size_t lines = 0;
    std::size_t bytes = 0;

    bool spent() const { return lines == 0 || bytes == 0; }
    // Takes `line` when it fits; false (and nothing taken) when it does not.
    bool take(const std::string& line) {
        if (spent() || line.size() + 1 > bytes) return false;
        --lines;
        bytes -= line.size() + 1;
        return true;
    }
};

// A matching line longer than this is answered cut, with a note of its length.
inline constexpr std::size_t kGrepLineShown = 64 * 1024;
// The whole answer's text.
inline constexpr std::size_t kGrepAnswerBytes = 1024 * 1024;
// A line is held whole up to this length; a longer one is searched in windows.
inline constexpr std::size_t kGrepBuffer = 1024 * 1024;

// A thread's read buffer of kGrepBuffer bytes, reused from file to file; a
// page of it is touched only once a read reaches it.
class GrepBuffer {
public:
    char* data() {
        if (!bytes_) bytes_.reset(new char[kGrepBuffer]);
        return bytes_.get();
    }

private:
    std::unique_ptr<char[]> bytes_;
};

// A text every match of `pattern` holds, so a block without it holds no
// match: of the runs of plain characters that stand outside any group, class
// or repetition, the one whose least common byte is the rarest (the longer one
// among equals). Empty when there is none, when the pattern has an alternative
// outside any group, or quotes text with "\Q". Folding case, the text is in
// lower case and holds no "k" or "s" (their folds reach outside ASCII).
std::string required_text(std::string_view pattern, bool case_insensitive);

// A folder the walk found files in, shared by their jobs and judged once for
// all of them by the first reader that needs it, so the walk itself never
// stops to judge a path or spell one out.
struct JobFolder {
    std::string path;  // as the searched path names it
    std::string canonical;
    std::string below;  // below the searched folder; empty for that folder itself
    mutable std::once_flag judged;
    mutable std::shared_ptr<const WalkCheck::Folder> check;
};

// A file the walk reached, to be searched.
struct FileJob {
    std::string name;  // its last component, for the include filter
    // The folder the walk found it in: the file lies below the searched folder
    // at the folder's `below` and its name, and the answer names it so ...
    std::shared_ptr<const JobFolder> folder;
    // ... or, without one, the searched file itself, named by nothing in the
    // answer: its paths as the blocked-path check sees them, and its name in
    // the folder `top` is open on.
    std::string path;
    std::optional<std::string> canonical;
    std::string below;
    // The searched folder, from which the file is opened without following links ...
    const Fd* top = nullptr;
    // ... unless the walk opened the file itself (paths too long to open whole).
    Fd opened;
};

// The folder of the file a reader searched last, held open while the files
// after it lie in the same folder: each of them is then opened from there by
// its name alone, not by its whole path below the searched folder. A reader
// holds one for a run of files and lets it go after them.
class HeldFolder {
public:
    // The folder `file` (found in a folder by the walk) lies in, opened below
    // the searched folder without following a link (the walk listed it, so
    // it could be read); -1 when it cannot be opened.
    int open(const FileJob& file);

private:
    std::shared_ptr<const JobFolder> folder_;
    Fd fd_;
};

// How many parts of files searched in parts have been searched by this
// process so far (by helpers or by the reader that split the file): what shows
// that a large file really was searched in parts.
std::uint64_t grep_parts_searched();

// Searches one file; holds only what every file shares, so several threads may use it at once.
class FileSearch {
public:
    // `whole_block` is the expression in multi-line form for a first pass over
    // a block of lines, or null when that pass could miss a line `line` matches.
    // A block without `required` holds no match and is not searched further;
    // `folded`: in either case of its letters (`required` is in lower case).
    // With `starts`, only the lines holding a place a match can start at are
    // tested by the expression.
    FileSearch(const RE2& line, const RE2* whole_block, std::string required, bool folded, std::optional<StartBytes> starts,
               const std::optional<GlobPattern>& include, const policies::mount::MountAllowlist& allowlist);
    ~FileSearch();
    FileSearch(const FileSearch&) = delete;
    FileSearch& operator=(const FileSearch&) = delete;

    // The file's answer lines within `budget`; none for a blocked, filtered
    // out, unreadable or binary file, or anything but a regular file. `buffer`
    // is the calling thread's own, reused from file to file; it never grows
    // past a bound, whatever the file. With `held`, a file the walk found in a
    // folder is opened from that folder, held there for the files that follow.
    std::vector<std::string> operator()(const FileJob& file, GrepBudget budget, GrepBuffer& buffer, HeldFolder* held = nullptr) const;

private:
    class Reader;

    // Whether the blocked-path check keeps the file from being read.
    bool blocked(const FileJob& file) const;

    const RE2& line_regex_;
    const RE2* block_regex_;
    std::string required_;
    bool folded_;
    std::size_t rare_ = 0;      // the required text's least common byte, as text goes
    bool rare_folded_ = false;  // that byte is a letter looked for in either case
    std::size_t rare2_ = 0;     // its next least common byte, at another place (texts of two bytes or more)
    std::optional<StartBytes> starts_;
    std::optional<ByteScan> scan_;  // finds the places `starts_` allows
    const std::optional<GlobPattern>& include_;
    const policies::mount::MountAllowlist& allowlist_;
    WalkCheck check_;
    permissions::LinkedSecrets linked_secrets_;  // a blocked file under another name is not read
};

}  // namespace vt::commands::tools
