// tool_grep and tool_glob on a generated tree, side by side with ripgrep and fd
// (one thread each), with the result sets compared where the semantics agree.
//   bench_search_tools [tree-folder]   (the tree is made there once and reused)

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "commands/tools/host_tools.h"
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

// Best of three wall-clock runs, in milliseconds, after one warm-up.
double best_ms(const std::function<void()>& body) {
    body();
    double best = 1e18;
    for (int i = 0; i < 3; ++i) {
        auto start = std::chrono::steady_clock::now();
        body();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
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

void report(const std::string& what, double ours, double theirs, const std::string& other, bool same, std::size_t count) {
    std::printf("%-28s ours %8.1f ms   %-6s %8.1f ms   ratio %.2f   results %zu %s\n", what.c_str(), ours, other.c_str(), theirs,
                ours / theirs, count, same ? "(identical)" : "(DIFFERENT)");
}

}  // namespace

int main(int argc, char** argv) {
    fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "vt-search-bench";
    make_tree(root);
    const std::string base = root.string();
    policies::mount::MountPolicyState policy(root / "managed");
    const auto allowlist = policy.current_allowlist();

    for (const auto& [label, pattern] : {std::pair{"grep literal", "needle_literal"}, std::pair{"grep regex", "error_[0-9]{3}$"}}) {
        ToolResult ours;
        std::string theirs;
        double a = best_ms([&] { ours = commands::tools::grep(pattern, base, std::nullopt, false, allowlist); });
        double b = best_ms([&] { theirs = run_tool("rg", {"-j1", "--no-config", "-n", "--", pattern, base}); });
        auto found = lines_of(ours.output);
        std::set<std::string> mine(found.begin(), found.end());
        std::set<std::string> other;
        for (auto& l : lines_of(theirs)) other.insert(l.substr(base.size() + 1));
        report(label, a, b, "rg", mine == other, mine.size());
    }

    ToolResult ours;
    std::string theirs;
    double a = best_ms([&] { ours = commands::tools::glob("**/*.rs", base, allowlist); });
    double b = best_ms([&] { theirs = run_tool("fdfind", {"-j1", "-t", "f", "-e", "rs", "--base-directory", base}); });
    auto mine_lines = lines_of(ours.output);
    auto other_lines = lines_of(theirs);
    std::set<std::string> mine(mine_lines.begin(), mine_lines.end()), other(other_lines.begin(), other_lines.end());
    report("glob **/*.rs", a, b, "fd", mine == other, mine.size());
    return 0;
}
