#pragma once
// Reading a GitHub repository reference and cloning it shallowly with git,
// as the skill and MCP-server installers do.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/result.h"

namespace vt::commands::tools {

inline constexpr std::string_view kGithubHost = "github.com";

struct GithubRepo {
    std::string owner;
    std::string repo;
};

// Accepts "owner/repo", "https://github.com/owner/repo[...]" and
// "git@github.com:owner/repo", each with any number of trailing ".git".
std::optional<GithubRepo> parse_github_repo(std::string_view text);

// The clone address and, for a usable token, the environment that hands git
// the credential without putting it on its command line or in the remote.
struct CloneUrl {
    std::string url;
    std::vector<std::pair<std::string, std::string>> environment;
};
CloneUrl build_clone_url(const GithubRepo& repo, const std::optional<std::string>& token);

// `git clone --depth 1 URL DESTINATION`; git never prompts. A failed clone
// leaves no folder behind.
boost::asio::awaitable<Result<void>> clone_repo_to_path(GithubRepo repo, std::optional<std::string> token,
                                                        std::filesystem::path destination);

}  // namespace vt::commands::tools
