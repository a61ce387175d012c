#pragma once
// Finds the MCP server package inside a cloned repository: the folder the
// caller names, or the best-scoring folder that holds a Node or Python package
// marker, with what is needed to build and start it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace vt::commands::tools {

enum class NodePackageManager { npm, yarn, pnpm, bun };

// The program that runs the manager ("npm", "yarn", "pnpm", "bun").
std::string package_manager_program(NodePackageManager manager);
std::vector<std::string> install_args(NodePackageManager manager);
std::vector<std::string> build_args(NodePackageManager manager);

struct NodePackage {
    std::optional<std::string> package_name;
    std::optional<std::string> entry;  // relative to the package folder
    bool has_build_script = false;
    bool workspace_member = false;  // of a workspace rooted at the clone folder
    NodePackageManager package_manager = NodePackageManager::npm;
};

struct PythonPackage {
    std::optional<std::string> console_script;
    bool has_server_py = false;
};

struct LocatedMcpServer {
    std::filesystem::path folder;
    std::string display_name;
    std::variant<NodePackage, PythonPackage> runtime;
};

struct McpCandidate {
    LocatedMcpServer server;
    std::int32_t score = 0;
};

Result<LocatedMcpServer> locate_mcp_server_in_repository(const std::filesystem::path& clone_folder,
                                                         const std::optional<std::string>& server_path,
                                                         const std::optional<std::string>& name_hint);

std::optional<McpCandidate> inspect_mcp_candidate(const std::filesystem::path& clone_folder, const std::filesystem::path& folder,
                                                  const std::optional<std::string>& name_hint);

std::int32_t score_match_bonus(const std::optional<std::string>& name_hint, const std::filesystem::path& folder, const std::string& a,
                               const std::string& b, const std::string& c);

// The most of a repository's "package.json", "pyproject.toml" or
// "README.md" that is read; a larger file counts as absent.
inline constexpr std::uint64_t kRepositoryFileMaxBytes = 1024 * 1024;

// The "package.json" of `folder`, a folder of the clone, parsed (members
// sorted by key), or none. Like "pyproject.toml" and "README.md", it is read
// only as a regular file reached from the clone without following any link
// and no larger than kRepositoryFileMaxBytes.
std::optional<SortedJson> read_package_json(const std::filesystem::path& clone_folder, const std::filesystem::path& folder);
bool readme_mentions_mcp(const std::filesystem::path& clone_folder, const std::filesystem::path& folder);
bool contains_mcp_keyword(std::string_view text);
std::string clean_server_display_name(std::string_view text);
std::optional<std::string> resolve_node_fallback_entry(const std::filesystem::path& folder);

// ASCII letters and digits of `text`, letters in lower case.
std::string match_key(std::string_view text);

}  // namespace vt::commands::tools
