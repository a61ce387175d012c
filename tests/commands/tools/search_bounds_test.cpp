// The search tools against what a hostile tree or sheer size brings: special
// files, huge files and lines, deep folder chains, and globs that climb or
// follow links out of the base folder. Searches that could hang or swell run
// in a child process with a deadline, which also measures its peak memory.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <re2/re2.h>

#include "host_tools_fixture.h"
#include "commands/tools/search/search_tools.h"
#include "util/fd.h"

namespace vt::commands::tools {
namespace {

namespace fs = std::filesystem;

long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    }
    return -1;
}

struct ChildRun {
    bool finished = false;    // the child answered before the deadline
    long peak_growth_kb = 0;  // its peak resident memory above what it started with
    std::string output;
};

// Runs `body` in a child process; the child's answer comes back through a
// pipe. A child that has not answered within `deadline` is killed.
ChildRun run_in_child(const std::function<std::string()>& body, std::chrono::seconds deadline = std::chrono::seconds(120)) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        // The peak starts from here.
        if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", f);
            std::fclose(f);
        }
        const long before = status_kb("VmRSS:");
        std::string output = body();
        const std::string answer = std::to_string(status_kb("VmHWM:") - before) + "\n" + output;
        (void)util::write_all(pipe_fds[1], answer);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    Fd reader(pipe_fds[0]);
    std::string answer;
    const auto end = std::chrono::steady_clock::now() + deadline;
    bool closed = false;
    while (!closed) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{reader.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[65536];
        ssize_t n = ::read(reader.get(), chunk, sizeof chunk);
        if (n <= 0) closed = true;
        else answer.append(chunk, static_cast<std::size_t>(n));
    }
    if (!closed) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ChildRun run;
    run.finished = closed && WIFEXITED(status) && WEXITSTATUS(status) == 0 && answer.find('\n') != std::string::npos;
    if (run.finished) {
        run.peak_growth_kb = std::atol(answer.c_str());
        run.output = answer.substr(answer.find('\n') + 1);
    }
    return run;
}

// Plain tests (no runtime of their own): the child searches on the forking
// thread, never on the blocking pool, and where each test runs in a process
// of its own, as under ctest, the process has no other thread when it forks.
class SearchBoundsTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = home.path() / "w";
        fs::create_directories(root);
    }

    void write(const std::string& relative, const std::string& bytes) const {
        auto p = root / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }

    // A sparse file of `size` bytes beginning with `head`; the rest reads as zero bytes.
    void sparse(const std::string& relative, const std::string& head, off_t size) const {
        write(relative, head);
        ASSERT_EQ(::truncate((root / relative).c_str(), size), 0);
    }

    std::string path(const std::string& relative) const { return (root / relative).string(); }

    test::TempHome home;
    fs::path root;
    const MountAllowlist allowlist;
};

std::string run_grep(const std::string& pattern, const std::string& path, const MountAllowlist& allowlist,
                     const GrepTuning& tuning = GrepTuning{}) {
    auto r = grep(pattern, path, std::nullopt, false, allowlist, tuning);
    return (r.success ? "" : "failed: ") + r.output;
}

TEST_F(SearchBoundsTest, GrepGivesAClearAnswerOverSpecialFiles) {
    write("fifo/a.txt", "match here\n");
    ASSERT_EQ(::mkfifo(path("fifo/pipe").c_str(), 0600), 0);
    write("swap/a.txt", "match a\n");
    write("swap/b.txt", "match b\n");
    write("swap/c.txt", "match c\n");
    struct Case {
        std::string what;
        std::string path;
        std::string pattern;
        std::function<void(const std::string&)> queued;  // runs before each file is read
        std::string output;                              // exact, or a line the answer holds when `holds` is set
        bool holds = false;
    };
    auto to_fifo = [&](const std::string& file) {
        if (!file.ends_with("b.txt")) return;
        fs::remove(file);
        ::mkfifo(file.c_str(), 0600);
    };
    const std::vector<Case> cases{
        {"a FIFO beside a text file", path("fifo"), "match", {}, "a.txt:1:match here"},
        {"a FIFO searched itself", path("fifo/pipe"), "match", {}, "No matches found"},
        {"a terminal multiplexer device", "/dev/ptmx", "x", {}, "No matches found"},
        {"an endless device", "/dev/zero", "x", {}, "No matches found"},
        {"an endless process file", "/proc/self/pagemap", "x", {}, "No matches found"},
        {"a process folder", "/proc/self", "^VmHWM:", {}, "status:", true},
        {"a file swapped for a FIFO after its check", path("swap"), "match", to_fifo, "a.txt:1:match a\nc.txt:1:match c"},
    };
    for (const auto& c : cases) {
        for (unsigned workers : {0u, 2u}) {
            SCOPED_TRACE(c.what + " with " + std::to_string(workers) + " workers");
            if (c.queued) {
                // The run before left a FIFO in its place.
                fs::remove(root / "swap/b.txt");
                write("swap/b.txt", "match b\n");
            }
            auto run = run_in_child([&] {
                GrepTuning tuning;
                tuning.workers = workers;
                tuning.inline_files = 0;
                tuning.queued = c.queued;
                std::string out = run_grep(c.pattern, c.path, allowlist, tuning);
                // The walk's order is the file system's; compare the lines as a set.
                std::vector<std::string> lines;
                std::istringstream in(out);
                for (std::string line; std::getline(in, line);) lines.push_back(line);
                std::sort(lines.begin(), lines.end());
                std::string sorted;
                for (const auto& line : lines) sorted += (sorted.empty() ? "" : "\n") + line;
                return sorted;
            });
            ASSERT_TRUE(run.finished) << "no answer";
            if (c.holds) {
                EXPECT_TRUE(run.output.starts_with(c.output) || run.output.find("\n" + c.output) != std::string::npos) << run.output;
            } else {
                EXPECT_EQ(run.output, c.output);
            }
        }
    }
}

TEST_F(SearchBoundsTest, GrepMemoryStaysBoundedWhateverTheFiles) {
    constexpr off_t kBig = off_t{512} << 20;
    // One line of 512 MiB that matches; a 512 MiB binary beside a small text
    // file; forty files of one 2 MiB matching line each.
    sparse("line/big.txt", "needle at the start", kBig);
    sparse("binary/big.bin",
           std::string("\x7f"
                       "ELF\xff\xfe needle\n"),
           kBig);
    write("binary/small.txt", "a needle\n");
    for (int i = 0; i < 40; ++i) write("wide/f" + std::to_string(i) + ".txt", "needle " + std::string(2 << 20, 'w') + "\n");
    struct Case {
        std::string what;
        std::string folder;
        std::function<void(const std::string&)> check;
    };
    const std::vector<Case> cases{
        {"one huge line", "line",
         [](const std::string& out) {
             EXPECT_TRUE(out.starts_with("big.txt:1:needle at the start")) << out.substr(0, 100);
             EXPECT_LE(out.size(), 70000u);
             EXPECT_NE(out.find("[line cut"), std::string::npos) << out.substr(out.size() - std::min<std::size_t>(out.size(), 100));
         }},
        {"a huge binary", "binary", [](const std::string& out) { EXPECT_EQ(out, "small.txt:1:a needle"); }},
        {"many long lines", "wide",
         [](const std::string& out) {
             EXPECT_TRUE(out.starts_with("f")) << out.substr(0, 100);
             EXPECT_LE(out.size(), std::size_t{1} << 20);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto run = run_in_child([&] { return run_grep("needle", path(c.folder), allowlist); });
        ASSERT_TRUE(run.finished) << "no answer";
        c.check(run.output);
        EXPECT_LT(run.peak_growth_kb, 160 * 1024) << "peak memory grew by " << run.peak_growth_kb << " KiB";
    }
}

// Lines longer than what a search holds at once are searched in overlapping
// windows: anchors and word edges read as in the whole line, and a match that
// spans two windows is found.
TEST_F(SearchBoundsTest, GrepLongLinesAsWholeLines) {
    constexpr std::size_t kMiB = 1024 * 1024;
    std::string third = std::string(kMiB - 3, 'b') + "needle" + std::string(kMiB, 'b') + "c";
    write("long/a.txt", "start" + std::string(3 * kMiB, 'a') + "end\nshort end\n" + third + "\r\nlast\r\n");
    const std::vector<std::pair<std::string, std::string>> cases{
        {"^start", "1"}, {"end$", "1 2"}, {"^a", ""},   {"a$", ""},  {"aend", "1"},   {"\\bneedle", ""},
        {"needle", "3"}, {"^b+n", "3"},   {"bc$", "3"}, {"^b", "3"}, {"^last$", "4"}, {"t$", "4"},
    };
    for (const auto& [pattern, numbers] : cases) {
        auto out = run_grep(pattern, path("long"), allowlist);
        std::string got;
        std::istringstream in(out == "No matches found" ? "" : out);
        for (std::string line; std::getline(in, line);) {
            EXPECT_LE(line.size(), 70000u) << pattern;
            got += (got.empty() ? "" : " ") + line.substr(6, line.find(':', 6) - 6);
        }
        EXPECT_EQ(got, numbers) << pattern;
    }
}

// The lines of a text: split at line feeds, a carriage return before a line
// feed dropped, no empty line after a final line break.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t stop = end > start && text[end - 1] == '\r' ? end - 1 : end;
        lines.push_back(text.substr(start, stop - start));
        start = end + 1;
    }
    return lines;
}

// Line numbers where the search skips what cannot match: lines before and
// after a stretch that fills the buffer several times over, carriage returns,
// a line longer than the buffer, and a last line without a line break, each
// numbered as when every line is searched alone.
TEST_F(SearchBoundsTest, GrepNumbersLinesWhereverTheMatchLies) {
    std::string text = "needle first\n";
    for (int i = 0; i < 150000; ++i) text += "filler line " + std::to_string(i) + (i % 7 == 0 ? "\r\n" : "\n");
    text += "needle after the filler\nx\r\nneedle with a carriage return\r\n\r\n";
    text += std::string(3 << 20, 'a') + "\nneedle after a long line\n";
    for (int i = 0; i < 40000; ++i) text += "more " + std::to_string(i) + "\n";
    text += "needle\rat the end";
    write("count/a.txt", text);
    for (const std::string pattern : {"needle", "needle [a-z]+", "(?i)NEEDLE", "ne$", "^needle.*[nr]$", "r\\r?$"}) {
        RE2 regex(pattern);
        std::string expected;
        std::size_t number = 0;
        for (std::string_view line : split_lines(text)) {
            ++number;
            if (line.size() < 1000 && RE2::PartialMatch(line, regex)) {
                expected += (expected.empty() ? "" : "\n") + ("a.txt:" + std::to_string(number) + ":") + std::string(line);
            }
        }
        ASSERT_NE(expected, "") << pattern;
        for (unsigned workers : {0u, 2u}) {
            GrepTuning tuning;
            tuning.workers = workers;
            tuning.inline_files = 0;
            EXPECT_EQ(run_grep(pattern, path("count"), allowlist, tuning), expected) << pattern << " with " << workers << " workers";
        }
    }
}

// A matching line longer than the buffer is searched in overlapping windows;
// its cut marker says so, where a shorter line that is only cut does not.
TEST_F(SearchBoundsTest, GrepSaysWhenALineWasSearchedInWindows) {
    const std::string windowed = "needle " + std::string(3 << 20, 'b');
    const std::string cut = "needle " + std::string(200000, 'c');
    write("w/a.txt", windowed + "\n" + cut + "\n");
    const std::string out = run_grep("needle", path("w"), allowlist);
    const auto newline = out.find('\n');
    ASSERT_NE(newline, std::string::npos) << out.substr(0, 200);
    const std::string first = out.substr(0, newline), second = out.substr(newline + 1);
    EXPECT_TRUE(first.starts_with("a.txt:1:needle bbb")) << first.substr(0, 100);
    EXPECT_TRUE(
        first.ends_with(" \u2026 [line cut: " + std::to_string(windowed.size()) +
                        " bytes, searched in overlapping windows of 1 MiB: a match longer than 64 KiB across a window's edge is not "
                        "found]"))
        << first.substr(first.size() - std::min<std::size_t>(first.size(), 200));
    EXPECT_TRUE(second.starts_with("a.txt:2:needle ccc")) << second.substr(0, 100);
    EXPECT_TRUE(second.ends_with(" \u2026 [line cut: " + std::to_string(cut.size()) + " bytes]"))
        << second.substr(second.size() - std::min<std::size_t>(second.size(), 200));
}

// Greps at once in one process share the app's readers: while every call is
// in the middle of its walk, the process holds its own thread, the callers'
// and the readers, whatever the number of calls; and each call answers as
// the search on its own thread alone does.
TEST_F(SearchBoundsTest, ConcurrentGrepsShareOneSetOfReaders) {
    for (int f = 0; f < 400; ++f)
        write("many/d" + std::to_string(f % 20) + "/f" + std::to_string(f) + ".txt", "one hit " + std::to_string(f) + "\n");
    constexpr int kCalls = 6;
    auto run = run_in_child([&] {
        GrepTuning alone;
        alone.workers = 0;
        const std::string expected = run_grep("hit", path("many"), allowlist, alone);
        std::mutex meeting;
        std::condition_variable all_arrived;
        int arrived = 0;
        std::atomic<long> threads = 0;
        std::vector<std::string> outputs(kCalls);
        std::vector<std::thread> callers;
        for (int c = 0; c < kCalls; ++c) {
            callers.emplace_back([&, c] {
                int files = 0;
                GrepTuning tuning;
                tuning.inline_files = 0;
                tuning.queued = [&](const std::string&) {
                    if (++files != 100) return;
                    // Every call has handed files to the readers by now; the last to come counts the threads.
                    std::unique_lock lock(meeting);
                    if (++arrived == kCalls) {
                        threads = status_kb("Threads:");
                        all_arrived.notify_all();
                    }
                    all_arrived.wait_for(lock, std::chrono::seconds(30), [&] { return arrived == kCalls; });
                };
                outputs[static_cast<std::size_t>(c)] = run_grep("hit", path("many"), allowlist, tuning);
            });
        }
        for (auto& t : callers) t.join();
        std::string out = std::to_string(threads.load());
        for (const auto& o : outputs) out += o == expected ? " same" : " different";
        return out;
    });
    ASSERT_TRUE(run.finished) << "no answer";
    std::string same;
    for (int c = 0; c < kCalls; ++c) same += " same";
    const long threads = std::atol(run.output.c_str());
    EXPECT_GT(threads, kCalls) << run.output;
    EXPECT_LE(threads, 1 + kCalls + static_cast<long>(default_grep_workers())) << run.output;
    EXPECT_EQ(run.output.substr(run.output.find(' ')), same);
}

// The shared readers number the cores the process may run on, not the machine's: a process
// pinned to fewer cores would otherwise keep more readers than cores, moving between them.
TEST(GrepReaders, CountTheCoresTheProcessMayUse) {
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cores;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) cores.push_back(cpu);
    // Measured on a thread of its own pinned to the first n allowed cores (the count follows the caller).
    auto workers_on = [&](std::size_t n) {
        unsigned workers = 0;
        std::thread([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (std::size_t i = 0; i < n; ++i) CPU_SET(cores[i], &some);
            if (::sched_setaffinity(0, sizeof some, &some) == 0) workers = default_grep_workers();
        }).join();
        return workers;
    };
    EXPECT_EQ(workers_on(1), 1u);
    if (cores.size() >= 2) {
        EXPECT_EQ(workers_on(2), 2u);
    }
    EXPECT_EQ(default_grep_workers(), std::min<unsigned>(static_cast<unsigned>(cores.size()), 8u));
}

constexpr int kChainDepth = 10000;

// chain/c/c/.../c, kChainDepth folders deep, with f.txt at the bottom; made
// and removed one level at a time from descriptors, since its paths are longer
// than any the system accepts whole.
class DeepChainTest : public SearchBoundsTest {
protected:
    void SetUp() override {
        SearchBoundsTest::SetUp();
        fs::create_directories(root / "chain");
        Fd at(::open((root / "chain").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int i = 0; i < kChainDepth; ++i) {
            ASSERT_EQ(::mkdirat(at.get(), "c", 0700), 0);
            at = Fd(::openat(at.get(), "c", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_GE(at.get(), 0);
        }
        Fd file(::openat(at.get(), "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(util::write_all(file.get(), "deep down\n"));
    }

    void TearDown() override {
        // Lifts the chain's second folder into the first's place, one level a time.
        Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        while (::renameat(top.get(), "chain/c", top.get(), "lifted") == 0) {
            if (::rmdir(path("chain").c_str()) != 0 && ::unlinkat(top.get(), "chain/f.txt", 0) == 0) ::rmdir(path("chain").c_str());
            ::renameat(top.get(), "lifted", top.get(), "chain");
        }
        fs::remove_all(root / "chain");
    }
};

TEST_F(DeepChainTest, SearchToolsWalkTenThousandLevels) {
    std::string expected;
    for (int i = 0; i < kChainDepth; ++i) expected += "c/";
    expected += "f.txt";
    auto grep_run = run_in_child([&] { return run_grep("deep", path("chain"), allowlist); });
    ASSERT_TRUE(grep_run.finished) << "no answer";
    EXPECT_EQ(grep_run.output, expected + ":1:deep down");
    auto glob_run = run_in_child([&] { return glob("**/f.txt", path("chain"), allowlist).output; });
    ASSERT_TRUE(glob_run.finished) << "no answer";
    EXPECT_EQ(glob_run.output, expected);
}

// A workspace beside other folders: links inside it lead {inside it, out of
// it}; patterns climb out of it. Nothing outside the base folder is answered.
TEST_F(HostToolsTest, GlobAnswersNothingOutsideTheBaseFolder) {
    const fs::path config = home.path() / "config" / "VaxoTrel";
    fs::create_directories(config);
    std::ofstream(config / "dev-bridge.json") << "{}";
    write("ws/a.txt", "");
    write("ws/sub/b.txt", "");
    write("other/o.txt", "");
    fs::create_directory_symlink(root / "ws/sub", root / "ws/in");
    fs::create_symlink(root / "ws/a.txt", root / "ws/in.txt");
    fs::create_directory_symlink(config, root / "ws/out");
    fs::create_symlink(root / "other/o.txt", root / "ws/out.txt");
    fs::create_directory_symlink("../../other", root / "ws/sub/up");
    const std::string ws = path("ws");
    struct Case {
        std::string pattern;
        std::string output;
    };
    const std::vector<Case> cases{
        {"*", "a.txt\nin\nin.txt\nsub"},
        {"../*/*", "No files matched the pattern"},
        {"../other/*", "No files matched the pattern"},
        {"../../../../../../../../etc/host*", "No files matched the pattern"},
        {"/etc/host*", "No files matched the pattern"},
        {"in/*", "in/b.txt"},
        {"*/*", "in/b.txt\nsub/b.txt"},
        {"out/*", "No files matched the pattern"},
        {"out/dev-bridge.json", "No files matched the pattern"},
        {"sub/up/*", "No files matched the pattern"},
        {"**/*.json", "No files matched the pattern"},
    };
    for (const auto& c : cases) expect_result(tool("tool_glob", {{"pattern", c.pattern}, {"cwd", ws}}), true, c.output, c.pattern);
    // From the workspace as the process's folder, too.
    auto old = fs::current_path();
    fs::current_path(ws);
    expect_result(tool("tool_glob", {{"pattern", "../*/*"}}), true, "No files matched the pattern", "../*/* from the folder");
    fs::current_path(old);
}

// The user's own ~/.vaxotrel is the user's: links there lead where the user pointed them.
TEST_F(HostToolsTest, GlobFollowsTheUsersOwnLinks) {
    const fs::path own = home.path() / "home" / ".vaxotrel" / "skills";
    const fs::path notes = home.path() / "home" / "notes";
    fs::create_directories(own / "mine");
    fs::create_directories(notes / "kept");
    std::ofstream(notes / "mine.md") << "mine";
    std::ofstream(notes / "kept" / "SKILL.md") << "kept";
    fs::create_symlink(notes / "mine.md", own / "mine" / "SKILL.md");
    fs::create_directory_symlink(notes / "kept", own / "kept");
    expect_result(tool("tool_glob", {{"pattern", "*/SKILL.md"}, {"cwd", own.string()}}), true, "kept/SKILL.md\nmine/SKILL.md", "own");
    // The same links in a workspace are a repository's and are not followed out of it.
    fs::create_directories(root / "ws2" / "mine");
    fs::create_symlink(notes / "mine.md", root / "ws2" / "mine" / "SKILL.md");
    fs::create_directory_symlink(notes / "kept", root / "ws2" / "kept");
    expect_result(tool("tool_glob", {{"pattern", "*/SKILL.md"}, {"cwd", path("ws2")}}), true, "No files matched the pattern", "workspace");
}

// A folder swapped for a link to the config folder once the base folder is
// listed: the walk opens what it listed, never the link's target.
TEST_F(HostToolsTest, GlobDoesNotFollowAFolderSwappedForALink) {
    const fs::path config = home.path() / "config" / "VaxoTrel";
    fs::create_directories(config);
    std::ofstream(config / "dev-bridge.json") << "{}";
    for (const std::string pattern : {"d/*", "*/*", "**/*.json"}) {
        fs::remove_all(root / "ws");
        write("ws/d/x.json", "");
        bool swapped = false;
        GlobTuning tuning;
        tuning.listed = [&](const std::string&) {
            if (std::exchange(swapped, true)) return;
            fs::rename(root / "ws/d", root / "ws/old");
            fs::create_directory_symlink(config, root / "ws/d");
        };
        auto r = glob(pattern, path("ws"), MountAllowlist{}, tuning);
        EXPECT_TRUE(swapped) << pattern;
        EXPECT_EQ(r.output.find("dev-bridge"), std::string::npos) << pattern << ": " << r.output;
    }
}

}  // namespace
}  // namespace vt::commands::tools
