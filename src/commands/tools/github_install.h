#pragma once
// The steps the skill and MCP-server installers share: reading a repository
// reference, cloning it shallowly with git, running preparation programs,
// copying a cloned tree without its git data, and naming install folders.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/fd.h"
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

// Runs before each entry is copied, with its path relative to the source
// (tests swap a link into the destination there).
using BeforeCopy = std::function<void(const std::filesystem::path& relative)>;

// The most one install writes: files, folders and links together, and bytes
// of file content. A repository's links can reach its folders again and again;
// these bound what any repository can make an install write.
inline constexpr std::uint64_t kInstallMaxEntries = 20000;
inline constexpr std::uint64_t kInstallMaxBytes = 512ull * 1024 * 1024;

struct InstallLimits {
    std::uint64_t max_entries = kInstallMaxEntries;
    std::uint64_t max_bytes = kInstallMaxBytes;
};

// Copies `source` (a file, or a folder's contents) into `destination`, leaving
// out everything named ".git". Symbolic links are followed only when their
// target lies inside `boundary` (the clone); others, and dangling ones, are
// left out. A link to a file arrives as the file's content. A folder arrives
// as its content the first time it is reached (each real folder of `source`
// is reached first where it is); reached again through a link, it becomes a
// relative link to that first place, and a link to a folder that holds it is
// left out. So no link of the copy leads out of it, and links, however many
// or chained, copy a folder once. A copy that would write more than `limits`
// stops with an error that names the limit. Files and folders keep their
// permission bits (scripts stay executable) except write permission for the
// group and others and the set-id and sticky bits: nothing installed is
// writable by another account.
Result<void> copy_path_for_install(const std::filesystem::path& source, const std::filesystem::path& destination,
                                   const std::filesystem::path& boundary, const BeforeCopy& before_copy = {},
                                   const InstallLimits& limits = {});
// The same into the opened folder `destination`: every folder and file of the
// copy is reached from it without following a link, so a link placed inside
// while the copy runs is refused. `shown` names `destination` in messages.
Result<void> copy_path_for_install(const std::filesystem::path& source, const Fd& destination, const std::filesystem::path& shown,
                                   const std::filesystem::path& boundary, const BeforeCopy& before_copy = {},
                                   const InstallLimits& limits = {});

// Lower-case ASCII letters, digits, ".", "_" and "-"; other runs become one "-".
std::string sanitize_slug(std::string_view text);

// A slug that names a folder of its own (not empty, ".", or "..").
bool slug_names_folder(std::string_view slug);

// True for a relative path that has no ".." component (it cannot leave the
// folder it is joined to by its text alone).
bool is_contained_relative_path(std::string_view path);

// Path as text, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

// Removes a folder tree, ignoring every failure.
void remove_tree_quietly(const std::filesystem::path& path);

}  // namespace vt::commands::tools
