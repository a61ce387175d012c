#include "commands/tools/grep_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "commands/tools/host_tools.h"
#include "util/path_landing.h"
#include "util/utf8.h"

namespace vt::commands::tools {

namespace {

// A line is held whole up to this length; the buffer is never larger.
constexpr std::size_t kBuffer = 1024 * 1024;
// The first read of a file is small: most binaries end within it.
constexpr std::size_t kFirstRead = 64 * 1024;
constexpr std::size_t kRead = 256 * 1024;
// A longer line is searched in windows of the buffer's size that overlap by
// this much, so a match up to this long is found wherever it lies.
constexpr std::size_t kOverlap = 64 * 1024;
// What a regular file that gives no size (the kernel's own files) may yield.
constexpr std::uint64_t kUnsizedRead = 16 * 1024 * 1024;

// The length of the prefix of `s` that does not end inside a character: a
// last sequence still missing bytes is left for the next read.
std::size_t complete_prefix(std::string_view s) {
    const std::size_t n = s.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        auto c = static_cast<unsigned char>(s[n - back]);
        if ((c & 0xC0) == 0x80) continue;
        if (c >= 0xC0) {
            const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            if (need > back) return n - back;
        }
        return n;
    }
    return n;
}

}  // namespace

FileSearch::FileSearch(const RE2& line, const RE2* whole_block, std::string required, const std::optional<GlobPattern>& include,
                       const policies::mount::MountAllowlist& allowlist)
    : line_regex_(line), block_regex_(whole_block), required_(std::move(required)), include_(include), allowlist_(allowlist) {
    auto rank = [](char c) {
        constexpr std::string_view kByFrequency = " etaoinsrhldcumfpgwybvkxjqz";
        auto at = kByFrequency.find(c);
        if (at != std::string_view::npos) return 100 - static_cast<int>(at);
        if (c >= '0' && c <= '9') return 50;
        if (c >= 'A' && c <= 'Z') return 40;
        return 10;
    };
    for (std::size_t i = 1; i < required_.size(); ++i) {
        if (rank(required_[i]) < rank(required_[rare_])) rare_ = i;
    }
}

FileSearch::~FileSearch() = default;

// One file read block by block. The buffer holds, from its start: lines not yet
// searched (the first of them numbered `number_`), validated up to `checked_`,
// then at most three bytes of a character still missing bytes.
class FileSearch::Reader {
public:
    // `size` is what the file may yield; `sized` when that is the size the file gave itself.
    Reader(const FileSearch& search, int fd, std::uint64_t size, bool sized, const std::string& relative, GrepBudget budget,
           std::vector<char>& buffer, std::vector<std::string>& found)
        : search_(search), fd_(fd), left_(size), sized_(sized), relative_(relative), budget_(budget), buf_(buffer), found_(found) {
        if (buf_.size() != kBuffer) buf_.resize(kBuffer);
    }

    // False when the file cannot be read to its end or is not UTF-8 text.
    bool run() {
        while (true) {
            if (!fill() || !validate()) return false;
            process();
            if (eof_) return true;
        }
    }

private:
    bool searching() const { return !full_; }

    bool fill() {
        std::size_t want = std::min<std::size_t>(first_ ? kFirstRead : kRead, buf_.size() - have_);
        first_ = false;
        if (want == 0) return false;
        if (left_ < want) want = static_cast<std::size_t>(left_);
        if (want == 0) {
            eof_ = true;
            cut_ = !sized_;
            return true;
        }
        ssize_t n;
        do n = ::read(fd_, buf_.data() + have_, want);
        while (n < 0 && errno == EINTR);
        if (n < 0) return false;
        if (n == 0) {
            eof_ = true;
            return true;
        }
        have_ += static_cast<std::size_t>(n);
        left_ -= static_cast<std::uint64_t>(n);
        // Read as far as the file is allowed to go: what lies beyond is not read.
        if (left_ == 0) {
            eof_ = true;
            cut_ = !sized_;
        }
        return true;
    }

    // Checks the bytes read since; false at the first one that is not UTF-8.
    bool validate() {
        std::string_view fresh(buf_.data() + checked_, have_ - checked_);
        // At the very end a character missing bytes is not text, unless the read stopped at its bound.
        const std::size_t upto = eof_ && !cut_ ? fresh.size() : complete_prefix(fresh);
        if (!utf8::is_valid(fresh.substr(0, upto))) return false;
        checked_ += upto;
        if (eof_) have_ = checked_;
        return true;
    }

    void consume(std::size_t n) {
        std::memmove(buf_.data(), buf_.data() + n, have_ - n);
        have_ -= n;
        checked_ -= n;
    }

    void process() {
        if (long_) {
            long_step();
            return;
        }
        const char* base = buf_.data();
        if (const void* nl = ::memrchr(base, '\n', checked_)) {
            const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
            block(std::string_view(base, end));
            consume(end);
        }
        if (eof_) {
            // The last line, without a line break.
            if (checked_ > 0 && searching()) search_lines(std::string_view(buf_.data(), checked_), number_);
            consume(checked_);
        } else if (have_ == buf_.size()) {
            start_long();
        }
    }

    // Complete lines, the last one ending in a line feed.
    void block(std::string_view text) {
        if (searching() && has_required(text)) {
            if (search_.block_regex_ && std::memchr(text.data(), '\r', text.size()) == nullptr) search_whole(text);
            else search_lines(text, number_);
        }
        number_ += static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    }

    bool has_required(std::string_view text) const {
        const std::string& literal = search_.required_;
        if (literal.empty()) return true;
        if (text.size() < literal.size()) return false;
        const std::size_t rare = search_.rare_;
        const char* p = text.data() + rare;
        const char* last = text.data() + text.size() - (literal.size() - rare);  // the rare byte's last possible place
        while (p <= last) {
            p = static_cast<const char*>(std::memchr(p, literal[rare], static_cast<std::size_t>(last - p) + 1));
            if (!p) return false;
            if (std::memcmp(p - rare, literal.data(), literal.size()) == 0) return true;
            ++p;
        }
        return false;
    }

    void add(std::uint64_t number, std::string_view shown, std::uint64_t length) {
        std::string line = relative_ + ":" + std::to_string(number) + ":";
        if (length <= kGrepLineShown) {
            line += shown;
        } else {
            line += shown.substr(0, utf8::floor_char_boundary(shown, kGrepLineShown));
            line += " \u2026 [line cut: " + std::to_string(length) + " bytes]";
        }
        if (!budget_.take(line)) {
            full_ = true;
            return;
        }
        found_.push_back(std::move(line));
        if (budget_.spent()) full_ = true;
    }

    // Tests each line of `text`, the first numbered `number`, on its own.
    void search_lines(std::string_view text, std::uint64_t number) {
        for (std::string_view line : split_lines(text)) {
            if (!searching()) return;
            if (RE2::PartialMatch(line, search_.line_regex_)) add(number, line, line.size());
            ++number;
        }
    }

    // One pass over the block finds the next line that can match; only such
    // lines are tested alone. The pass cannot match a line break, so each
    // search ends within the line it finds and the block is read once.
    void search_whole(std::string_view text) {
        std::size_t pos = 0;             // start of a line
        std::uint64_t number = number_;  // its number
        while (pos < text.size() && searching()) {
            re2::StringPiece match;
            if (!search_.block_regex_->Match(text, pos, text.size(), RE2::UNANCHORED, &match, 1)) return;
            auto at = static_cast<std::size_t>(match.data() - text.data());
            std::size_t start = pos;
            for (std::size_t i = pos; i < at; ++i) {
                if (text[i] == '\n') {
                    ++number;
                    start = i + 1;
                }
            }
            // A final line break starts no further line.
            if (start >= text.size()) return;
            // Should a match run across a line break after all, searching on from
            // each line in turn could read the rest of the block for every line.
            if (std::string_view(match.data(), match.size()).find('\n') != std::string_view::npos) {
                search_lines(text.substr(start), number);
                return;
            }
            std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(start, end - start);
            if (RE2::PartialMatch(line, search_.line_regex_)) add(number, line, line.size());
            pos = end + 1;
            ++number;
        }
    }

    // A line that fills the buffer: searched in overlapping windows, answered
    // by its beginning and its length.
    void start_long() {
        long_ = true;
        at_line_start_ = true;
        long_matched_ = false;
        long_length_ = 0;
        std::string_view text(buf_.data(), checked_);
        head_.assign(text.substr(0, utf8::floor_char_boundary(text, kGrepLineShown)));
        long_step();
    }

    void long_step() {
        const char* base = buf_.data();
        const void* nl = std::memchr(base, '\n', checked_);
        if (nl || eof_) {
            std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) : checked_;
            // Only a line break drops the carriage return before it.
            const std::size_t stop = nl && end > 0 && base[end - 1] == '\r' ? end - 1 : end;
            window(std::string_view(base, stop), true);
            long_length_ += stop;
            if (long_matched_) add(number_, head_, long_length_);
            ++number_;
            long_ = false;
            consume(nl ? end + 1 : end);
            process();
            return;
        }
        if (have_ < buf_.size()) return;
        window(std::string_view(base, checked_), false);
        const std::size_t keep_from = checked_ - kOverlap;
        long_length_ += keep_from;
        consume(keep_from);
        at_line_start_ = false;
    }

    // Searches part of a long line. A window that does not begin (end) where
    // the line does keeps its first (last) byte as context only, so that "^",
    // "$" and word edges read as they do in the whole line.
    void window(std::string_view text, bool line_end) {
        if (long_matched_ || !searching()) return;
        const std::size_t start = at_line_start_ ? 0 : 1;
        const std::size_t end = line_end ? text.size() : text.size() - 1;
        if (start <= end && search_.line_regex_.Match(text, start, end, RE2::UNANCHORED, nullptr, 0)) long_matched_ = true;
    }

    const FileSearch& search_;
    const int fd_;
    std::uint64_t left_;  // bytes the file may still yield
    const bool sized_;
    const std::string& relative_;
    GrepBudget budget_;
    std::vector<char>& buf_;
    std::vector<std::string>& found_;
    std::size_t have_ = 0, checked_ = 0;
    std::uint64_t number_ = 1;
    bool first_ = true, eof_ = false, cut_ = false, full_ = false;
    // The long line in progress.
    bool long_ = false, at_line_start_ = false, long_matched_ = false;
    std::uint64_t long_length_ = 0;  // its bytes before the buffer's start
    std::string head_;
};

std::vector<std::string> FileSearch::operator()(const FileJob& file, GrepBudget budget, std::vector<char>& buffer) const {
    std::vector<std::string> found;
    if (budget.spent() || policies::mount::is_path_blocked_by_policy(file.path, file.canonical, allowlist_)) return found;
    if (include_ && !include_->matches_name(file.name)) return found;
    // Opened without waiting (a FIFO put in a file's place answers at once) and
    // judged by what was opened: only a regular file is read.
    Fd own;
    int fd = file.opened.get();
    if (fd < 0) {
        if (!file.top) return found;
        auto opened = util::open_below(*file.top, file.below, O_RDONLY | O_NONBLOCK);
        if (!opened) return found;
        own = std::move(*opened);
        fd = own.get();
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return found;
    const std::uint64_t size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : kUnsizedRead;
    // Its lines count only when the whole file is text, so none is kept before its end.
    Reader reader(*this, fd, size, info.st_size > 0, file.relative, budget, buffer, found);
    if (!reader.run()) found.clear();
    return found;
}

}  // namespace vt::commands::tools
