#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <re2/re2.h>

#include "commands/tools/glob_pattern.h"
#include "commands/tools/search_tools.h"
#include "util/fd.h"
#include "util/path_landing.h"
#include "util/utf8.h"

namespace vt::commands::tools {

namespace {

constexpr std::size_t kGlobLimit = 1000;
constexpr std::size_t kGrepLimit = 500;
// More threads than this only wait for the disk and for each other.
constexpr unsigned kMaxGrepWorkers = 8;

std::string join(const std::string& dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    if (dir.back() == '/') return dir + std::string(name);
    return dir + "/" + std::string(name);
}

enum class Kind { file, dir, link, other, unknown };

struct Entry {
    std::string name;
    Kind kind;
};

Kind kind_of(unsigned char type) {
    switch (type) {
        case DT_REG:
            return Kind::file;
        case DT_DIR:
            return Kind::dir;
        case DT_LNK:
            return Kind::link;
        case DT_UNKNOWN:
            return Kind::unknown;
        default:
            return Kind::other;
    }
}

// The entries of an opened listing, without "." and ".."; closes it.
std::vector<Entry> read_entries(DIR* d) {
    std::vector<Entry> entries;
    if (!d) return entries;
    while (dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        entries.push_back(Entry{std::string(name), kind_of(e->d_type)});
    }
    ::closedir(d);
    return entries;
}

// The entries of a folder; empty when it cannot be read.
std::vector<Entry> list_dir(const std::string& dir) { return read_entries(::opendir(dir.empty() ? "." : dir.c_str())); }

std::vector<Entry> list_dir(const Fd& folder) {
    int listing = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return {};
    DIR* d = ::fdopendir(listing);
    if (!d) ::close(listing);
    return read_entries(d);
}

Kind kind_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return Kind::file;
    if (S_ISDIR(mode)) return Kind::dir;
    if (S_ISLNK(mode)) return Kind::link;
    return Kind::other;
}

// The entry's own kind, not following a link.
Kind own_kind(const std::string& path, Kind hint) {
    if (hint != Kind::unknown) return hint;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return Kind::other;
    return kind_of_mode(info.st_mode);
}

Kind own_kind(const Fd& folder, const std::string& name, Kind hint) {
    if (hint != Kind::unknown) return hint;
    struct stat info {};
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return Kind::other;
    return kind_of_mode(info.st_mode);
}

bool is_dir_following_links(const std::string& path, Kind hint) {
    if (hint == Kind::dir) return true;
    if (hint == Kind::file || hint == Kind::other) return false;
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A path's components as the file system sees them: the root, a leading ".",
// ".." and names; repeated separators and inner "." give nothing.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    const bool absolute = !path.empty() && path.front() == '/';
    if (absolute) out.push_back("/");
    bool at_start = true;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        if (part != "." || (at_start && !absolute)) out.push_back(part);
        at_start = false;
    }
    return out;
}

// `path` relative to `base`, component by component, or nullopt when it is not below it.
std::optional<std::string> relative_to(std::string_view path, std::string_view base) {
    auto p = components(path);
    auto b = components(base);
    if (b.size() > p.size() || !std::equal(b.begin(), b.end(), p.begin())) return std::nullopt;
    std::string out;
    for (std::size_t i = b.size(); i < p.size(); ++i) {
        if (!out.empty()) out.push_back('/');
        out += p[i];
    }
    return out;
}

class GlobWalk {
public:
    GlobWalk(const GlobPattern& pattern, const std::string& base, const MountAllowlist& allowlist) : base_(base), allowlist_(allowlist) {
        // "**/**" stands for what "**" does: any number of folders, none included.
        std::size_t recursive = 0;
        for (const auto& comp : pattern.components()) {
            if (comp.recursive && !comps_.empty() && comps_.back()->recursive) continue;
            recursive += comp.recursive ? 1 : 0;
            comps_.push_back(&comp);
        }
        // With two "**" a folder can be reached at one component in many ways;
        // only the first visit can find anything new.
        remember_visits_ = recursive > 1;
    }

    std::vector<std::string> run(bool absolute) {
        if (!comps_.empty()) visit(absolute ? "/" : "", 0);
        return std::move(found_);
    }

private:
    bool full() const { return found_.size() >= kGlobLimit; }

    void emit(const std::string& path) {
        // A pattern can reach one path in several ways ("**/a/**/b" and a/a/b); the first counts,
        // and the later ones cost no check.
        if (full() || !tried_.insert(path).second) return;
        if (policies::mount::is_path_blocked_by_policy(path, allowlist_)) return;
        auto relative = relative_to(path, base_);
        if (relative && emitted_.insert(*relative).second) found_.push_back(utf8::lossy(*relative));
    }

    // `path` matched component `i`.
    void matched(const std::string& path, std::size_t i, Kind hint) {
        if (i + 1 == comps_.size()) emit(path);
        else if (is_dir_following_links(path, hint)) visit(path, i + 1);
    }

    // Matches components `i` onwards against what lies in `dir`.
    void visit(const std::string& dir, std::size_t i) {
        if (remember_visits_ && !visited_.insert(dir + '\0' + std::to_string(i)).second) return;
        const auto& comp = *comps_[i];
        if (!comp.has_wildcard) {
            std::string path = join(dir, comp.literal);
            struct stat info {};
            if (::lstat(path.c_str(), &info) == 0) matched(path, i, Kind::unknown);
            return;
        }
        auto entries = list_dir(dir);
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
        for (const auto& entry : entries) {
            if (full()) return;
            std::string path = join(dir, entry.name);
            if (comp.recursive) {
                if (i + 1 == comps_.size()) emit(path);
                else if (GlobPattern::matches(*comps_[i + 1], entry.name)) matched(path, i + 1, entry.kind);
                // Folders are entered without following links, so a link cycle cannot trap the walk.
                if (own_kind(path, entry.kind) == Kind::dir) visit(path, i);
            } else if (GlobPattern::matches(comp, entry.name)) {
                matched(path, i, entry.kind);
            }
        }
    }

    std::vector<const GlobPattern::Component*> comps_;
    std::string base_;
    const MountAllowlist& allowlist_;
    bool remember_visits_ = false;
    std::vector<std::string> found_;
    std::unordered_set<std::string> tried_;
    std::unordered_set<std::string> emitted_;
    std::unordered_set<std::string> visited_;  // "{folder}\0{component}"
};

bool skipped_name(std::string_view name) { return name.front() == '.' || name == "target" || name == "node_modules"; }

// A text every match must begin with: the pattern's leading run of plain
// characters (without a last one that a quantifier may drop), when the pattern
// has no alternative and no case folding. Empty when there is none.
std::string required_literal(std::string_view pattern, bool case_insensitive) {
    if (case_insensitive || pattern.find('|') != std::string_view::npos) return {};
    auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_ -:/=,;<>\"'@#%&~!").find(c) != std::string_view::npos;
    };
    std::size_t n = 0;
    while (n < pattern.size() && plain(pattern[n])) ++n;
    if (n > 0 && n < pattern.size() && std::string_view("?*{").find(pattern[n]) != std::string_view::npos) --n;
    return std::string(pattern.substr(0, n));
}

// Finds a fixed text by scanning for its least common byte, as source text goes.
class LiteralFinder {
public:
    explicit LiteralFinder(std::string literal) : literal_(std::move(literal)) {
        auto rank = [](char c) {
            constexpr std::string_view kByFrequency = " etaoinsrhldcumfpgwybvkxjqz";
            auto at = kByFrequency.find(c);
            if (at != std::string_view::npos) return 100 - static_cast<int>(at);
            if (c >= '0' && c <= '9') return 50;
            if (c >= 'A' && c <= 'Z') return 40;
            return 10;
        };
        for (std::size_t i = 1; i < literal_.size(); ++i) {
            if (rank(literal_[i]) < rank(literal_[rare_])) rare_ = i;
        }
    }

    bool empty() const { return literal_.empty(); }

    bool found_in(std::string_view text) const {
        const char* begin = text.data();
        const char* end = begin + text.size();
        if (text.size() < literal_.size()) return false;
        const char* p = begin + rare_;
        const char* last = end - (literal_.size() - rare_);  // the rare byte's last possible place
        while (p <= last) {
            p = static_cast<const char*>(std::memchr(p, literal_[rare_], static_cast<std::size_t>(last - p) + 1));
            if (!p) return false;
            if (std::memcmp(p - rare_, literal_.data(), literal_.size()) == 0) return true;
            ++p;
        }
        return false;
    }

private:
    std::string literal_;
    std::size_t rare_ = 0;
};

// A file the walk reached, to be searched.
struct FileJob {
    std::string path;
    std::string name;
    std::optional<std::string> canonical;
    // The searched folder and the file's path below it, opened from there
    // without following links; none when the search is of this one file.
    const Fd* top = nullptr;
    std::string below;
};

// Searches one file; holds only what every file shares, so several threads may use it at once.
class FileSearch {
public:
    // `whole_file` is the expression in multi-line form for a first pass over a
    // whole file, or null when that pass could miss a line `line` matches.
    // A file without `required` holds no match and is not searched further.
    FileSearch(const RE2& line, const RE2* whole_file, std::string required, const std::optional<GlobPattern>& include,
               const std::string& root, const MountAllowlist& allowlist)
        : line_regex_(line),
          file_regex_(whole_file),
          required_(std::move(required)),
          include_(include),
          root_(root),
          allowlist_(allowlist) {}

    // The file's matching lines, at most `limit` of them; none for a blocked,
    // filtered out, unreadable or binary file. `buffer` is the calling thread's
    // own, reused from file to file.
    std::vector<std::string> operator()(const FileJob& file, std::size_t limit, std::vector<char>& buffer) const {
        std::vector<std::string> found;
        if (limit == 0 || policies::mount::is_path_blocked_by_policy(file.path, file.canonical, allowlist_)) return found;
        if (include_ && !include_->matches_name(file.name)) return found;
        auto read = read_whole(file, buffer);
        if (!read) return found;
        const std::string_view whole = *read;
        // Without the required text no line can match, whatever the file holds;
        // otherwise a file that is not UTF-8 text is skipped.
        if (!required_.empty() && !required_.found_in(whole)) return found;
        if (!utf8::is_valid(whole)) return found;
        std::string relative;
        if (auto r = relative_to(file.path, root_)) relative = utf8::lossy(*r);
        else relative = utf8::lossy(file.path);
        Lines out{relative, limit, found};

        if (file_regex_ && whole.find('\r') == std::string_view::npos) {
            search_whole(whole, out);
            return found;
        }
        search_lines(whole, 0, 1, out);
        return found;
    }

private:
    // The whole file in `buffer`, read to its end, or nullopt when it cannot be read.
    static std::optional<std::string_view> read_whole(const FileJob& file, std::vector<char>& buffer) {
        // A link swapped in below the searched folder after the walk passed is refused here.
        auto opened = file.top ? util::open_below(*file.top, file.below, O_RDONLY)
                               : Result<Fd>(Fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)));
        if (!opened || opened->get() < 0) return std::nullopt;
        const int fd = opened->get();
        std::size_t size = 0;
        while (true) {
            if (buffer.size() - size < kReadChunk) buffer.resize(std::max(buffer.size() * 2, size + kReadChunk));
            ssize_t n = ::read(fd, buffer.data() + size, buffer.size() - size);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::nullopt;
            }
            size += static_cast<std::size_t>(n);
        }
        return std::string_view(buffer.data(), size);
    }

    static constexpr std::size_t kReadChunk = 65536;

    struct Lines {
        const std::string& relative;
        std::size_t limit;
        std::vector<std::string>& found;

        bool full() const { return found.size() >= limit; }
        void add(std::size_t number, std::string_view line) {
            found.push_back(relative + ":" + std::to_string(number) + ":" + std::string(line));
        }
    };

    // Tests each line from the one that begins at `pos`, numbered `number`, on its own.
    void search_lines(std::string_view text, std::size_t pos, std::size_t number, Lines& out) const {
        for (std::string_view line : split_lines(text.substr(pos))) {
            if (out.full()) break;
            if (RE2::PartialMatch(line, line_regex_)) out.add(number, line);
            ++number;
        }
    }

    // One pass over the file finds the next line that can match; only such lines
    // are tested alone. The pass cannot match a line break, so each search ends
    // within the line it finds and the file is read once, whatever the expression.
    void search_whole(std::string_view text, Lines& out) const {
        std::size_t pos = 0;     // start of a line
        std::size_t number = 1;  // its number
        while (pos < text.size() && !out.full()) {
            re2::StringPiece match;
            if (!file_regex_->Match(text, pos, text.size(), RE2::UNANCHORED, &match, 1)) return;
            std::size_t at = static_cast<std::size_t>(match.data() - text.data());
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
            // each line in turn could read the rest of the file for every line.
            if (std::string_view(match.data(), match.size()).find('\n') != std::string_view::npos) {
                search_lines(text, start, number, out);
                return;
            }
            std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(start, end - start);
            if (RE2::PartialMatch(line, line_regex_)) out.add(number, line);
            pos = end + 1;
            ++number;
        }
    }

    const RE2& line_regex_;
    const RE2* file_regex_;
    LiteralFinder required_;
    const std::optional<GlobPattern>& include_;
    const std::string& root_;
    const MountAllowlist& allowlist_;
};

// Searches queued files on worker threads, ahead of the walk, and hands the
// results back strictly in the order the files were queued. Files travel in
// batches of consecutive files, so threads meet once per batch rather than once
// per file; at most `window` batches are queued or in progress at once, so
// memory stays bounded.
class ReadAhead {
public:
    // Takes the lines of the files of one batch; false once no more are wanted.
    using Take = std::function<bool(std::vector<std::string>&&)>;

    ReadAhead(const FileSearch& search, const GrepTuning& tuning, std::size_t limit, Take take)
        : search_(search),
          batch_size_(std::max<std::size_t>(tuning.batch, 1)),
          slots_(std::max<std::size_t>(tuning.read_ahead, 1)),
          limit_(limit),
          take_(std::move(take)) {
        threads_.reserve(tuning.workers);
        for (unsigned i = 0; i < tuning.workers; ++i) threads_.emplace_back([this] { work(); });
    }

    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    ~ReadAhead() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        work_ready_.notify_all();
        for (auto& thread : threads_) thread.join();
    }

    void push(FileJob job) {
        batch_.push_back(std::move(job));
        if (batch_.size() >= batch_size_) submit();
    }

    // Hands over every queued file's lines, in order, until none is left or no more are wanted.
    void finish() {
        if (!batch_.empty()) submit();
        std::unique_lock lock(mutex_);
        while (true) {
            hand_over();
            if (stopped_ || taken_ == queued_) return;
            head_done_.wait(lock, [&] { return slot(taken_).done; });
        }
    }

private:
    struct Slot {
        std::vector<FileJob> files;
        std::vector<std::string> lines;
        bool done = false;
    };

    Slot& slot(std::uint64_t sequence) { return slots_[sequence % slots_.size()]; }

    // Queues the batch, first handing over the finished results at the head and
    // waiting while the queue is full.
    void submit() {
        std::unique_lock lock(mutex_);
        while (true) {
            hand_over();
            if (stopped_) {
                batch_.clear();
                return;
            }
            if (queued_ - taken_ < slots_.size()) break;
            head_done_.wait(lock, [&] { return slot(taken_).done; });
        }
        Slot& s = slot(queued_++);
        s.files.swap(batch_);
        batch_.clear();
        s.lines.clear();
        s.done = false;
        work_ready_.notify_one();
    }

    // Called with the lock held.
    void hand_over() {
        while (!stopped_ && taken_ < queued_ && slot(taken_).done) {
            Slot& s = slot(taken_++);
            limit_ -= std::min(limit_, s.lines.size());
            if (!take_(std::move(s.lines))) {
                // Enough lines: the files still queued or in progress are not needed.
                stopped_ = true;
                work_ready_.notify_all();
            }
        }
    }

    void work() {
        std::vector<char> buffer;
        std::unique_lock lock(mutex_);
        while (true) {
            work_ready_.wait(lock, [&] { return stopped_ || claimed_ < queued_; });
            if (stopped_) return;
            const std::uint64_t sequence = claimed_++;
            Slot& s = slot(sequence);
            // Lines are only ever added, so no more than these can be wanted when this batch's turn comes.
            const std::size_t limit = limit_;
            lock.unlock();
            std::vector<std::string> lines;
            for (const auto& file : s.files) {
                if (lines.size() >= limit || stopped_) break;
                auto found = search_(file, limit - lines.size(), buffer);
                std::move(found.begin(), found.end(), std::back_inserter(lines));
            }
            lock.lock();
            s.lines = std::move(lines);
            s.done = true;
            if (sequence == taken_) head_done_.notify_one();
        }
    }

    const FileSearch& search_;
    const std::size_t batch_size_;
    std::vector<FileJob> batch_;  // files not yet queued, on the walking thread
    std::vector<Slot> slots_;
    std::size_t limit_;  // lines still wanted after those handed over
    Take take_;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable head_done_;
    std::uint64_t queued_ = 0, claimed_ = 0, taken_ = 0;
    std::atomic<bool> stopped_ = false;
    std::vector<std::thread> threads_;
};

class GrepWalk {
public:
    GrepWalk(const FileSearch& search, std::string root, const GrepTuning& tuning)
        : search_(search), root_(std::move(root)), tuning_(tuning) {}

    std::vector<std::string> run() {
        // The searched path is judged where it lands (a root that is itself a link
        // is followed) and that very place is opened, from "/" without following
        // any link; a link swapped in after the check is refused, not followed.
        auto landing = util::path_landing(root_);
        if (!landing) return {};
        if (tuning_.after_check) tuning_.after_check();
        std::string place = landing->path;
        const bool names_folder = place.size() > 1 && place.back() == '/';
        if (names_folder) place.pop_back();
        if (place == "/") {
            top_ = Fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (top_.get() >= 0) walk(top_, root_, "", place);
        } else if (auto folder = util::open_landing_folder(place, false)) {
            std::string name(last_component(place));
            struct stat info {};
            if (::fstatat(folder->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return {};
            if (S_ISDIR(info.st_mode)) {
                top_ = Fd(::openat(folder->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (top_.get() >= 0) walk(top_, root_, "", place);
            } else if (S_ISREG(info.st_mode) && !names_folder) {
                top_ = std::move(*folder);
                file(FileJob{root_, std::string(last_component(root_)), place, &top_, std::move(name)});
            }
        }
        if (read_ahead_) read_ahead_->finish();
        read_ahead_.reset();
        return std::move(found_);
    }

private:
    bool full() const { return found_.size() >= kGrepLimit; }

    static std::string_view last_component(std::string_view path) {
        while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
        auto slash = path.rfind('/');
        return slash == std::string_view::npos ? path : path.substr(slash + 1);
    }

    // Links below the root are never followed, so an entry's canonical path is
    // its folder's canonical path and its own name.
    // Each folder is opened from its parent's descriptor, so a folder swapped
    // for a link after its parent was listed is not entered.
    void walk(const Fd& folder, const std::string& dir, const std::string& below, const std::optional<std::string>& canonical) {
        auto entries = list_dir(folder);
        if (tuning_.listed) tuning_.listed(dir);
        for (auto& entry : entries) {
            if (full()) return;
            if (skipped_name(entry.name)) continue;
            Kind kind = own_kind(folder, entry.name, entry.kind);
            if (kind != Kind::dir && kind != Kind::file) continue;
            std::string path = join(dir, entry.name);
            std::string entry_below = join(below, entry.name);
            std::optional<std::string> entry_canonical;
            if (canonical) entry_canonical = join(*canonical, entry.name);
            if (kind == Kind::dir) {
                Fd inner(::openat(folder.get(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (inner.get() >= 0) walk(inner, path, entry_below, entry_canonical);
            } else {
                file(FileJob{std::move(path), std::move(entry.name), std::move(entry_canonical), &top_, std::move(entry_below)});
            }
        }
    }

    // The first files are searched here; past those, workers read ahead of the walk.
    void file(FileJob job) {
        if (tuning_.queued) tuning_.queued(job.path);
        if (!read_ahead_ && (tuning_.workers == 0 || inline_files_ < tuning_.inline_files)) {
            ++inline_files_;
            take(search_(job, kGrepLimit - found_.size(), buffer_));
            return;
        }
        if (!read_ahead_) {
            read_ahead_.emplace(search_, tuning_, kGrepLimit - found_.size(),
                                [this](std::vector<std::string>&& lines) { return take(std::move(lines)); });
        }
        read_ahead_->push(std::move(job));
    }

    bool take(std::vector<std::string>&& lines) {
        for (auto& line : lines) {
            if (full()) break;
            found_.push_back(std::move(line));
        }
        return !full();
    }

    const FileSearch& search_;
    std::string root_;
    Fd top_;  // the searched folder, open until every file is searched
    const GrepTuning& tuning_;
    std::size_t inline_files_ = 0;
    std::vector<char> buffer_;
    std::optional<ReadAhead> read_ahead_;
    std::vector<std::string> found_;
};

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out.push_back('\n');
        out += lines[i];
    }
    return out;
}

}  // namespace

ToolResult glob(const std::string& pattern, const std::string& cwd, const MountAllowlist& allowlist) {
    // The base folder is a folder's name, not a pattern: its own "*", "?" and brackets match themselves.
    auto compiled = GlobPattern::compile_below(cwd, pattern);
    if (!compiled) return ToolResult::failure("Invalid glob pattern: " + compiled.error());
    auto paths = GlobWalk(*compiled, cwd, allowlist).run(compiled->absolute());
    if (paths.empty()) return ToolResult::ok("No files matched the pattern");
    return ToolResult::ok(join_lines(paths));
}

unsigned default_grep_workers() { return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxGrepWorkers); }

ToolResult grep(const std::string& pattern, const std::string& path, const std::optional<std::string>& include_glob, bool case_insensitive,
                const MountAllowlist& allowlist) {
    return grep(pattern, path, include_glob, case_insensitive, allowlist, GrepTuning{});
}

ToolResult grep(const std::string& pattern, const std::string& path, const std::optional<std::string>& include_glob, bool case_insensitive,
                const MountAllowlist& allowlist, const GrepTuning& tuning) {
    RE2::Options options;
    options.set_log_errors(false);
    RE2 regex(case_insensitive ? "(?i)" + pattern : pattern, options);
    if (!regex.ok()) return ToolResult::failure("Invalid regex pattern: " + regex.error());
    // The first pass reads "^" and "$" at line breaks; text-edge anchors and
    // inline flags would change meaning there, so such patterns go line by line,
    // as does "\C" (any byte), which the pass could not keep from a line break.
    std::unique_ptr<RE2> whole_file;
    if (pattern.find("\\A") == std::string::npos && pattern.find("\\z") == std::string::npos && pattern.find("\\C") == std::string::npos &&
        pattern.find("(?") == std::string::npos) {
        // No line holds a line break, so no class of the pass may match one: a
        // "[^;]*" stops at the end of its line rather than running on to the end of the file.
        RE2::Options within_lines = options;
        within_lines.set_never_nl(true);
        whole_file = std::make_unique<RE2>("(?m)" + regex.pattern(), within_lines);
        if (!whole_file->ok()) whole_file.reset();
    }
    std::optional<GlobPattern> include;
    if (include_glob) {
        // An include filter that does not compile filters nothing.
        if (auto compiled = GlobPattern::compile(*include_glob)) include = std::move(compiled).value();
    }
    const FileSearch search(regex, whole_file.get(), required_literal(pattern, case_insensitive), include, path, allowlist);
    auto lines = GrepWalk(search, path, tuning).run();
    if (lines.empty()) return ToolResult::ok("No matches found");
    return ToolResult::ok(join_lines(lines));
}

}  // namespace vt::commands::tools
