/*
 * Prepares a located MCP server so that it can be started, and returns the program and arguments
 * that start it. provision_mcp_server_install picks the Node or Python path from the server's
 * runtime variant. The Node path checks that the package manager and node exist, installs
 * dependencies, and builds only when a build script exists and no entry file is present yet; it
 * then resolves the entry again and requires it to exist. The Python path finds a host
 * interpreter, creates ".venv" in the runtime folder and pip-installs that folder into it. It then
 * launches either the named console script or the venv's python with "server.py". Each failure
 * comes back as a fail result that names the step.
 */
#include "commands/tools/installs/mcp_provision.h"

#include <system_error>

#include "util/path_text.h"
#include "util/run_command.h"

namespace vt::commands::tools {

namespace fs = std::filesystem;
using util::path_text;

namespace {

// Errors such as a denied permission are absorbed by the error_code and read as "does not exist",
// so callers treat an unreadable entry as missing.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

}  // namespace

// Follows the POSIX venv layout under ".venv", the folder created by "-m venv .venv" in
// provision_python_mcp_server.
fs::path venv_python_path(const fs::path& folder) { return folder / ".venv" / "bin" / "python"; }

fs::path venv_script_path(const fs::path& folder, const std::string& script) { return folder / ".venv" / "bin" / script; }

// "python3" is tried before "python", so a host that has both uses python3.
boost::asio::awaitable<Result<std::string>> detect_host_python_command() {
    bool python3 = co_await util::command_exists("python3");
    if (python3) co_return std::string("python3");
    bool python = co_await util::command_exists("python");
    if (python) co_return std::string("python");
    co_return fail("Python is not installed or not on PATH. Install Python to use Python-based MCP servers.");
}

boost::asio::awaitable<Result<ServerLaunch>> provision_node_mcp_server(NodePackage package, fs::path install_folder,
                                                                       fs::path runtime_folder) {
    // Both the package manager and node must be found before anything is installed, so a missing
    // tool fails before the folder is touched.
    std::string manager = package_manager_program(package.package_manager);
    VT_CO_TRY_VOID(co_await util::ensure_command_available(manager));
    VT_CO_TRY_VOID(co_await util::ensure_command_available("node"));

    // A workspace member's dependencies are installed from the workspace root.
    fs::path install_in = package.workspace_member ? install_folder : runtime_folder;
    auto installed = co_await util::run_command(manager, install_args(package.package_manager), install_in);
    if (!installed) co_return fail("Failed to install Node dependencies: " + installed.error());

    // This first lookup only decides whether to build. For example, a declared entry
    // "dist/index.js" that does not exist yet, together with a build script, triggers a build in
    // runtime_folder.
    auto entry = package.entry ? package.entry : resolve_node_fallback_entry(runtime_folder);
    if (package.has_build_script && (!entry || !path_exists(runtime_folder / *entry))) {
        auto built = co_await util::run_command(manager, build_args(package.package_manager), runtime_folder);
        if (!built) {
            co_return fail("Failed to build Node MCP server '" + package.package_name.value_or("server") + "': " + built.error());
        }
    }
    // The entry is resolved again because the fallback lookup may now find a file that the build
    // created.
    entry = package.entry ? package.entry : resolve_node_fallback_entry(runtime_folder);
    if (!entry) co_return fail("Could not determine a runnable Node entrypoint after install");
    if (!path_exists(runtime_folder / *entry)) {
        co_return fail("Expected Node entrypoint '" + *entry + "' was not created after install/build");
    }
    // The entry is passed as it was checked, relative to runtime_folder.
    ServerLaunch launch{"node", {}};
    launch.arguments.push_back(*entry);
    co_return launch;
}

boost::asio::awaitable<Result<ServerLaunch>> provision_python_mcp_server(PythonPackage package, fs::path runtime_folder) {
    VT_CO_TRY(auto python, co_await detect_host_python_command());
    std::vector<std::string> venv_args = {"-m", "venv", ".venv"};
    // The relative ".venv" is created inside runtime_folder, because that folder is the working
    // directory.
    auto venv = co_await util::run_command(python, std::move(venv_args), runtime_folder);
    if (!venv) co_return fail("Failed to create Python virtual environment: " + venv.error());
    std::vector<std::string> pip_args = {"install", "."};
    // The venv's own pip is called by full path, so the package goes into the venv and not into
    // the host Python.
    std::string pip_path = path_text(runtime_folder / ".venv" / "bin" / "pip");
    auto pip = co_await util::run_command(std::move(pip_path), std::move(pip_args), runtime_folder);
    if (!pip) co_return fail("Failed to install Python MCP server into virtual environment: " + pip.error());
    // A declared console script is preferred; it is launched directly with no arguments.
    if (package.console_script) {
        fs::path script = venv_script_path(runtime_folder, *package.console_script);
        if (!path_exists(script)) {
            co_return fail("Python entry script '" + *package.console_script + "' was not created in the virtual environment");
        }
        co_return ServerLaunch{path_text(script), std::vector<std::string>()};
    }
    fs::path interpreter = venv_python_path(runtime_folder);
    if (!path_exists(interpreter)) co_return fail("Python virtual environment was created without a python executable");
    ServerLaunch launch{path_text(interpreter), {}};
    // This branch does not check that server.py exists; it is relative to the process's working
    // directory.
    launch.arguments.push_back("server.py");
    co_return launch;
}

boost::asio::awaitable<Result<ServerLaunch>> provision_mcp_server_install(LocatedMcpServer server, fs::path install_folder,
                                                                          fs::path runtime_folder) {
    // Only the Node path uses install_folder; every other runtime is read as a PythonPackage.
    if (auto* node = std::get_if<NodePackage>(&server.runtime)) {
        co_return co_await provision_node_mcp_server(*node, std::move(install_folder), std::move(runtime_folder));
    }
    co_return co_await provision_python_mcp_server(std::get<PythonPackage>(server.runtime), std::move(runtime_folder));
}

}  // namespace vt::commands::tools
