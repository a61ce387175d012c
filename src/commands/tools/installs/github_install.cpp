/*
 * Turns a user's reference to a GitHub repository into an owner and a repository name, builds the
 * HTTPS clone address for it, and runs a shallow git clone as a child process. parse_github_repo
 * picks the SSH, web-URL or bare owner/repo form and hands web URLs to parse_github_url, which
 * accepts them only when the host is GitHub's. build_clone_url passes an optional token through
 * git's environment-based configuration. clone_repo_to_path calls it, adds its own variable,
 * spawns git and removes the destination when the clone fails.
 */
#include "commands/tools/installs/github_install.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "util/base64.h"
#include "util/child_process.h"
#include "util/temp_folder.h"
#include "util/text_trim.h"

namespace vt::commands::tools {

namespace fs = std::filesystem;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Splits on sep and drops empty pieces, so "a//b/" gives "a" and "b". The loop runs while start <=
// size so that the last piece is read, and start = size + 1 then ends it.
std::vector<std::string> split_non_empty(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t end = s.find(sep, start);
        if (end == std::string_view::npos) end = s.size();
        if (end > start) out.emplace_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The owner and repository of "https://host/owner/repo/..." when the host is GitHub's.
std::optional<GithubRepo> parse_github_url(std::string_view text) {
    std::size_t scheme_end = text.find("://");
    std::string_view rest = text.substr(scheme_end + 3);
    std::size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view path = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // A port must be all digits and is then discarded. An empty port, as in "github.com:", also
    // passes because all_of is true on an empty range.
    if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        std::string_view port = host.substr(colon + 1);
        if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
        host = host.substr(0, colon);
    }
    if (host.empty()) return std::nullopt;
    for (char c : host) {
        if (is_space(c) || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    }
    // The host match ignores case, so "GitHub.com" is accepted.
    if (text::ascii_lower(host) != kGithubHost) return std::nullopt;
    path = path.substr(0, path.find_first_of("?#"));
    std::vector<std::string> segments;
    for (auto& piece : split_non_empty(path, '/')) {
        std::string_view t = text::trim(piece);
        if (!t.empty()) segments.emplace_back(t);
    }
    if (segments.size() < 2) return std::nullopt;
    return GithubRepo{segments[0], segments[1]};
}

}  // namespace

std::optional<GithubRepo> parse_github_repo(std::string_view input) {
    std::string_view text = text::trim(input);
    while (text.size() >= 4 && text.substr(text.size() - 4) == ".git") text.remove_suffix(4);
    if (text.empty()) return std::nullopt;
    std::string ssh_prefix = "git@" + std::string(kGithubHost) + ":";
    if (text.rfind(ssh_prefix, 0) == 0) {
        auto pieces = split_non_empty(text.substr(ssh_prefix.size()), '/');
        if (pieces.size() < 2) return std::nullopt;
        return GithubRepo{pieces[0], pieces[1]};
    }
    if (text.rfind("https://", 0) == 0 || text.rfind("http://", 0) == 0) return parse_github_url(text);
    // Any other text is read as a bare path whose first two non-empty segments are the owner and
    // the repo.
    auto pieces = split_non_empty(text, '/');
    if (pieces.size() < 2) return std::nullopt;
    return GithubRepo{pieces[0], pieces[1]};
}

CloneUrl build_clone_url(const GithubRepo& repo, const std::optional<std::string>& token) {
    std::string base = "https://" + std::string(kGithubHost) + "/";
    CloneUrl clone{base + repo.owner + "/" + repo.repo + ".git", {}};
    // A token that is empty or only whitespace after trimming adds no environment, so the clone
    // runs without credentials.
    if (token) {
        std::string_view t = text::trim(*token);
        if (!t.empty()) {
            // Configuration from the environment: the header reaches only GitHub's host.
            clone.environment = {
                {"GIT_CONFIG_COUNT", "1"},
                {"GIT_CONFIG_KEY_0", "http." + base + ".extraHeader"},
                {"GIT_CONFIG_VALUE_0", "Authorization: Basic " + util::base64_encode("x-access-token:" + std::string(t))},
            };
        }
    }
    return clone;
}

boost::asio::awaitable<Result<void>> clone_repo_to_path(GithubRepo repo, std::optional<std::string> token, fs::path destination) {
    CloneUrl clone = build_clone_url(repo, token);
    SpawnOptions options;
    options.executable = "git";
    options.arguments = {"clone", "--depth", "1", clone.url, destination.string()};
    options.environment = std::move(clone.environment);
    // A missing or private repository must fail, not wait for a password.
    options.environment.emplace_back("GIT_TERMINAL_PROMPT", "0");
    // All three streams are inherited, so git's progress and errors go straight to this process's
    // own streams.
    options.stdin_mode = Stdio::inherit;
    options.stdout_mode = Stdio::inherit;
    options.stderr_mode = Stdio::inherit;
    auto child = ChildProcess::spawn(co_await boost::asio::this_coro::executor, options);
    if (!child) co_return fail("failed to run git: " + child.error());
    ExitStatus status = co_await (*child)->wait();
    if (!status.success()) {
        std::error_code ec;
        // symlink_status does not follow links, so only a real directory at the destination is
        // removed. The error_code overload keeps a failed status check from throwing.
        if (fs::is_directory(fs::symlink_status(destination, ec))) util::remove_tree_quietly(destination);
        co_return fail("Git clone failed");
    }
    co_return Result<void>{};
}

}  // namespace vt::commands::tools
