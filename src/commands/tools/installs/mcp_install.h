#pragma once
// The MCP-server installer (a server from a GitHub repository into
// ".vaxotrel/mcp_servers" of the home folder) and the removal of such an
// install.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mcp_client/records.h"
#include "policies/mount/mount_policy.h"
#include "util/json.h"
#include "util/result.h"

namespace vt::commands::tools {

struct InstallMcpServerInput {
    std::string repo;
    std::optional<std::string> name;
    std::optional<std::string> server_path;
    std::optional<std::string> command;
    std::optional<std::vector<std::string>> args;
    std::optional<std::map<std::string, std::string>> env;
    std::optional<std::string> token;
    std::optional<bool> auto_connect;
    std::optional<bool> save_to_settings;
    std::optional<bool> overwrite;

    static Result<InstallMcpServerInput> from_json(const Json& value);
};

struct InstallMcpServerResult {
    bool success = false;
    std::string output;
    std::optional<mcp_client::McpServerConfig> server;
    std::optional<std::string> install_path;

    Json to_json() const;
};

struct UninstallMcpServerInput {
    std::optional<std::string> install_path;

    static Result<UninstallMcpServerInput> from_json(const Json& value);
};

struct UninstallMcpServerResult {
    bool success = true;
    std::string output;
    std::optional<std::string> removed_path;

    Json to_json() const;
};

// Installs where the managed folder really lands (the user's links on the way
// followed), refusing a landing blocked by `allowlist` and an install folder
// that is itself a symbolic link.
boost::asio::awaitable<Result<InstallMcpServerResult>> install_mcp_server_from_github(InstallMcpServerInput input,
                                                                                      policies::mount::MountAllowlist allowlist);
// `after_check` runs between the check of the path and the removal (tests swap a link in there).
Result<UninstallMcpServerResult> uninstall_mcp_server(const UninstallMcpServerInput& input, const std::function<void()>& after_check = {});

// The install folder (directly below the root) that `install_path` lies in.
Result<std::filesystem::path> validate_managed_mcp_install_path(const std::filesystem::path& install_path,
                                                                const std::filesystem::path& managed_root);

// Program and arguments of a command line split at white space.
std::vector<std::string> split_command(const std::string& text);

}  // namespace vt::commands::tools
