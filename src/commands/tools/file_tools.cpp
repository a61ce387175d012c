#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "commands/tools/host_tools.h"
#include "permissions/permissions.h"
#include "util/os_error.h"
#include "util/fd.h"
#include "util/line_feeds.h"
#include "util/path_landing.h"
#include "util/utf8.h"

namespace vt::commands::tools {

namespace {

// Writes all of `content` to `file`, then closes it.
Result<void> write_all(Fd file, std::string_view content) {
    VT_TRY_VOID(util::write_all(file.get(), content));
    if (::close(file.release()) != 0 && errno != EINTR) return fail(os_error_text(errno));
    return {};
}

// The most text a read answers, an edit loads, or a file that reports no size
// (those of /proc and /sys) may give.
constexpr std::size_t kTextLimit = std::size_t{64} << 20;
constexpr std::string_view kTextLimitName = "64 MiB";

constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// Checks UTF-8 across blocks: a character cut at a block's end is kept and
// judged with the next block.
class Utf8Stream {
public:
    bool feed(std::string_view block) {
        if (!carry_.empty()) {
            // Complete the cut character first, then go on from where it ends.
            while (carry_.size() < expected(carry_[0]) && !block.empty() && is_continuation(block[0])) {
                carry_.push_back(block[0]);
                block.remove_prefix(1);
            }
            if (carry_.size() < expected(carry_[0])) return block.empty();
            if (!utf8::is_valid(carry_)) return false;
            carry_.clear();
        }
        const std::size_t cut = cut_at(block);
        if (!utf8::is_valid(block.substr(0, cut))) return false;
        carry_.assign(block.substr(cut));
        return true;
    }
    // True when the text did not end inside a character.
    bool finish() const { return carry_.empty(); }

private:
    static bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
    // Bytes of the character a lead byte starts (1 for anything that is no lead of a longer one).
    static std::size_t expected(char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    }
    // Where an unfinished character at the block's end starts, or the block's size.
    static std::size_t cut_at(std::string_view block) {
        for (std::size_t back = 1; back <= 3 && back <= block.size(); ++back) {
            const char c = block[block.size() - back];
            if (is_continuation(c)) continue;
            return expected(c) > back ? block.size() - back : block.size();
        }
        return block.size();
    }
    std::string carry_;
};

// Reads `file` to its end in blocks, handing each to `take`; stops with the
// failure `take` gives. A file that reports no size may give at most kTextLimit.
template <typename Take>
Result<void> read_blocks(const Fd& file, Take&& take) {
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return fail(os_error_text(errno));
    const bool sized = info.st_size > 0;
    std::size_t total = 0;
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n == 0) return {};
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        total += static_cast<std::size_t>(n);
        if (!sized && total > kTextLimit) {
            return fail("file reports no size and gave more than " + std::string(kTextLimitName));
        }
        VT_TRY_VOID(take(std::string_view(buffer, static_cast<std::size_t>(n))));
    }
}

// The lines of a file's text between `first` (0-based) and `end` (exclusive,
// none for all), each as "{number}\t{line}", joined with line feeds, built
// block by block so only the window is kept.
class LineWindow {
public:
    LineWindow(std::uint64_t first, std::optional<std::uint64_t> end) : first_(first), end_(end) {}

    Result<void> feed(std::string_view block) {
        while (!block.empty()) {
            // Past the window the rest is only checked as text; before it only its line feeds count.
            if (past_window()) return {};
            if (before_window()) {
                block = skip_to_window(block);
                continue;
            }
            if (at_line_start_) start_line();
            const std::size_t feed_at = block.find('\n');
            add(block.substr(0, feed_at));
            if (feed_at == std::string_view::npos) break;
            // A carriage return directly before the line feed belongs to the line break.
            pending_return_ = false;
            at_line_start_ = true;
            block.remove_prefix(feed_at + 1);
        }
        if (out_.size() > kTextLimit) {
            return fail("the lines asked for hold more than " + std::string(kTextLimitName) +
                        "; read fewer of them with startLine and endLine");
        }
        return {};
    }

    std::string finish() {
        if (pending_return_) emit("\r");
        return std::move(out_);
    }

private:
    bool past_window() const { return end_ && (lines_ > *end_ || (lines_ == *end_ && at_line_start_)); }
    // At the start of a line before the window, or within one (a line started and not in the window).
    bool before_window() const { return at_line_start_ ? lines_ < first_ : lines_ <= first_; }

    // Passes the lines before the window, counting line feeds a page at a time;
    // what is left of `block` once the window's first line is next.
    std::string_view skip_to_window(std::string_view block) {
        if (at_line_start_) start_line();
        pending_return_ = false;
        // Line feeds to pass, the last of them ending the line before the window.
        std::uint64_t feeds = first_ - lines_ + 1;
        constexpr std::size_t kPage = 4096;
        while (block.size() >= kPage) {
            const std::uint64_t in_page = util::count_line_feeds(block.data(), kPage);
            if (in_page >= feeds) break;
            feeds -= in_page;
            lines_ += in_page;
            block.remove_prefix(kPage);
        }
        while (true) {
            const std::size_t at = block.find('\n');
            if (at == std::string_view::npos) return {};
            block.remove_prefix(at + 1);
            if (--feeds == 0) {
                at_line_start_ = true;
                return block;
            }
            ++lines_;
        }
    }

    void start_line() {
        at_line_start_ = false;
        const std::uint64_t index = lines_++;
        in_window_ = index >= first_ && (!end_ || index < *end_);
        if (!in_window_) return;
        if (index > first_) out_.push_back('\n');
        out_ += std::to_string(index + 1);
        out_.push_back('\t');
    }
    void add(std::string_view piece) {
        if (piece.empty()) return;
        if (pending_return_) emit("\r");
        pending_return_ = piece.back() == '\r';
        if (pending_return_) piece.remove_suffix(1);
        emit(piece);
    }
    void emit(std::string_view bytes) {
        if (in_window_) out_.append(bytes);
    }

    std::uint64_t first_;
    std::optional<std::uint64_t> end_;
    std::uint64_t lines_ = 0;
    bool at_line_start_ = true;
    bool in_window_ = false;
    bool pending_return_ = false;
    std::string out_;
};

// The numbered lines of the window, for a file read as UTF-8 text to its end.
Result<std::string> read_window(const Fd& file, std::uint64_t first, std::optional<std::uint64_t> end) {
    Utf8Stream utf8;
    LineWindow window(first, end);
    VT_TRY_VOID(read_blocks(file, [&](std::string_view block) -> Result<void> {
        if (!utf8.feed(block)) return fail(std::string(kInvalidUtf8));
        return window.feed(block);
    }));
    if (!utf8.finish()) return fail(std::string(kInvalidUtf8));
    return window.finish();
}

// The whole of `file` as UTF-8 text, refused past kTextLimit.
Result<std::string> read_text(const Fd& file) {
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return fail(os_error_text(errno));
    if (static_cast<std::uint64_t>(info.st_size) > kTextLimit) {
        return fail("file is larger than " + std::string(kTextLimitName) + ", too large to edit");
    }
    std::string data;
    data.reserve(static_cast<std::size_t>(info.st_size));
    VT_TRY_VOID(read_blocks(file, [&](std::string_view block) -> Result<void> {
        if (data.size() + block.size() > kTextLimit) {
            return fail("file is larger than " + std::string(kTextLimitName) + ", too large to edit");
        }
        data.append(block);
        return {};
    }));
    if (!utf8::is_valid(data)) return fail(std::string(kInvalidUtf8));
    return data;
}

bool has_metadata(const std::string& path) {
    struct stat info {};
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0;
}

// The checked landing of an existing file, opened for reading through its
// folder without following any link, so a link swapped in after the check is
// refused; the folder stays open for writing back.
struct OpenedFile {
    Fd folder;
    Fd file;
};

Result<OpenedFile> open_checked_for_reading(const Result<util::PathLanding>& landing) {
    if (!landing) return fail(landing.error());
    VT_TRY(auto folder, util::open_landing_folder(landing->path, false));
    VT_TRY(auto file, util::open_landing_regular(folder, landing->path, O_RDONLY));
    return OpenedFile{std::move(folder), std::move(file)};
}

// The first refusal of every file tool: a path that lands outside the turn's
// workspace, then a blocked one. Empty when the path may be used.
std::optional<std::string> refusal(const std::string& path, const Result<util::PathLanding>& landing,
                                   const std::optional<std::string>& workspace, const MountAllowlist& allowlist) {
    if (workspace && landing && lands_outside_workspace(landing->path, *workspace)) return std::string(kOutsideWorkspaceText);
    if (policies::mount::is_path_blocked_by_policy(path, landing, allowlist)) return access_denied_text(path);
    return std::nullopt;
}

// True when the opened file is a blocked one under another name (a hard link).
bool is_linked_secret(const Fd& file) {
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return false;
    return permissions::LinkedSecrets().holds(info);
}

}  // namespace

ToolResult read_file(const std::string& path, std::optional<std::uint64_t> start_line, std::optional<std::uint64_t> end_line,
                     const std::optional<std::string>& workspace, const MountAllowlist& allowlist, const AfterCheck& after_check,
                     bool hidden_allowed) {
    auto landing = util::path_landing(path);
    if (auto refused = refusal(path, landing, workspace, allowlist)) return ToolResult::failure(std::move(*refused));
    if (!workspace && !hidden_allowed && landing && lands_in_hidden_home(landing->path)) {
        return ToolResult::failure(std::string(kHiddenHomeText));
    }
    if (after_check) after_check();
    if (!has_metadata(path)) return ToolResult::failure("File not found: " + path);
    auto opened = open_checked_for_reading(landing);
    if (!opened) return ToolResult::failure("Error reading file: " + opened.error());
    if (is_linked_secret(opened->file)) return ToolResult::failure(access_denied_text(path));
    const std::uint64_t first = start_line && *start_line >= 1 ? *start_line - 1 : 0;
    auto text = read_window(opened->file, first, end_line);
    if (!text) return ToolResult::failure("Error reading file: " + text.error());
    return ToolResult::ok(std::move(*text));
}

ToolResult write_file(const std::string& path, const std::string& content, const std::optional<std::string>& workspace,
                      const MountAllowlist& allowlist, const AfterCheck& after_check) {
    auto landing = util::path_landing(path);
    if (auto refused = refusal(path, landing, workspace, allowlist)) return ToolResult::failure(std::move(*refused));
    if (after_check) after_check();
    if (!landing) return ToolResult::failure("Error writing file: " + landing.error());
    // The file goes exactly where it was judged: no link met on the way is followed.
    auto folder = util::open_landing_folder(landing->path, !landing->missing_behind_link);
    if (!folder) return ToolResult::failure("Error creating directories: " + folder.error());
    // Emptied only once it is known to be no blocked file under another name.
    auto file = util::open_landing_regular(*folder, landing->path, O_WRONLY | O_CREAT);
    if (!file) return ToolResult::failure("Error writing file: " + file.error());
    if (is_linked_secret(*file)) return ToolResult::failure(access_denied_text(path));
    if (::ftruncate(file->get(), 0) != 0) return ToolResult::failure("Error writing file: " + os_error_text(errno));
    auto written = write_all(std::move(*file), content);
    if (!written) return ToolResult::failure("Error writing file: " + written.error());
    return ToolResult::ok("Successfully wrote " + std::to_string(content.size()) + " bytes to " + path);
}

ToolResult edit_file(const std::string& path, const std::string& old_text, const std::string& new_text,
                     const std::optional<std::string>& workspace, const MountAllowlist& allowlist, const AfterCheck& after_check) {
    auto landing = util::path_landing(path);
    if (auto refused = refusal(path, landing, workspace, allowlist)) return ToolResult::failure(std::move(*refused));
    if (after_check) after_check();
    if (!has_metadata(path)) return ToolResult::failure("File not found: " + path);
    // Read and written back in the folder that was judged, without following links.
    auto opened = open_checked_for_reading(landing);
    if (!opened) return ToolResult::failure("Error reading file: " + opened.error());
    if (is_linked_secret(opened->file)) return ToolResult::failure(access_denied_text(path));
    auto text = read_text(opened->file);
    if (!text) return ToolResult::failure("Error reading file: " + text.error());
    opened->file.reset();

    std::size_t count = 0;
    std::size_t found = std::string::npos;
    if (old_text.empty()) {
        // An empty text occurs at every character boundary.
        count = 1;
        for (unsigned char c : *text) count += (c & 0xC0) != 0x80 ? 1 : 0;
        found = 0;
    } else {
        for (std::size_t at = text->find(old_text); at != std::string::npos; at = text->find(old_text, at + old_text.size())) {
            if (count++ == 0) found = at;
        }
    }
    if (count == 0) return ToolResult::failure("old_text not found in file");
    if (count > 1) {
        return ToolResult::failure("old_text found " + std::to_string(count) + " times \u2014 must be unique. Provide more context.");
    }
    text->replace(found, old_text.size(), new_text);
    auto out = util::open_landing_regular(opened->folder, landing->path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!out) return ToolResult::failure("Error writing file: " + out.error());
    auto written = write_all(std::move(*out), *text);
    if (!written) return ToolResult::failure("Error writing file: " + written.error());
    return ToolResult::ok("Successfully edited " + path);
}

}  // namespace vt::commands::tools
