/*
 * Installs an MCP server from a GitHub repository and removes a managed install. The install
 * resolves and opens the managed servers folder, clones the repository into a temporary folder,
 * and locates the server unless a command alone is given. It then copies the clone into a folder
 * named by the slug and builds a server config whose launch comes from the given command or from
 * provisioning. Uninstall confines removal to one folder directly below the canonical managed root
 * and removes it without following links. The JSON readers and writers map the tools' inputs and
 * results.
 */
#include "commands/tools/installs/mcp_install.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "commands/tools/installs/github_install.h"
#include "commands/tools/installs/install_copy.h"
#include "commands/tools/installs/install_fields.h"
#include "commands/tools/installs/install_staging.h"
#include "commands/tools/installs/mcp_locator.h"
#include "commands/tools/installs/mcp_provision.h"
#include "commands/tools/installs/slug.h"
#include "util/home_folder.h"
#include "util/app_folders.h"
#include "util/json_fields.h"
#include "util/os_error.h"
#include "util/path_landing.h"
#include "util/path_text.h"
#include "util/text_trim.h"
#include "util/uuid.h"

namespace vt::commands::tools {

namespace fs = std::filesystem;
using namespace json_fields;
using util::path_text;

namespace {

// The six characters that C isspace treats as white space in the default locale, tested directly
// so that splitting never depends on the current locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string os_error(const std::error_code& ec) { return os_error_text(ec.value()); }

}  // namespace

Result<InstallMcpServerInput> InstallMcpServerInput::from_json(const Json& value) {
    VT_TRY_VOID(expect_object(value, "InstallMcpServerInput"));
    InstallMcpServerInput in;
    VT_TRY(in.repo, json_fields::string(value, "repo"));
    VT_TRY(in.name, optional_string(value, "name"));
    VT_TRY(in.server_path, optional_path(value, "server_path"));
    VT_TRY(in.command, optional_string(value, "command"));
    // A null `args` or `env` counts as absent; any other value must be a list of strings, or a map
    // of strings, respectively.
    if (const Json* args = find(value, "args"); args && !args->is_null()) {
        VT_TRY(in.args, string_list(*args));
    }
    if (const Json* env = find(value, "env"); env && !env->is_null()) {
        VT_TRY(in.env, string_map(*env));
    }
    VT_TRY(in.token, optional_string(value, "token"));
    VT_TRY(in.auto_connect, optional_bool(value, "auto_connect"));
    VT_TRY(in.save_to_settings, optional_bool(value, "save_to_settings"));
    VT_TRY(in.overwrite, optional_bool(value, "overwrite"));
    return in;
}

Json InstallMcpServerResult::to_json() const {
    Json j = Json::object();
    j["success"] = success;
    j["output"] = output;
    j["server"] = server ? server->to_json() : Json(nullptr);
    j["install_path"] = optional_json(install_path);
    return j;
}

Result<UninstallMcpServerInput> UninstallMcpServerInput::from_json(const Json& value) {
    VT_TRY_VOID(expect_object(value, "UninstallMcpServerInput"));
    UninstallMcpServerInput in;
    VT_TRY(in.install_path, optional_path(value, "install_path"));
    return in;
}

Json UninstallMcpServerResult::to_json() const {
    Json j = Json::object();
    j["success"] = success;
    j["output"] = output;
    j["removed_path"] = optional_json(removed_path);
    return j;
}

// Splits on runs of white space with no quoting or escapes: "node  dist/index.js --port 3" gives
// node, dist/index.js, --port, 3, while "a 'b c'" gives a, 'b, c'. Leading and trailing spaces add
// no empty words.
std::vector<std::string> split_command(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (is_space(c)) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

boost::asio::awaitable<Result<InstallMcpServerResult>> install_mcp_server_from_github(InstallMcpServerInput input,
                                                                                      MountAllowlist allowlist) {
    // The refusals that need no clone come first: a bad repository reference, no home folder, or a
    // managed folder blocked by policy. The managed folder is opened before anything is cloned.
    auto repo = parse_github_repo(input.repo);
    if (!repo) co_return fail(invalid_repo_text());
    auto servers = util::mcp_servers_folder();
    if (!servers) co_return fail("Cannot determine home directory");
    // The managed folder is made and opened before anything is cloned.
    const fs::path servers_root = *servers;
    const std::string create_error = "Failed to create mcp dir: ";
    VT_CO_TRY(auto landing, managed_landing(servers_root, create_error));
    VT_CO_TRY_VOID(refuse_blocked(servers_root, landing.path, allowlist));
    VT_CO_TRY(auto managed, open_managed_folder(landing, create_error));

    CloneFolder clone;
    VT_CO_TRY_VOID(make_clone_folder(clone, "mcp-install"));
    auto cloned = co_await clone_repo_to_path(*repo, input.token, clone.path);
    if (!cloned) co_return fail("Failed to clone repository: " + cloned.error());

    // A command with real text skips locating unless `server_path` is also given; in that case the
    // located folder still sets the runtime folder.
    bool explicit_command = has_text(input.command);
    std::optional<LocatedMcpServer> located;
    if (!explicit_command || input.server_path) {
        auto found = locate_mcp_server_in_repository(clone.path, input.server_path, input.name);
        if (!found) co_return fail("Could not locate MCP server: " + found.error());
        located = std::move(*found);
    }

    // The slug comes from the first available of a non-blank `name`, the located server's display
    // name, and the repository name.
    std::string slug = sanitize_slug(has_text(input.name) ? *input.name : located ? located->display_name : repo->repo);
    if (!slug_names_folder(slug)) co_return fail("The server name '" + slug + "' does not give a usable folder name");
    const fs::path install_folder = servers_root / slug;
    // Judged where the slug lands inside the managed folder, so a blocked place is refused even
    // when the user's links lead to it.
    VT_CO_TRY_VOID(refuse_blocked(install_folder, child_landing(landing, slug), allowlist));
    InstallDestination destination{std::move(managed), slug,
                                   "Refusing to install MCP server through a symbolic link: " + path_text(install_folder)};
    // The check does not follow a link, so a link named like the slug counts as an existing
    // install.
    if (install_folder_exists(destination)) {
        if (!input.overwrite.value_or(false)) {
            co_return InstallMcpServerResult{false, "An MCP server is already installed at that path. Set overwrite=true to replace it.",
                                             std::nullopt, std::nullopt};
        }
        VT_CO_TRY_VOID(clear_install_folder(destination, "Failed to clear existing MCP install: "));
    }
    VT_CO_TRY_VOID(make_install_folder(destination));
    auto opened = util::open_folder_below(destination.managed, slug, false);
    if (!opened) co_return fail("Failed to create destination directory: " + opened.error());
    // The clone is both the source and the boundary, so links that lead out of the clone are left
    // out of the install.
    auto copied = copy_path_for_install(clone.path, *opened, install_folder, clone.path);
    if (!copied) co_return fail("Failed to install MCP server: " + copied.error());

    // The runtime folder mirrors the server's place in the clone. A server found at
    // <clone>/packages/api runs in <install>/packages/api, and one found at the clone's root runs
    // in the install folder itself.
    fs::path runtime_folder = install_folder;
    if (located) {
        fs::path relative = located->folder.lexically_relative(clone.path);
        if (!relative.empty() && relative != ".") runtime_folder = install_folder / relative;
    }

    ServerLaunch launch;
    if (explicit_command) {
        auto words = split_command(*input.command);
        launch.program = words.front();
        launch.arguments.assign(words.begin() + 1, words.end());
    } else {
        VT_CO_TRY(launch, co_await provision_mcp_server_install(*located, install_folder, runtime_folder));
    }
    // Extra `args` go after the launch's own arguments, whether those came from the command or
    // from provisioning.
    if (input.args) launch.arguments.insert(launch.arguments.end(), input.args->begin(), input.args->end());

    mcp_client::McpServerConfig config;
    config.id = util::new_uuid_v4();
    config.name = slug;
    config.command = std::move(launch.program);
    config.args = std::move(launch.arguments);
    config.cwd = path_text(runtime_folder);
    config.install_path = path_text(install_folder);
    config.env = input.env.value_or(std::map<std::string, std::string>{});
    std::string output =
        "Installed MCP server '" + slug + "' to " + path_text(install_folder) + " (runtime cwd: " + path_text(runtime_folder) + ")";
    co_return InstallMcpServerResult{true, std::move(output), std::move(config), path_text(install_folder)};
}

// Returns the first folder below the canonical managed root on the way to the target, so a path
// deeper inside an install removes that whole install: root /h/servers with target
// /h/servers/foo/bin gives /h/servers/foo. Both paths must exist, because canonical resolves every
// link.
Result<fs::path> validate_managed_mcp_install_path(const fs::path& install_path, const fs::path& managed_root) {
    std::error_code ec;
    fs::path root = fs::canonical(managed_root, ec);
    if (ec) return fail("Failed to resolve managed MCP root: " + os_error(ec));
    fs::path target = fs::canonical(install_path, ec);
    if (ec) return fail("Failed to resolve install path: " + os_error(ec));
    if (target == root) return fail("Refusing to remove the entire managed MCP root");
    // Component-wise: "/root-other" is not below "/root".
    auto t = target.begin();
    bool below = true;
    for (auto r = root.begin(); r != root.end(); ++r, ++t) {
        if (t == target.end() || *t != *r) {
            below = false;
            break;
        }
    }
    if (!below || t == target.end()) {
        return fail("Refusing to remove external path outside managed MCP root: " + path_text(target));
    }
    return root / *t;
}

Result<UninstallMcpServerResult> uninstall_mcp_server(const UninstallMcpServerInput& input, const std::function<void()>& after_check) {
    // Blank or absent input and a path that does not exist both count as success, with nothing
    // removed. fs::exists follows links, so a dangling link counts as missing.
    if (!has_text(input.install_path)) {
        return UninstallMcpServerResult{true, "No managed install path was provided.", std::nullopt};
    }
    fs::path path = std::string(text::trim(*input.install_path));
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return UninstallMcpServerResult{true, "Managed install path is already missing: " + path_text(path), std::nullopt};
    }
    VT_TRY(auto servers_root, util::mcp_servers_folder());
    VT_TRY(auto folder, validate_managed_mcp_install_path(path, servers_root));
    // Runs between the check and the removal, which gives a caller a way to change the place in
    // that gap.
    if (after_check) after_check();
    // The checked place itself: reached from "/" and emptied without following
    // any link, so one swapped in after the check leads nowhere else.
    auto parent = util::open_landing_folder(folder.native(), false);
    if (!parent) return fail("Failed to remove managed MCP install: " + parent.error());
    // Only the checked folder's last name is removed, from the handle opened for its landing.
    auto removed_tree = util::remove_tree_no_follow(*parent, folder.filename().native());
    if (!removed_tree) return fail("Failed to remove managed MCP install: " + removed_tree.error());
    std::string removed = path_text(folder);
    return UninstallMcpServerResult{true, "Removed managed MCP install at " + removed, removed};
}

}  // namespace vt::commands::tools
