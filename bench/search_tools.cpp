// tool_grep and tool_glob on a generated tree, side by side with ripgrep and fd
// as they run by default (every core) and on one thread, measured in the same
// rounds so that a change of load on a shared machine touches all of them alike.
// The result sets are compared where the semantics agree, and tool_grep's output
// is compared byte for byte with its own single-threaded search.
// Then the worst cases next to the typical ones: one file of imports without
// semicolons searched for "import[^;]*;" (an expression that could run across
// line breaks), and a glob of repeated "**" over a 40-deep chain of folders.
//   bench_search_tools [tree-folder] [rounds] [--worst-only]
//   (the tree is made there once and reused; the worst cases go next to it, in tree-folder-worst)
// With --system, grep over real trees of binaries and text (folders given
// after the flag, /usr/lib and /usr by default; "small" makes and searches
// 80,000 small files in tree-folder) next to rg, taking turns and alternating
// which goes first: time, CPU time per call, peak resident memory and, for
// ours, the threads beside the callers, for one call and eight at once (or
// the counts given); then one 2 GB line and a 200 MB binary (made in
// tree-folder): peak resident memory.
//   bench_search_tools tree-folder rounds --system [--calls=1,8,32] [--no-extremes] [--kinds=literal,regex,bare,folded] [folder...]
// The pattern kinds: a literal, an expression holding a literal, an expression
// without any ("bare", and "classes": one of classes alone), a literal with case
// folding (rg -i) and a literal between word edges ("word"), each matching nothing.
// With --big-file, one file of 1 GiB of mixed ASCII and non-ASCII text (made in
// tree-folder): grep of each kind next to rg and rg --no-mmap, and read_file of
// its last lines next to wc -l, taking turns.
//   bench_search_tools tree-folder rounds --big-file [--size-mb=1024] [--kinds=literal,regex,bare,folded] [--no-read-file]
// Pin the whole run to the cores to compare on (taskset -c 2-7 ...): the
// children, ours and rg's, inherit the pinning.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <re2/re2.h>

#include "commands/tools/host_tools.h"
#include "commands/tools/search/search_tools.h"
#include "util/child_process.h"
#include "util/fd.h"

namespace fs = std::filesystem;
using namespace vt;

namespace {

constexpr int kTop = 50, kSub = 20, kFiles = 50;  // 50,000 files
constexpr std::size_t kFileBytes = 10500;         // about 525 MB in all

const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "return", "value", "struct", "int",    "const",  "auto",
                              "while", "for",  "if",    "else",  "switch", "case",  "break",  "vector", "string", "map"};

void make_tree(const fs::path& root) {
    if (fs::exists(root / ".complete")) return;
    fs::remove_all(root);
    std::uint64_t seed = 42;
    auto next = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL, seed >> 33; };
    int n = 0;
    for (int t = 0; t < kTop; ++t) {
        for (int s = 0; s < kSub; ++s) {
            fs::path dir = root / ("mod" + std::to_string(t)) / ("part" + std::to_string(s));
            fs::create_directories(dir);
            for (int f = 0; f < kFiles; ++f, ++n) {
                // One file in a hundred is a ".rs" file; a few lines in the tree hold the needles.
                std::string name = "file" + std::to_string(f) + (n % 100 == 7 ? ".rs" : ".txt");
                std::string text;
                int line = 0;
                while (text.size() < kFileBytes) {
                    int words = 4 + static_cast<int>(next() % 10);
                    for (int w = 0; w < words; ++w) {
                        if (w) text.push_back(' ');
                        text += kWords[next() % 20];
                    }
                    if (n % 211 == 0 && line == 40) text += " needle_literal";
                    if (n % 307 == 0 && line == 60) text += " error_" + std::to_string(100 + n % 900);
                    text.push_back('\n');
                    ++line;
                }
                std::ofstream(dir / name, std::ios::binary) << text;
            }
        }
    }
    std::ofstream(root / ".complete") << "";
}

constexpr int kImportLines = 40000;
constexpr int kChainDepth = 40;
constexpr int kRepeatedStars = 7;

// imports/index.ts: kImportLines lines "import xN from './mN'" and a last line "; done";
// chain/c/c/.../c (kChainDepth deep) holding one f.txt at its bottom.
void make_worst_cases(const fs::path& root) {
    fs::create_directories(root / "imports");
    std::string text;
    for (int i = 1; i <= kImportLines; ++i) text += "import x" + std::to_string(i) + " from './m" + std::to_string(i) + "'\n";
    std::ofstream(root / "imports/index.ts", std::ios::binary) << text << "; done\n";
    fs::path chain = root / "chain";
    for (int d = 0; d < kChainDepth; ++d) chain /= "c";
    fs::create_directories(chain);
    std::ofstream(chain / "f.txt") << "";
}

// The matching lines of one file, each line searched alone.
std::string grep_line_by_line(const std::string& pattern, const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    RE2 regex(pattern);
    std::string out;
    std::size_t number = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ++number;
        if (RE2::PartialMatch(line, regex))
            out += (out.empty() ? "" : "\n") + file.filename().string() + ":" + std::to_string(number) + ":" + line;
    }
    return out.empty() ? "No matches found" : out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

double elapsed_ms(const std::function<void()>& body) {
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The contenders run one after another in each round, after one warm-up each;
// each one's median over the rounds, in milliseconds.
std::vector<double> median_ms(const std::vector<std::function<void()>>& bodies, int rounds) {
    for (const auto& body : bodies) body();
    std::vector<std::vector<double>> times(bodies.size());
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < bodies.size(); ++i) times[i].push_back(elapsed_ms(bodies[i]));
    }
    std::vector<double> out;
    for (auto& t : times) {
        std::sort(t.begin(), t.end());
        out.push_back(t[t.size() / 2]);
    }
    return out;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " (1 min), " + five + " (5 min)";
}

std::string run_tool(const std::string& program, std::vector<std::string> args) {
    asio::io_context io;
    RunOptions options;
    options.executable = program;
    options.arguments = std::move(args);
    auto future = asio::co_spawn(
        io,
        [](RunOptions o) -> asio::awaitable<std::string> {
            auto r = co_await run(std::move(o));
            co_return r ? r->stdout_data : std::string();
        }(std::move(options)),
        asio::use_future);
    io.run();
    return future.get();
}

void report(const std::string& what, const std::vector<double>& ms, const std::string& other, bool same, std::size_t count) {
    std::printf("%-16s ours %7.1f ms | %s default %7.1f ms, ratio %.2f | %s -j1 %7.1f ms, ratio %.2f | results %zu %s\n", what.c_str(),
                ms[0], other.c_str(), ms[1], ms[0] / ms[1], other.c_str(), ms[2], ms[0] / ms[2], count,
                same ? "(identical)" : "(DIFFERENT)");
}

std::set<std::string> line_set(const std::string& text, std::size_t strip = 0) {
    std::set<std::string> out;
    for (auto& l : lines_of(text)) out.insert(l.substr(std::min(strip, l.size())));
    return out;
}

void typical_cases(const std::string& base, const policies::mount::MountAllowlist& allowlist, int rounds) {
    for (const auto& [label, pattern] : {std::pair{"grep literal", "needle_literal"}, std::pair{"grep regex", "error_[0-9]{3}$"}}) {
        ToolResult ours;
        std::string theirs, theirs_one;
        auto ms = median_ms({[&] { ours = commands::tools::grep(pattern, base, std::nullopt, false, allowlist); },
                             [&] {
                                 theirs = run_tool("rg", {"--no-config", "-n", "--", pattern, base});
                             },
                             [&] {
                                 theirs_one = run_tool("rg", {"-j1", "--no-config", "-n", "--", pattern, base});
                             }},
                            rounds);
        commands::tools::GrepTuning one_thread;
        one_thread.workers = 0;
        auto sequential = commands::tools::grep(pattern, base, std::nullopt, false, allowlist, one_thread);
        const bool same = line_set(ours.output) == line_set(theirs, base.size() + 1) &&
                          line_set(theirs, base.size() + 1) == line_set(theirs_one, base.size() + 1) && ours.output == sequential.output;
        report(label, ms, "rg", same, line_set(ours.output).size());
    }

    ToolResult ours;
    std::string theirs, theirs_one;
    auto ms = median_ms({[&] { ours = commands::tools::glob("**/*.rs", base, allowlist); },
                         [&] {
                             theirs = run_tool("fdfind", {"-t", "f", "-e", "rs", "--base-directory", base});
                         },
                         [&] {
                             theirs_one = run_tool("fdfind", {"-j1", "-t", "f", "-e", "rs", "--base-directory", base});
                         }},
                        rounds);
    const bool same = line_set(ours.output) == line_set(theirs) && line_set(theirs) == line_set(theirs_one);
    report("glob **/*.rs", ms, "fd", same, line_set(ours.output).size());
}

void worst_cases(const fs::path& worst, const policies::mount::MountAllowlist& allowlist, int rounds) {
    fs::remove_all(worst);
    make_worst_cases(worst);

    const std::string pattern = "import[^;]*;";
    const std::string imports = (worst / "imports").string();
    ToolResult grep_result;
    std::string rg_default, rg_one;
    auto grep_ms = median_ms({[&] { grep_result = commands::tools::grep(pattern, imports, std::nullopt, false, allowlist); },
                              [&] {
                                  rg_default = run_tool("rg", {"--no-config", "-n", "--", pattern, imports});
                              },
                              [&] {
                                  rg_one = run_tool("rg", {"-j1", "--no-config", "-n", "--", pattern, imports});
                              }},
                             rounds);
    // The answer is the one each line searched alone gives; rg finds nothing either.
    const bool grep_same =
        grep_result.output == grep_line_by_line(pattern, worst / "imports/index.ts") && rg_default.empty() && rg_one.empty();
    report("grep imports", grep_ms, "rg", grep_same, grep_result.output == "No matches found" ? 0 : lines_of(grep_result.output).size());

    std::string repeated;
    for (int k = 0; k < kRepeatedStars; ++k) repeated += "**/";
    const std::string chain = (worst / "chain").string();
    ToolResult many, once;
    std::string fd_default, fd_one;
    auto glob_ms = median_ms({[&] { many = commands::tools::glob(repeated + "f.txt", chain, allowlist); },
                              [&] {
                                  fd_default = run_tool("fdfind", {"-t", "f", "-g", "f.txt", "--base-directory", chain});
                              },
                              [&] {
                                  fd_one = run_tool("fdfind", {"-j1", "-t", "f", "-g", "f.txt", "--base-directory", chain});
                              },
                              [&] { once = commands::tools::glob("**/f.txt", chain, allowlist); }},
                             rounds);
    const bool glob_same =
        many.output == once.output && line_set(many.output) == line_set(fd_default) && line_set(fd_default) == line_set(fd_one);
    report("glob (**/)x" + std::to_string(kRepeatedStars), glob_ms, "fd", glob_same, line_set(many.output).size());
    std::printf("%-16s ours with one **/: %.1f ms\n", "", glob_ms[3]);
}

// --- real trees, next to rg, with peak memory -------------------------------

long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    }
    return -1;
}

struct Measure {
    double ms = 0;
    double cpu_ms = 0;  // user and system time of all the calls together
    long peak_kb = 0;   // ours: the process's peak above its start; rg: the largest process's peak
    long threads = 0;   // ours: the most threads the process had beside the callers and the bench's own
    std::string output;
};

double cpu_ms_of(const rusage& usage) {
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Runs `calls` greps at once in a child process of ours; its wall time and peak memory.
Measure ours_in_child(const std::string& pattern, const std::string& folder, int calls, bool folded) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", f);
            std::fclose(f);
        }
        const long before = status_kb("VmRSS:");
        policies::mount::MountAllowlist allowlist;
        std::vector<std::string> outputs(static_cast<std::size_t>(calls));
        // Counts the process's threads every few milliseconds while the calls run.
        std::atomic<bool> running = true;
        std::atomic<long> most_threads = 0;
        std::thread counter([&] {
            while (running) {
                most_threads = std::max(most_threads.load(), status_kb("Threads:"));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        const double ms = elapsed_ms([&] {
            std::vector<std::thread> threads;
            for (int i = 0; i < calls; ++i) {
                threads.emplace_back([&, i] {
                    outputs[static_cast<std::size_t>(i)] = commands::tools::grep(pattern, folder, std::nullopt, folded, allowlist).output;
                });
            }
            for (auto& t : threads) t.join();
        });
        running = false;
        counter.join();
        // Beside the main thread, the counter and one thread per call.
        const long others = most_threads - 2 - calls;
        std::string answer =
            std::to_string(ms) + " " + std::to_string(status_kb("VmHWM:") - before) + " " + std::to_string(others) + "\n" + outputs[0];
        (void)util::write_all(fds[1], answer);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string answer;
    char chunk[65536];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
    ::close(fds[0]);
    rusage usage{};
    int status = 0;
    ::wait4(pid, &status, 0, &usage);
    Measure m;
    m.cpu_ms = cpu_ms_of(usage);
    std::istringstream head(answer.substr(0, answer.find('\n')));
    head >> m.ms >> m.peak_kb >> m.threads;
    m.output = answer.substr(std::min(answer.size(), answer.find('\n') + 1));
    return m;
}

// Runs `calls` rg processes at once, their output thrown away; wall time and the largest peak.
Measure rg_at_once(const std::string& pattern, const std::string& folder, int calls, const std::vector<std::string>& flags) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"rg", "--no-config", "-n"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), {"--", pattern, folder});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Measure m;
    m.ms = elapsed_ms([&] {
        std::vector<pid_t> pids;
        for (int i = 0; i < calls; ++i) {
            pid_t pid = 0;
            if (posix_spawnp(&pid, "rg", &actions, nullptr, argv.data(), environ) == 0) pids.push_back(pid);
        }
        for (pid_t pid : pids) {
            rusage usage{};
            int status = 0;
            ::wait4(pid, &status, 0, &usage);
            m.peak_kb = std::max(m.peak_kb, usage.ru_maxrss);
            m.cpu_ms += cpu_ms_of(usage);
        }
    });
    posix_spawn_file_actions_destroy(&actions);
    return m;
}

// Medians of time and peak over the rounds, ours and rg's taking turns.
// A pattern and how it is searched: with case folding, and rg's flags for the same search (and any of rg's own).
struct Kind {
    std::string name;
    std::string pattern;
    bool folded = false;
    std::vector<std::string> rg_flags;
};

void compare(const std::string& label, const std::string& pattern, const std::string& folder, int calls, int rounds, bool folded = false,
             const std::vector<std::string>& rg_flags = {}) {
    std::vector<double> ours_ms, rg_ms, ours_cpu, rg_cpu;
    std::vector<long> ours_kb, rg_kb, ours_threads;
    std::size_t lines = 0;
    for (int r = 0; r <= rounds; ++r) {
        // Which of the two goes first alternates from round to round.
        Measure ours, theirs;
        if (r % 2 == 0) {
            ours = ours_in_child(pattern, folder, calls, folded);
            theirs = rg_at_once(pattern, folder, calls, rg_flags);
        } else {
            theirs = rg_at_once(pattern, folder, calls, rg_flags);
            ours = ours_in_child(pattern, folder, calls, folded);
        }
        if (r == 0) continue;  // warm-up
        ours_ms.push_back(ours.ms);
        rg_ms.push_back(theirs.ms);
        ours_cpu.push_back(ours.cpu_ms / calls);
        rg_cpu.push_back(theirs.cpu_ms / calls);
        ours_kb.push_back(ours.peak_kb);
        rg_kb.push_back(theirs.peak_kb);
        ours_threads.push_back(ours.threads);
        lines = ours.output == "No matches found" ? 0 : lines_of(ours.output).size();
    }
    auto median = [](auto v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double a = median(ours_ms), b = median(rg_ms);
    std::printf(
        "%-28s x%d: ours %8.1f ms, cpu %7.1f ms/call, peak %7.1f MB, %ld more threads | rg %8.1f ms, cpu %7.1f ms/call, peak %6.1f MB "
        "each | time ratio %.2f | %zu lines\n",
        label.c_str(), calls, a, median(ours_cpu), median(ours_kb) / 1024.0, *std::max_element(ours_threads.begin(), ours_threads.end()), b,
        median(rg_cpu), median(rg_kb) / 1024.0, a / b, lines);
    std::fflush(stdout);
}

// 80,000 small files (100 folders of 800, 0.5–4 KB of words each), made once.
void make_small_files(const fs::path& root) {
    if (fs::exists(root / ".complete")) return;
    fs::remove_all(root);
    std::uint64_t seed = 7;
    auto next = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL, seed >> 33; };
    for (int d = 0; d < 100; ++d) {
        const fs::path dir = root / ("d" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < 800; ++f) {
            std::string text;
            const std::size_t size = 512 + next() % 3584;
            while (text.size() < size) {
                for (int w = 0, words = 3 + static_cast<int>(next() % 8); w < words; ++w) {
                    if (w) text.push_back(' ');
                    text += kWords[next() % 20];
                }
                text.push_back('\n');
            }
            std::ofstream(dir / ("f" + std::to_string(f) + ".c"), std::ios::binary) << text;
        }
    }
    std::ofstream(root / ".complete") << "";
}

const std::vector<Kind> kKinds = {
    {"literal", "vaxotrel_absent_text"},    {"regex", "[a-z]+_ABSENT_[0-9]{3}"},    {"bare", "[a-z]{3}[0-9]{5}[A-Z]{4}"},
    {"classes", "[qxz][jkv][0-9]{3}[qxz]"}, {"word", "\\bvaxotrel_absent_text\\b"}, {"folded", "vaxotrel_absent_text", true, {"-i"}},
};

void system_cases(const fs::path& scratch, const std::vector<std::string>& folders, const std::vector<int>& call_counts, int rounds,
                  bool extremes, const std::vector<std::string>& kinds) {
    for (const auto& given : folders) {
        std::string folder = given;
        if (given == "small") {
            make_small_files(scratch / "small");
            folder = (scratch / "small").string();
        }
        for (const auto& kind : kKinds) {
            if (std::find(kinds.begin(), kinds.end(), kind.name) == kinds.end()) continue;
            for (int calls : call_counts) compare(given + " " + kind.name, kind.pattern, folder, calls, rounds, kind.folded, kind.rg_flags);
        }
    }
    if (!extremes) return;
    // One 2 GB line (mostly zero bytes, sparse) that matches at its start, and a 200 MB binary.
    fs::create_directories(scratch / "line");
    fs::create_directories(scratch / "binary");
    {
        std::ofstream(scratch / "line/one.txt", std::ios::binary) << "needle at the start of one long line";
        fs::resize_file(scratch / "line/one.txt", std::uintmax_t{2} << 30);
        std::ofstream out(scratch / "binary/big.bin", std::ios::binary);
        std::ifstream self("/proc/self/exe", std::ios::binary);
        const std::string image((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
        for (std::uintmax_t written = 0; written < (std::uintmax_t{200} << 20); written += image.size()) out << image << "needle\n";
    }
    for (const auto& [what, folder] : {std::pair{"2 GB line", scratch / "line"}, std::pair{"200 MB binary", scratch / "binary"}}) {
        compare(what, "needle", folder.string(), 1, std::max(1, rounds / 2));
    }
}

// One file of `megabytes` MiB of lines in several scripts (about 30 % of its bytes not ASCII), made once.
fs::path make_big_file(const fs::path& root, std::size_t megabytes) {
    const fs::path file = root / ("big-" + std::to_string(megabytes) + ".txt");
    if (fs::exists(file) && fs::file_size(file) == megabytes << 20) return file;
    fs::create_directories(root);
    const char* const words[] = {"the",
                                 "search",
                                 "value",
                                 "return",
                                 "Stra\u00dfe",
                                 "caf\u00e9",
                                 "na\u00efve",
                                 "\u043f\u0440\u0438\u0432\u0435\u0442",
                                 "\u043c\u0438\u0440",
                                 "\u6f22\u5b57",
                                 "\u30c6\u30ad\u30b9\u30c8",
                                 "\u03b1\u03b2\u03b3",
                                 "config_line",
                                 "42",
                                 "error_code",
                                 "\u00fcber"};
    std::uint64_t seed = 11;
    auto next = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL, seed >> 33; };
    std::ofstream out(file, std::ios::binary);
    std::string chunk;
    std::size_t written = 0;
    while (written < megabytes << 20) {
        chunk.clear();
        while (chunk.size() < (1u << 20)) {
            for (int w = 0, n = 4 + static_cast<int>(next() % 10); w < n; ++w) {
                if (w) chunk.push_back(' ');
                chunk += words[next() % 16];
            }
            chunk.push_back('\n');
        }
        const std::size_t take = std::min(chunk.size(), (megabytes << 20) - written);
        // Whole lines only: the file ends with a line feed.
        std::size_t cut = take;
        if (take < chunk.size()) cut = chunk.rfind('\n', take - 1) + 1;
        out.write(chunk.data(), static_cast<std::streamsize>(cut));
        written += cut;
        if (cut < take) break;
    }
    out.close();
    fs::resize_file(file, written);
    return file;
}

// The big file: grep of each kind next to rg and rg --no-mmap, then the last
// lines by read_file next to wc -l (which reads the whole file too), taking turns.
void big_file_cases(const fs::path& scratch, int rounds, std::size_t megabytes, const std::vector<std::string>& kinds, bool read_file) {
    const fs::path file = make_big_file(scratch / "big", megabytes);
    const std::string folder = file.parent_path().string();
    std::printf("one file of %zu MiB (%s)\n", megabytes, file.c_str());
    for (const auto& kind : kKinds) {
        if (std::find(kinds.begin(), kinds.end(), kind.name) == kinds.end()) continue;
        compare("big file " + kind.name, kind.pattern, folder, 1, rounds, kind.folded, kind.rg_flags);
        std::vector<std::string> no_mmap = kind.rg_flags;
        no_mmap.push_back("--no-mmap");
        compare("big file " + kind.name + " (rg --no-mmap)", kind.pattern, folder, 1, rounds, kind.folded, no_mmap);
    }
    if (!read_file) return;
    // Its line count, for the window of the last ten lines.
    std::uint64_t lines = 0;
    {
        std::ifstream in(file, std::ios::binary);
        std::vector<char> block(1 << 20);
        while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
            lines += static_cast<std::uint64_t>(std::count(block.data(), block.data() + in.gcount(), '\n'));
        }
    }
    const policies::mount::MountAllowlist allowlist;
    std::vector<double> ours_ms, wc_ms;
    std::string answer;
    for (int r = 0; r <= rounds; ++r) {
        auto ours = [&] {
            return elapsed_ms(
                [&] { answer = commands::tools::read_file(file.string(), lines - 9, lines, std::nullopt, allowlist, nullptr).output; });
        };
        auto wc = [&] { return elapsed_ms([&] { (void)run_tool("wc", {"-l", file.string()}); }); };
        double a = 0, b = 0;
        if (r % 2 == 0) {
            a = ours();
            b = wc();
        } else {
            b = wc();
            a = ours();
        }
        if (r == 0) continue;
        ours_ms.push_back(a);
        wc_ms.push_back(b);
    }
    std::sort(ours_ms.begin(), ours_ms.end());
    std::sort(wc_ms.begin(), wc_ms.end());
    const double a = ours_ms[ours_ms.size() / 2], b = wc_ms[wc_ms.size() / 2];
    std::printf("read_file last 10 of %llu lines: ours %8.1f ms | wc -l %8.1f ms | ratio %.2f | answer starts \"%.30s\"\n",
                static_cast<unsigned long long>(lines), a, b, a / b, answer.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "vt-search-bench";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const bool worst_only = argc > 3 && std::string(argv[3]) == "--worst-only";
    if (argc > 3 && std::string(argv[3]) == "--system") {
        std::vector<std::string> folders;
        std::vector<int> call_counts{1, 8};
        std::vector<std::string> kinds{"literal", "regex"};
        bool extremes = true;
        for (int i = 4; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg.starts_with("--calls=")) {
                call_counts.clear();
                std::istringstream list(arg.substr(8));
                for (std::string n; std::getline(list, n, ',');) call_counts.push_back(std::max(1, std::atoi(n.c_str())));
            } else if (arg.starts_with("--kinds=")) {
                kinds.clear();
                std::istringstream list(arg.substr(8));
                for (std::string k; std::getline(list, k, ',');) kinds.push_back(k);
            } else if (arg == "--no-extremes") {
                extremes = false;
            } else {
                folders.push_back(arg);
            }
        }
        if (folders.empty()) folders = {"/usr/lib", "/usr"};
        std::printf("grep over real trees: %d rounds after a warm-up, median each; %u hardware threads; load average %s\n", rounds,
                    std::thread::hardware_concurrency(), load_average().c_str());
        fs::create_directories(root);
        system_cases(root, folders, call_counts, rounds, extremes, kinds);
        std::printf("load average after: %s\n", load_average().c_str());
        return 0;
    }
    if (argc > 3 && std::string(argv[3]) == "--big-file") {
        std::size_t megabytes = 1024;
        std::vector<std::string> kinds{"literal", "regex", "bare", "folded"};
        bool read_file = true;
        for (int i = 4; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg.starts_with("--size-mb=")) {
                megabytes = std::stoul(arg.substr(10));
            } else if (arg.starts_with("--kinds=")) {
                kinds.clear();
                std::istringstream list(arg.substr(8));
                for (std::string k; std::getline(list, k, ',');) kinds.push_back(k);
            } else if (arg == "--no-read-file") {
                read_file = false;
            }
        }
        std::printf("one big file: %d rounds after a warm-up, median each; load average %s\n", rounds, load_average().c_str());
        big_file_cases(root, rounds, megabytes, kinds, read_file);
        std::printf("load average after: %s\n", load_average().c_str());
        return 0;
    }
    if (!worst_only) make_tree(root);
    policies::mount::MountPolicyState policy(root / "managed");
    const auto allowlist = policy.current_allowlist();
    std::printf("search tools: %d rounds, median each; %u hardware threads; load average %s\n", rounds, std::thread::hardware_concurrency(),
                load_average().c_str());
    if (!worst_only) typical_cases(root.string(), allowlist, rounds);
    worst_cases(fs::path(root.string() + "-worst"), allowlist, rounds);
    std::printf("load average after: %s\n", load_average().c_str());
    return 0;
}
