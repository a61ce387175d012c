#include "commands/tools/search/grep_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "commands/tools/search/read_ahead_limits.h"
#include "util/line_feeds.h"
#include "util/path_landing.h"
#include "util/utf8.h"

namespace vt::commands::tools {

namespace {

// Said of a line cut in the answer that was longer than the buffer.
constexpr std::string_view kWindowsNote =
    ", searched in overlapping windows of 1 MiB: a match longer than 64 KiB across a window's edge is not found";
// The first read of a file is small: most binaries end within it.
constexpr std::size_t kFirstRead = 64 * 1024;
constexpr std::size_t kRead = 256 * 1024;
// A longer line is searched in windows of the buffer's size that overlap by
// this much, so a match up to this long is found wherever it lies.
constexpr std::size_t kOverlap = 64 * 1024;
// What a regular file that gives no size (the kernel's own files) may yield.
constexpr std::uint64_t kUnsizedRead = 16 * 1024 * 1024;

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// How common `c` is in text; with case folding a letter is as common as its more common case.
unsigned char rank_of(char c, bool folded) {
    const unsigned char rank = byte_rank(static_cast<unsigned char>(c));
    if (!folded || !is_letter(c)) return rank;
    return std::max(rank, byte_rank(static_cast<unsigned char>(c ^ 0x20)));
}

// The first byte in [p, end) that is the letter `lower` in either case, or null.
const char* find_either_case(const char* p, const char* end, char lower) {
#if defined(__SSE2__)
    // A letter's two cases differ only in the bit 0x20, and no other byte turns into `lower` with it set.
    const __m128i want = _mm_set1_epi8(lower), bit = _mm_set1_epi8(0x20);
    for (; end - p >= 32; p += 32) {
        const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), bit);
        const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), bit);
        const unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, want))) |
                              (static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, want))) << 16);
        if (hits != 0) return p + __builtin_ctz(hits);
    }
#endif
    for (; p < end; ++p) {
        if ((*p | 0x20) == lower) return p;
    }
    return nullptr;
}

#if defined(__x86_64__)
bool has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
}

// Two bytes of a text at their offsets from its start, each a letter in
// either case when its `fold` is 0x20 (the byte then in lower case), else 0.
struct BytePair {
    std::size_t at[2];
    char byte[2];
    char fold[2];
};

// The first start in [s, last] (both included) whose bytes at the pair's
// offsets are the pair's, or null: 32 starts at a time. The text runs on at
// least to the farther offset past `last`.
__attribute__((target("avx2"))) const char* find_pair(const char* s, const char* last, const BytePair& pair) {
    const __m256i want0 = _mm256_set1_epi8(pair.byte[0]), want1 = _mm256_set1_epi8(pair.byte[1]);
    const __m256i fold0 = _mm256_set1_epi8(pair.fold[0]), fold1 = _mm256_set1_epi8(pair.fold[1]);
    for (; last - s >= 31; s += 32) {
        const __m256i a = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + pair.at[0])), fold0);
        const __m256i b = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + pair.at[1])), fold1);
        const auto hits =
            static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, want0), _mm256_cmpeq_epi8(b, want1))));
        if (hits != 0) return s + __builtin_ctz(hits);
    }
    for (; s <= last; ++s) {
        if ((s[pair.at[0]] | pair.fold[0]) == pair.byte[0] && (s[pair.at[1]] | pair.fold[1]) == pair.byte[1]) return s;
    }
    return nullptr;
}
#endif

// Whether `text` starts with `lower` (letters in lower case), ASCII letters of either case matching.
bool starts_folded(const char* text, std::string_view lower) {
    for (std::size_t i = 0; i < lower.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
        if (c != lower[i]) return false;
    }
    return true;
}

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

// A block searched from one possible start to the next goes to the expression
// whole once the scan has stopped more often than this, and at more than one
// byte in kStopShare.
constexpr std::size_t kFreeStops = 256;
constexpr std::size_t kStopShare = 16;

// A file with at least this much left after its first read is searched in
// parts: the reader that opened it searches the first, helper threads and
// then that reader take the others in turn.
constexpr std::uint64_t kApartFrom = 16 * 1024 * 1024;
// Each part is at least this large, and a file has at most kMostParts.
constexpr std::uint64_t kPart = 8 * 1024 * 1024;
constexpr std::uint64_t kMostParts = 4;
// How far past a part's planned edge a line feed is looked for: the line that
// runs on further stays whole in the part before.
constexpr std::uint64_t kEdgeReach = kGrepBuffer;
// Helpers for the whole app at once (fewer when the process may use fewer cores).
constexpr unsigned kMostHelpers = 4;
std::atomic<unsigned> g_helpers{0};
std::atomic<std::uint64_t> g_parts_searched{0};

// Up to `want` helpers from the app's allowance; the number granted.
unsigned take_helpers(unsigned want) {
    const unsigned limit = std::min(kMostHelpers, default_grep_workers() - 1);
    unsigned running = g_helpers.load();
    while (true) {
        if (running >= limit) return 0;
        const unsigned n = std::min(want, limit - running);
        if (g_helpers.compare_exchange_weak(running, running + n)) return n;
    }
}

// The first place at or after `at` (past the file's start) where a line
// starts, before `to`; none when no line feed lies within kEdgeReach.
std::optional<std::uint64_t> line_start(int fd, std::uint64_t at, std::uint64_t to) {
    constexpr std::size_t kStep = 64 * 1024;
    std::unique_ptr<char[]> bytes(new char[kStep]);
    // The byte before `at` ends a line when it is a line feed.
    std::uint64_t pos = at - 1;
    const std::uint64_t end = std::min(to, pos + kEdgeReach);
    while (pos < end) {
        ssize_t n;
        do n = ::pread(fd, bytes.get(), static_cast<std::size_t>(std::min<std::uint64_t>(kStep, end - pos)), static_cast<off_t>(pos));
        while (n < 0 && errno == EINTR);
        if (n <= 0) return std::nullopt;
        if (const void* nl = std::memchr(bytes.get(), '\n', static_cast<std::size_t>(n))) {
            const std::uint64_t next = pos + static_cast<std::uint64_t>(static_cast<const char*>(nl) - bytes.get()) + 1;
            return next < to ? std::optional(next) : std::nullopt;
        }
        pos += static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

// The rest of a large file in parts after the first, searched by helper
// threads while the file's own reader searches the first part; each part is
// taken by whichever thread comes first. Stopped, waited for and its helpers
// given back when it goes out of scope.
struct Apart {
    struct Part {
        std::uint64_t from = 0, to = 0;      // where lines start, or the end of what the file may yield
        std::vector<std::string> found;      // the text of each line answered, without the file's name or number ...
        std::vector<std::uint64_t> numbers;  // ... and its number, counted from the part's first line
        std::uint64_t line_feeds = 0;
    };

    Apart() = default;
    Apart(const Apart&) = delete;
    Apart& operator=(const Apart&) = delete;
    ~Apart() {
        stop = true;
        wait();
        g_helpers -= helpers;
    }

    void wait() {
        for (auto& t : threads) {
            if (t.joinable()) t.join();
        }
    }

    std::vector<Part> parts;            // made before the first helper starts
    std::atomic<std::size_t> next = 0;  // the first part no thread has taken
    std::vector<std::thread> threads;
    unsigned helpers = 0;            // taken from the allowance
    std::atomic<bool> stop = false;  // the file is given up: a part is not text, or the search ends
    std::atomic<bool> failed = false;
    std::atomic<bool> enough = false;  // the answer is full: the parts only check that the rest is text
};

}  // namespace

std::uint64_t grep_parts_searched() { return g_parts_searched.load(std::memory_order_relaxed); }

std::string required_text(std::string_view pattern, bool case_insensitive) {
    // Folded, "k" and "s" match the Kelvin sign and the long s too: no byte of theirs can be required.
    auto folds_outside_ascii = [&](char c) { return case_insensitive && (c == 'k' || c == 'K' || c == 's' || c == 'S'); };
    auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_ -:/=,;<>\"'@#%&~!").find(c) != std::string_view::npos;
    };
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    std::vector<std::string> runs(1);
    auto end_run = [&] {
        if (!runs.back().empty()) runs.emplace_back();
    };
    // The character before a repetition may be left out (or repeated), so it ends its run unheld.
    auto repeated = [&](int depth) {
        if (depth == 0 && !runs.back().empty()) runs.back().pop_back();
        end_run();
    };
    int depth = 0;
    const std::size_t n = pattern.size();
    for (std::size_t i = 0; i < n;) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < n) {
            const char e = pattern[i + 1];
            if (e > ' ' && e < 0x7f && !alnum(e)) {
                // An escaped punctuation character is itself.
                if (depth == 0) runs.back() += e;
                i += 2;
                continue;
            }
            if (e == 'Q' || (e >= '0' && e <= '9')) return {};
            // A class, an edge or a character by its code: \d, \b, \n, \x41, \x{263a}, \pL, \p{Greek} …
            end_run();
            i += 2;
            if ((e == 'x' || e == 'p' || e == 'P') && i < n && pattern[i] == '{') {
                const std::size_t close = pattern.find('}', i);
                if (close == std::string_view::npos) return {};
                i = close + 1;
            } else if (e == 'x') {
                i += 2;
            } else if (e == 'p' || e == 'P') {
                i += 1;
            }
            continue;
        }
        if (c == '[') {
            end_run();
            ++i;
            if (i < n && pattern[i] == '^') ++i;
            if (i < n && pattern[i] == ']') ++i;
            while (i < n && pattern[i] != ']') {
                if (pattern[i] == '\\') {
                    i += 2;
                } else if (pattern.substr(i, 2) == "[:") {
                    const std::size_t close = pattern.find(":]", i + 2);
                    if (close == std::string_view::npos) return {};
                    i = close + 2;
                } else {
                    ++i;
                }
            }
            ++i;
            continue;
        }
        if (c == '(') {
            end_run();
            if (i + 1 < n && pattern[i + 1] == '?') {
                // Flags for the rest of the group ("(?i)"), not a group of its own ("(?i:…)", "(?P<name>…)").
                std::size_t j = i + 2;
                while (j < n && pattern[j] != ')' && pattern[j] != ':' && pattern[j] != '<') ++j;
                if (j < n && pattern[j] == ')') {
                    if (depth == 0) break;
                    i = j + 1;
                    continue;
                }
            }
            ++depth;
            ++i;
            continue;
        }
        if (c == ')') {
            end_run();
            if (depth > 0) --depth;
            ++i;
            continue;
        }
        if (c == '|') {
            if (depth == 0) return {};
            ++i;
            continue;
        }
        if (c == '{') {
            // A count ("{2}", "{0,3}"); a brace that starts none is itself, and no plain character.
            std::size_t j = i + 1;
            while (j < n && ((pattern[j] >= '0' && pattern[j] <= '9') || pattern[j] == ',')) ++j;
            repeated(depth);
            i = j < n && pattern[j] == '}' && j > i + 1 ? j + 1 : i + 1;
            continue;
        }
        if (c == '?' || c == '*') {
            repeated(depth);
            ++i;
            continue;
        }
        if (depth == 0 && plain(c) && !folds_outside_ascii(c)) runs.back() += c;
        else end_run();
        ++i;
    }
    auto rarest = [&](const std::string& run) {
        unsigned char least = 255;
        for (char c : run) least = std::min(least, rank_of(c, case_insensitive));
        return least;
    };
    std::string best;
    for (const auto& run : runs) {
        if (run.empty()) continue;
        if (best.empty() || rarest(run) < rarest(best) || (rarest(run) == rarest(best) && run.size() > best.size())) best = run;
    }
    if (case_insensitive) {
        for (char& c : best) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
        }
    }
    return best;
}

FileSearch::FileSearch(const RE2& line, const RE2* whole_block, std::string required, bool folded, std::optional<StartBytes> starts,
                       const std::optional<GlobPattern>& include, const policies::mount::MountAllowlist& allowlist)
    : line_regex_(line),
      block_regex_(whole_block),
      required_(std::move(required)),
      folded_(folded),
      starts_(std::move(starts)),
      include_(include),
      allowlist_(allowlist),
      check_(allowlist) {
    for (std::size_t i = 1; i < required_.size(); ++i) {
        if (rank_of(required_[i], folded_) < rank_of(required_[rare_], folded_)) rare_ = i;
    }
    rare_folded_ = folded_ && !required_.empty() && is_letter(required_[rare_]);
    rare2_ = rare_ == 0 ? 1 : 0;
    for (std::size_t i = rare2_ + 1; i < required_.size(); ++i) {
        if (i != rare_ && rank_of(required_[i], folded_) < rank_of(required_[rare2_], folded_)) rare2_ = i;
    }
    if (starts_) {
        const bool pair = starts_->anchor + 1 < starts_->at.size();
        scan_.emplace(starts_->at[starts_->anchor], pair ? &starts_->at[starts_->anchor + 1] : nullptr);
    }
}

FileSearch::~FileSearch() = default;

// One file read block by block. The buffer holds, from its start: lines
// already searched, kept until the room is needed (up to `done_`), lines not
// yet searched, validated up to `checked_`, then at most three bytes of a
// character still missing bytes. Lines are numbered only where a match is
// answered: `number_` is the number of the line at `counted_`, and the line
// feeds from there on are counted when a later line's number is needed or its
// bytes leave the buffer. A file without a match is never counted at all
// unless it is longer than the buffer.
class FileSearch::Reader {
public:
    // `size` is what the file may yield; `sized` when that is the size the file gave itself.
    // `below` names the file in the answer, unless empty (the searched file itself).
    Reader(const FileSearch& search, int fd, std::uint64_t size, bool sized, std::string_view below, GrepBudget budget, GrepBuffer& buffer,
           std::vector<std::string>& found)
        : search_(search), fd_(fd), left_(size), sized_(sized), below_(below), budget_(budget), buf_(buffer.data()), found_(found) {}

    // False when the file cannot be read to its end or is not UTF-8 text.
    bool run() {
        while (true) {
            if (part_of_ && part_of_->stop.load(std::memory_order_relaxed)) return false;
            if (!fill() || !validate()) return false;
            if (!split_tried_) split_rest();
            split_tried_ = true;
            process();
            if (apart_) {
                if (apart_->failed.load(std::memory_order_relaxed)) return false;
                if (full_) apart_->enough = true;
                if (eof_) return join_parts();
            }
            if (eof_) return true;
        }
    }

private:
    // Part [from, to) of a large file, both where lines start (or `to` where
    // the file ends), for a helper of `apart`: read at its own place, its lines
    // numbered from its first and answered without the file's name.
    Reader(const FileSearch& search, int fd, Apart::Part& part, GrepBudget budget, GrepBuffer& buffer, const Apart& apart)
        : search_(search),
          fd_(fd),
          left_(part.to - part.from),
          sized_(true),
          budget_(budget),
          buf_(buffer.data()),
          found_(part.found),
          first_(false),
          offset_(part.from),
          part_of_(&apart),
          part_numbers_(&part.numbers) {}

    bool searching() const { return !full_ && !(part_of_ && part_of_->enough.load(std::memory_order_relaxed)); }

    // After the first read of a large file of known size: the rest is cut into
    // parts where lines start; this reader keeps the first, and helpers search
    // the others meanwhile. Without a helper to be had, this reader reads on alone.
    void split_rest() {
        if (part_of_ || !sized_ || eof_ || left_ < kApartFrom) return;
        const std::uint64_t count = std::min(kMostParts, left_ / kPart);
        const unsigned helpers = take_helpers(static_cast<unsigned>(count - 1));
        if (helpers == 0) return;
        auto apart = std::make_unique<Apart>();
        apart->helpers = helpers;
        const std::uint64_t from = offset_, to = offset_ + left_, share = left_ / count;
        std::uint64_t last = from;
        for (std::uint64_t i = 1; i < count; ++i) {
            // An edge past which no line feed comes soon enough is dropped: the part before runs on.
            const auto edge = line_start(fd_, std::max(last + 1, from + share * i), to);
            if (!edge) continue;
            if (!apart->parts.empty()) apart->parts.back().to = *edge;
            apart->parts.push_back({*edge, to, {}, {}, 0});
            last = *edge;
        }
        if (apart->parts.empty()) return;
        const auto wanted = static_cast<unsigned>(apart->parts.size());
        if (wanted < helpers) {
            g_helpers -= helpers - wanted;
            apart->helpers = wanted;
        }
        budget_at_split_ = budget_;
        try {
            for (unsigned i = 0; i < apart->helpers; ++i) {
                apart->threads.emplace_back(
                    [&search = search_, fd = fd_, budget = budget_at_split_, a = apart.get()] { take_parts(search, fd, budget, *a); });
            }
        } catch (...) {
            // No thread to be had: those started stop, and this reader reads on alone.
            return;
        }
        left_ = apart->parts.front().from - offset_;
        apart_ = std::move(apart);
    }

    // Searches the parts no thread has taken yet, each within the budget the
    // file began with (more lines than the answer may take from it, never fewer).
    static void take_parts(const FileSearch& search, int fd, GrepBudget budget, Apart& apart) {
        std::optional<GrepBuffer> buffer;
        while (!apart.stop.load(std::memory_order_relaxed)) {
            const std::size_t i = apart.next++;
            if (i >= apart.parts.size()) return;
            Apart::Part& part = apart.parts[i];
            bool text = false;
            try {
                if (!buffer) buffer.emplace();
                Reader reader(search, fd, part, budget, *buffer, apart);
                text = reader.run();
                part.line_feeds = reader.number_at(reader.have_) - 1;
            } catch (...) {
                text = false;
            }
            g_parts_searched.fetch_add(1, std::memory_order_relaxed);
            if (!text) {
                apart.failed = true;
                apart.stop = true;
            }
        }
    }

    // Once this reader's own part is searched: the helpers' lines, numbered
    // on from this part's and taken in order while the answer has room.
    bool join_parts() {
        std::uint64_t first = number_at(have_);  // the number of the next part's first line
        take_parts(search_, fd_, budget_at_split_, *apart_);
        apart_->wait();
        if (apart_->failed) return false;
        for (const auto& part : apart_->parts) {
            for (std::size_t i = 0; i < part.found.size(); ++i) {
                if (full_) return true;
                answer(first + part.numbers[i] - 1, part.found[i]);
            }
            first += part.line_feeds;
        }
        return true;
    }

    bool fill() {
        std::size_t want = std::min<std::size_t>(first_ ? kFirstRead : kRead, kGrepBuffer - have_);
        first_ = false;
        if (want == 0) return false;
        if (left_ < want) want = static_cast<std::size_t>(left_);
        if (want == 0) {
            eof_ = true;
            cut_ = !sized_;
            return true;
        }
        ssize_t n;
        do n = part_of_ ? ::pread(fd_, buf_ + have_, want, static_cast<off_t>(offset_)) : ::read(fd_, buf_ + have_, want);
        while (n < 0 && errno == EINTR);
        if (n < 0) return false;
        if (n == 0) {
            eof_ = true;
            return true;
        }
        offset_ += static_cast<std::uint64_t>(n);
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
        std::string_view fresh(buf_ + checked_, have_ - checked_);
        // At the very end a character missing bytes is not text, unless the read stopped at its bound.
        const std::size_t upto = eof_ && !cut_ ? fresh.size() : complete_prefix(fresh);
        if (!utf8::is_valid(fresh.substr(0, upto))) return false;
        checked_ += upto;
        if (eof_) have_ = checked_;
        return true;
    }

    // The number of the line that starts at `at`, at or after any asked before.
    std::uint64_t number_at(std::size_t at) {
        number_ += util::count_line_feeds(buf_ + counted_, at - counted_);
        counted_ = at;
        return number_;
    }

    // Drops the buffer's first `n` bytes, counting the line feeds among them not yet counted.
    void consume(std::size_t n) {
        if (counted_ < n) number_at(n);
        std::memmove(buf_, buf_ + n, have_ - n);
        have_ -= n;
        checked_ -= n;
        done_ -= std::min(done_, n);
        counted_ -= n;
    }

    void process() {
        if (long_) {
            long_step();
            return;
        }
        const char* base = buf_ + done_;
        if (const void* nl = ::memrchr(base, '\n', checked_ - done_)) {
            const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
            block(std::string_view(base, end));
            done_ += end;
        }
        if (eof_) {
            // The last line, without a line break.
            if (checked_ > done_ && searching()) search_lines(std::string_view(buf_ + done_, checked_ - done_));
            done_ = checked_;
        } else if (have_ - done_ == kGrepBuffer) {
            start_long();
        } else if (done_ > 0 && kGrepBuffer - have_ < kRead) {
            // Room for the next read.
            consume(done_);
        }
    }

    // Complete lines, the last one ending in a line feed.
    void block(std::string_view text) {
        if (!searching() || !has_required(text)) return;
        if (search_.starts_) search_starts(text);
        else search_all(text);
    }

    void search_all(std::string_view text) {
        if (search_.block_regex_ && std::memchr(text.data(), '\r', text.size()) == nullptr) search_whole(text);
        else search_lines(text);
    }

    // Jumps from one place a match can start to the next (found by the bytes
    // at two offsets from its start, then checked at every offset known), and
    // tests only the lines that hold one, each once. Where such places come
    // too thick for that to pay, the rest of the block is searched whole.
    void search_starts(std::string_view text) {
        const StartBytes& starts = *search_.starts_;
        const std::size_t anchor = starts.anchor, width = starts.at.size();
        const char* const begin = text.data();
        const char* const end = begin + text.size();
        const char* line = begin;  // where the lines not yet passed begin
        const char* p = line + anchor;
        std::size_t stops = 0;
        while (p < end && searching()) {
            p = search_.scan_->find(p, end);
            if (!p) return;
            if (++stops > kFreeStops && stops > static_cast<std::size_t>(p - begin) / kStopShare) {
                search_all(text.substr(static_cast<std::size_t>(line - begin)));
                return;
            }
            // The scan starts each line `anchor` bytes in, so the start is never before the line.
            const char* start = p - anchor;
            if (static_cast<std::size_t>(end - start) < width) return;
            bool fits = true;
            for (std::size_t i = 0; i < width && fits; ++i) fits = starts.at[i][static_cast<unsigned char>(start[i])];
            if (!fits) {
                ++p;
                continue;
            }
            const char* first = line;
            if (const void* nl = start > line ? ::memrchr(line, '\n', static_cast<std::size_t>(start - line)) : nullptr) {
                first = static_cast<const char*>(nl) + 1;
            }
            const auto* nl = static_cast<const char*>(std::memchr(start, '\n', static_cast<std::size_t>(end - start)));
            const char* last = nl ? nl : end;
            // Only a line break drops the carriage return before it.
            if (nl && last > first && last[-1] == '\r') --last;
            const std::string_view found(first, static_cast<std::size_t>(last - first));
            if (RE2::PartialMatch(found, search_.line_regex_)) add_line(found);
            if (!nl) return;
            line = nl + 1;
            p = line + anchor;
        }
    }

    bool has_required(std::string_view text) const {
        const std::string& literal = search_.required_;
        if (literal.empty()) return true;
        if (text.size() < literal.size()) return false;
#if defined(__x86_64__)
        // The two least common bytes looked for together: few places pass both.
        if (literal.size() >= 2 && has_avx2()) {
            auto fold = [&](char c) { return search_.folded_ && is_letter(c) ? char(0x20) : char(0); };
            const std::size_t a = search_.rare_, b = search_.rare2_;
            const BytePair pair{{a, b}, {literal[a], literal[b]}, {fold(literal[a]), fold(literal[b])}};
            const char* s = text.data();
            const char* const last = text.data() + text.size() - literal.size();  // the last place the text may start
            while (s <= last) {
                s = find_pair(s, last, pair);
                if (!s) return false;
                if (search_.folded_ ? starts_folded(s, literal) : std::memcmp(s, literal.data(), literal.size()) == 0) return true;
                ++s;
            }
            return false;
        }
#endif
        const std::size_t rare = search_.rare_;
        const char* p = text.data() + rare;
        const char* last = text.data() + text.size() - (literal.size() - rare);  // the rare byte's last possible place
        if (search_.folded_) {
            while (p <= last) {
                p = search_.rare_folded_ ? find_either_case(p, last + 1, literal[rare])
                                         : static_cast<const char*>(std::memchr(p, literal[rare], static_cast<std::size_t>(last - p) + 1));
                if (!p) return false;
                if (starts_folded(p - rare, literal)) return true;
                ++p;
            }
            return false;
        }
        while (p <= last) {
            p = static_cast<const char*>(std::memchr(p, literal[rare], static_cast<std::size_t>(last - p) + 1));
            if (!p) return false;
            if (std::memcmp(p - rare, literal.data(), literal.size()) == 0) return true;
            ++p;
        }
        return false;
    }

    void add(std::uint64_t number, std::string_view shown, std::uint64_t length, bool in_windows = false) {
        if (length <= kGrepLineShown) {
            answer(number, shown);
            return;
        }
        std::string cut(shown.substr(0, utf8::floor_char_boundary(shown, kGrepLineShown)));
        cut += " \u2026 [line cut: " + std::to_string(length) + " bytes";
        if (in_windows) cut += kWindowsNote;
        cut += "]";
        answer(number, cut);
    }

    // The answer's line for line `number`, `text` being what follows the number.
    void answer(std::uint64_t number, std::string_view text) {
        std::string line;
        // A part keeps the text alone, its number beside it: the file's own reader names and numbers it on.
        if (!part_numbers_) {
            // Most files answer nothing: the name is made only for one that does.
            if (!relative_) relative_ = utf8::lossy(below_);
            line = *relative_ + ":" + std::to_string(number) + ":";
        }
        line += text;
        if (!budget_.take(line)) {
            full_ = true;
            return;
        }
        if (part_numbers_) part_numbers_->push_back(number);
        found_.push_back(std::move(line));
        if (budget_.spent()) full_ = true;
    }

    // A line of the buffer (without its line break) that matches.
    void add_line(std::string_view line) { add(number_at(static_cast<std::size_t>(line.data() - buf_)), line, line.size()); }

    // Tests each line of `text` on its own.
    void search_lines(std::string_view text) {
        std::size_t start = 0;
        while (start < text.size() && searching()) {
            std::size_t end = text.find('\n', start);
            // Only a line break drops the carriage return before it.
            const bool broken = end != std::string_view::npos;
            if (!broken) end = text.size();
            const std::size_t stop = broken && end > start && text[end - 1] == '\r' ? end - 1 : end;
            const std::string_view line = text.substr(start, stop - start);
            if (RE2::PartialMatch(line, search_.line_regex_)) add_line(line);
            start = end + 1;
        }
    }

    // One pass over the block finds the next line that can match; only such
    // lines are tested alone. The pass cannot match a line break, so each
    // search ends within the line it finds and the block is read once.
    void search_whole(std::string_view text) {
        std::size_t pos = 0;  // start of a line
        while (pos < text.size() && searching()) {
            re2::StringPiece match;
            if (!search_.block_regex_->Match(text, pos, text.size(), RE2::UNANCHORED, &match, 1)) return;
            auto at = static_cast<std::size_t>(match.data() - text.data());
            std::size_t start = pos;
            if (const void* nl = at > pos ? ::memrchr(text.data() + pos, '\n', at - pos) : nullptr) {
                start = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
            }
            // A final line break starts no further line.
            if (start >= text.size()) return;
            // Should a match run across a line break after all, searching on from
            // each line in turn could read the rest of the block for every line.
            if (std::string_view(match.data(), match.size()).find('\n') != std::string_view::npos) {
                search_lines(text.substr(start));
                return;
            }
            std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(start, end - start);
            if (RE2::PartialMatch(line, search_.line_regex_)) add_line(line);
            pos = end + 1;
        }
    }

    // A line that fills the buffer: searched in overlapping windows, answered
    // by its beginning and its length.
    void start_long() {
        long_ = true;
        at_line_start_ = true;
        long_matched_ = false;
        long_length_ = 0;
        long_number_ = number_at(0);
        std::string_view text(buf_, checked_);
        head_.assign(text.substr(0, utf8::floor_char_boundary(text, kGrepLineShown)));
        long_step();
    }

    void long_step() {
        const void* nl = std::memchr(buf_, '\n', checked_);
        if (nl || eof_) {
            std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf_) : checked_;
            // Only a line break drops the carriage return before it.
            const std::size_t stop = nl && end > 0 && buf_[end - 1] == '\r' ? end - 1 : end;
            window(std::string_view(buf_, stop), true);
            long_length_ += stop;
            if (long_matched_) add(long_number_, head_, long_length_, true);
            long_ = false;
            if (!nl) {
                // The file's last line.
                done_ = checked_;
                return;
            }
            consume(end + 1);
            process();
            return;
        }
        if (have_ < kGrepBuffer) return;
        window(std::string_view(buf_, checked_), false);
        const std::size_t keep_from = checked_ - kOverlap;
        long_length_ += keep_from;
        // Within the line: no line feed to count.
        counted_ = keep_from;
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
    std::string_view below_;
    std::optional<std::string> relative_;  // the file as the answer names it, once needed
    GrepBudget budget_;
    char* const buf_;
    std::vector<std::string>& found_;
    std::size_t have_ = 0, checked_ = 0, done_ = 0, counted_ = 0;
    std::uint64_t number_ = 1;
    bool first_ = true, eof_ = false, cut_ = false, full_ = false;
    bool split_tried_ = false;
    std::uint64_t offset_ = 0;                                  // where the next read begins in the file
    const Apart* const part_of_ = nullptr;                      // the search this reader has a part of, if a helper
    std::vector<std::uint64_t>* const part_numbers_ = nullptr;  // that part's line numbers
    std::unique_ptr<Apart> apart_;                              // the helpers searching the rest, if any
    GrepBudget budget_at_split_;
    // The long line in progress.
    bool long_ = false, at_line_start_ = false, long_matched_ = false;
    std::uint64_t long_length_ = 0;  // its bytes before the buffer's start
    std::uint64_t long_number_ = 0;
    std::string head_;
};

bool FileSearch::blocked(const FileJob& file) const {
    if (!file.folder) return policies::mount::is_path_blocked_by_policy(file.path, file.canonical, allowlist_);
    const JobFolder& folder = *file.folder;
    std::call_once(folder.judged, [&] { folder.check = check_.folder(folder.path, folder.canonical); });
    if (!check_.needs_whole(*folder.check, file.name)) return check_.blocked(*folder.check, file.name);
    return policies::mount::is_path_blocked_by_policy(join_path(folder.path, file.name), join_path(folder.canonical, file.name),
                                                      allowlist_);
}

int HeldFolder::open(const FileJob& file) {
    const JobFolder& folder = *file.folder;
    // The searched folder's own files are opened from it.
    if (folder.below.empty()) return file.top->get();
    if (folder_ != file.folder) {
        fd_.reset();
        folder_ = file.folder;
        if (auto opened = util::open_below(*file.top, folder.below, O_RDONLY | O_DIRECTORY)) fd_ = std::move(*opened);
    }
    return fd_.get();
}

std::vector<std::string> FileSearch::operator()(const FileJob& file, GrepBudget budget, GrepBuffer& buffer, HeldFolder* held) const {
    std::vector<std::string> found;
    if (budget.spent()) return found;
    if (blocked(file)) return found;
    if (include_ && !include_->matches_name(file.name)) return found;
    // Opened without waiting (a FIFO put in a file's place answers at once) and
    // judged by what was opened: only a regular file is read.
    thread_local std::string below;
    if (file.folder) {
        below.assign(file.folder->below);
        append_name(below, file.name);
    } else {
        below.assign(file.below);
    }
    Fd own;
    int fd = file.opened.get();
    if (fd < 0) {
        if (!file.top) return found;
        if (held && file.folder) {
            // A name from the folder's listing: no "/" in it, a link at it refused.
            const int folder = held->open(file);
            if (folder < 0) return found;
            own = Fd(::openat(folder, file.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
            if (own.get() < 0) return found;
        } else {
            auto opened = util::open_below(*file.top, below, O_RDONLY | O_NONBLOCK);
            if (!opened) return found;
            own = std::move(*opened);
        }
        fd = own.get();
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return found;
    if (linked_secrets_.holds(info)) return found;
    const std::uint64_t size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : kUnsizedRead;
    // Its lines count only when the whole file is text, so none is kept before its end.
    Reader reader(*this, fd, size, info.st_size > 0, file.folder ? std::string_view(below) : std::string_view(), budget, buffer, found);
    if (!reader.run()) found.clear();
    return found;
}

}  // namespace vt::commands::tools
