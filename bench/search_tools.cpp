// tool_grep and tool_glob on a generated tree, side by side with ripgrep and fd
// as they run by default (every core) and on one thread, measured in the same
// rounds so that a change of load on a shared machine touches all of them alike.
// The result sets are compared where the semantics agree, and tool_grep's output
// is compared byte for byte with its own single-threaded search.
//   bench_search_tools [tree-folder] [rounds]   (the tree is made there once and reused)

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

#include "commands/tools/search_tools.h"
#include "util/child_process.h"

namespace fs = std::filesystem;
using namespace vt;

namespace {

constexpr int kTop = 50, kSub = 20, kFiles = 50;  // 50,000 files
constexpr std::size_t kFileBytes = 10500;          // about 525 MB in all

const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "return", "value", "struct", "int", "const", "auto",
                              "while", "for", "if", "else", "switch", "case", "break", "vector", "string", "map"};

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
    auto future = asio::co_spawn(io, [](RunOptions o) -> asio::awaitable<std::string> {
        auto r = co_await run(std::move(o));
        co_return r ? r->stdout_data : std::string();
    }(std::move(options)), asio::use_future);
    io.run();
    return future.get();
}

void report(const std::string& what, const std::vector<double>& ms, const std::string& other, bool same, std::size_t count) {
    std::printf("%-16s ours %7.1f ms | %s default %7.1f ms, ratio %.2f | %s -j1 %7.1f ms, ratio %.2f | results %zu %s\n",
                what.c_str(), ms[0], other.c_str(), ms[1], ms[0] / ms[1], other.c_str(), ms[2], ms[0] / ms[2], count,
                same ? "(identical)" : "(DIFFERENT)");
}

std::set<std::string> line_set(const std::string& text, std::size_t strip = 0) {
    std::set<std::string> out;
    for (auto& l : lines_of(text)) out.insert(l.substr(std::min(strip, l.size())));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "vt-search-bench";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    make_tree(root);
    const std::string base = root.string();
    policies::mount::MountPolicyState policy(root / "managed");
    const auto allowlist = policy.current_allowlist();
    std::printf("search tools: %d rounds, median each; %u hardware threads; load average %s\n", rounds,
                std::thread::hardware_concurrency(), load_average().c_str());

    for (const auto& [label, pattern] : {std::pair{"grep literal", "needle_literal"}, std::pair{"grep regex", "error_[0-9]{3}$"}}) {
        ToolResult ours;
        std::string theirs, theirs_one;
        auto ms = median_ms({[&] { ours = commands::tools::grep(pattern, base, std::nullopt, false, allowlist); },
                             [&] { theirs = run_tool("rg", {"--no-config", "-n", "--", pattern, base}); },
                             [&] { theirs_one = run_tool("rg", {"-j1", "--no-config", "-n", "--", pattern, base}); }},
                            rounds);
        commands::tools::GrepTuning one_thread;
        one_thread.workers = 0;
        auto sequential = commands::tools::grep(pattern, base, std::nullopt, false, allowlist, one_thread);
        const bool same = line_set(ours.output) == line_set(theirs, base.size() + 1) &&
                          line_set(theirs, base.size() + 1) == line_set(theirs_one, base.size() + 1) &&
                          ours.output == sequential.output;
        report(label, ms, "rg", same, line_set(ours.output).size());
    }

    ToolResult ours;
    std::string theirs, theirs_one;
    auto ms = median_ms({[&] { ours = commands::tools::glob("**/*.rs", base, allowlist); },
                         [&] { theirs = run_tool("fdfind", {"-t", "f", "-e", "rs", "--base-directory", base}); },
                         [&] { theirs_one = run_tool("fdfind", {"-j1", "-t", "f", "-e", "rs", "--base-directory", base}); }},
                        rounds);
    const bool same = line_set(ours.output) == line_set(theirs) && line_set(theirs) == line_set(theirs_one);
    report("glob **/*.rs", ms, "fd", same, line_set(ours.output).size());
    std::printf("load average after: %s\n", load_average().c_str());
    return 0;
}
