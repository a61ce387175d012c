#pragma once
// Makes a located MCP server package runnable inside its install folder
// (dependencies, build, Python virtual environment) and gives the program and
// arguments that start it.

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/tools/installs/mcp_locator.h"
#include "util/result.h"

namespace vt::commands::tools {

struct ServerLaunch {
    std::string program;
    std::vector<std::string> arguments;
};

boost::asio::awaitable<Result<ServerLaunch>> provision_mcp_server_install(LocatedMcpServer server, std::filesystem::path install_folder,
                                                                          std::filesystem::path runtime_folder);
boost::asio::awaitable<Result<ServerLaunch>> provision_node_mcp_server(NodePackage package, std::filesystem::path install_folder,
                                                                       std::filesystem::path runtime_folder);
boost::asio::awaitable<Result<ServerLaunch>> provision_python_mcp_server(PythonPackage package, std::filesystem::path runtime_folder);

// "python3" or "python", whichever answers --version first.
boost::asio::awaitable<Result<std::string>> detect_host_python_command();

std::filesystem::path venv_python_path(const std::filesystem::path& folder);
std::filesystem::path venv_script_path(const std::filesystem::path& folder, const std::string& script);

}  // namespace vt::commands::tools
