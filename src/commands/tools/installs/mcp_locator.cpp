/*
 * Finds which folder of a cloned repository holds a runnable MCP server and how to build and start
 * it. With a non-blank server_path only that folder, or the folder of a named file, is inspected.
 * Otherwise the clone is walked without following links, skipping dependency, build and VCS
 * folders, and each folder holding package.json, pyproject.toml, setup.py or server.py is
 * inspected, as a Node package first and then as a Python one. Each match is scored from MCP
 * keywords, a usable entry point and a bonus for matching the name hint. One candidate is returned
 * directly; otherwise the highest score wins only when a hint was given and the top two scores
 * differ.
 */
#include "commands/tools/installs/mcp_locator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include <toml++/toml.h>

#include "util/fd.h"
#include "util/json_strict.h"
#include "util/path_landing.h"
#include "util/path_text.h"
#include "util/text_trim.h"
#include "util/utf8.h"

namespace vt::commands::tools {

namespace fs = std::filesystem;
using util::is_contained_relative_path;
using util::path_text;

namespace {

// A failed check counts as absent, and fs::exists follows links, so a link to an existing target
// counts as present.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// The file `name` in `folder` (a folder of the clone), read only when it is a
// regular file no larger than kRepositoryFileMaxBytes reached from the clone
// without following any link; anything else counts as absent.
std::optional<std::string> read_repository_file(const fs::path& clone, const fs::path& folder, const char* name) {
    // Worked lexically: clone "/c" with folder "/c/a/b" gives "a/b", folder "/c" gives "." (the
    // file name alone is used), and a folder outside the clone starts with ".." and is refused.
    const fs::path relative = folder.lexically_normal().lexically_relative(clone.lexically_normal());
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    const std::string below = relative == "." ? std::string(name) : relative.native() + "/" + name;
    // The O_PATH handle of the clone is the anchor that open_below resolves `below` from.
    Fd root(::open(clone.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return std::nullopt;
    // O_NONBLOCK keeps opening a FIFO from blocking; the fstat check below then rejects it as not
    // a regular file.
    auto file = util::open_below(root, below, O_RDONLY | O_NONBLOCK);
    if (!file) return std::nullopt;
    struct stat info {};
    if (::fstat(file->get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    // The size from fstat rejects large files early, and the check inside the loop still caps a
    // file that grows after fstat.
    if (static_cast<std::uint64_t>(info.st_size) > kRepositoryFileMaxBytes) return std::nullopt;
    std::string text;
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(file->get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // A read interrupted by a signal is retried rather than treated as a failure.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (text.size() + static_cast<std::size_t>(n) > kRepositoryFileMaxBytes) return std::nullopt;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// True when equal or when either contains the other, so "files" matches "serverfiles"; an empty
// key is contained in every string and matches anything.
bool keys_match(const std::string& a, const std::string& b) {
    return a == b || a.find(b) != std::string::npos || b.find(a) != std::string::npos;
}

// None when `object` is not an object, lacks `key`, or holds a non-string there.
std::optional<std::string> string_member(const SortedJson& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The final component as text, when it is valid UTF-8 and not empty.
std::optional<std::string> final_component(const fs::path& folder) {
    // A path ending in a separator has an empty file name, so "/c/srv/" falls back to the parent's
    // name "srv".
    std::string name = folder.filename().native();
    if (name.empty() && folder.has_parent_path()) name = folder.parent_path().filename().native();
    if (name.empty() || !utf8::is_valid(name)) return std::nullopt;
    return name;
}

// Takes the last non-blank '/'-separated piece of the package name, so "@acme/server-mcp-files"
// gives "server-mcp-files", cleaned to "files"; without a package name the folder name is used,
// then "mcp-server".
std::string display_name_for(const std::optional<std::string>& package_name, const fs::path& folder) {
    if (package_name) {
        std::vector<std::string> pieces;
        std::size_t start = 0;
        while (true) {
            std::size_t end = package_name->find('/', start);
            pieces.push_back(package_name->substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
            if (!text::trim(*it).empty()) return clean_server_display_name(*it);
        }
    }
    if (auto name = final_component(folder)) return *name;
    return "mcp-server";
}

// The folder's own "packageManager" wins, else the clone root's; a value such as "npm@..." or any
// unknown one falls through to lock files, checked in list order in the folder and then the clone,
// with npm as the default.
NodePackageManager detect_package_manager(const SortedJson& package, const fs::path& folder, const fs::path& clone) {
    std::optional<std::string> declared = string_member(package, "packageManager");
    if (!declared) {
        if (auto root = read_package_json(clone, clone)) declared = string_member(*root, "packageManager");
    }
    if (declared) {
        if (declared->rfind("pnpm@", 0) == 0) return NodePackageManager::pnpm;
        if (declared->rfind("yarn@", 0) == 0) return NodePackageManager::yarn;
        if (declared->rfind("bun@", 0) == 0) return NodePackageManager::bun;
    }
    const std::pair<const char*, NodePackageManager> lock_files[] = {
        {"pnpm-lock.yaml", NodePackageManager::pnpm},   {"yarn.lock", NodePackageManager::yarn},
        {"bun.lockb", NodePackageManager::bun},         {"bun.lock", NodePackageManager::bun},
        {"package-lock.json", NodePackageManager::npm},
    };
    for (const auto& [file, manager] : lock_files) {
        if (path_exists(folder / file) || path_exists(clone / file)) return manager;
    }
    return NodePackageManager::npm;
}

// The clone folder itself is never a member; any "workspaces" key in the root package.json counts,
// whatever its value.
bool is_workspace_member(const fs::path& folder, const fs::path& clone) {
    if (folder == clone) return false;
    if (path_exists(clone / "pnpm-workspace.yaml")) return true;
    auto root = read_package_json(clone, clone);
    return root && root->is_object() && root->contains("workspaces");
}

// The entry is the string "bin"; else the "bin" member whose key matches the hint; else the sole
// "bin" member; else "main"; else a conventional file that exists.
std::optional<McpCandidate> inspect_node(const fs::path& clone, const fs::path& folder, const std::optional<std::string>& hint,
                                         const SortedJson& package) {
    auto package_name = string_member(package, "name");
    std::string description = string_member(package, "description").value_or("");
    auto mcp_name = string_member(package, "mcpName");

    std::optional<std::string> entry;
    bool entry_decided = false;
    const SortedJson* bin = nullptr;
    if (package.is_object()) {
        if (auto it = package.find("bin"); it != package.end()) bin = &*it;
    }
    if (bin && bin->is_string()) {
        entry = bin->get<std::string>();
        entry_decided = true;
    } else if (bin && bin->is_object()) {
        if (hint) {
            std::string hint_key = match_key(*hint);
            for (auto it = bin->begin(); it != bin->end(); ++it) {
                if (it->is_string() && keys_match(match_key(it.key()), hint_key)) {
                    entry = it->get<std::string>();
                    entry_decided = true;
                    break;
                }
            }
        }
        if (!entry_decided && bin->size() == 1) {
            // The only executable decides, even when it gives no usable entry.
            if (bin->begin()->is_string()) entry = bin->begin()->get<std::string>();
            entry_decided = true;
        }
    }
    // Reached only when "bin" is absent, of another type, or an object with several members and no
    // hint match.
    if (!entry_decided) {
        if (auto main = string_member(package, "main")) entry = main;
        else entry = resolve_node_fallback_entry(folder);
    }

    bool has_build = false;
    if (package.is_object()) {
        if (auto it = package.find("scripts"); it != package.end() && it->is_object()) {
            auto build = it->find("build");
            has_build = build != it->end() && build->is_string();
        }
    }
    bool readme = readme_mentions_mcp(clone, folder);
    std::int32_t bonus = score_match_bonus(hint, folder, package_name.value_or(""), description, mcp_name.value_or(""));
    // A package needs something to run or build, and then at least one MCP signal, before it
    // becomes a candidate.
    if (!entry && !has_build) return std::nullopt;
    bool name_keyword = package_name && contains_mcp_keyword(*package_name);
    bool description_keyword = contains_mcp_keyword(description);
    if (!mcp_name && !name_keyword && !description_keyword && bonus == 0 && !readme) return std::nullopt;

    // For example a package named "mcp-files" with an entry, a build script and a README
    // mentioning MCP scores 140 + 80 + 20 + 30 = 270 plus the hint bonus.
    std::int32_t score = bonus + (mcp_name ? 240 : 0) + (name_keyword ? 140 : 0) + (description_keyword ? 60 : 0) + (readme ? 30 : 0) +
                         (entry ? 80 : 0) + (has_build ? 20 : 0);
    NodePackage node{package_name, entry, has_build, is_workspace_member(folder, clone), detect_package_manager(package, folder, clone)};
    return McpCandidate{LocatedMcpServer{folder, display_name_for(package_name, folder), node}, score};
}

// Reads only [project] of pyproject.toml; setup.py is not read here, so a folder needs a console
// script or server.py to qualify.
std::optional<McpCandidate> inspect_python(const fs::path& clone, const fs::path& folder, const std::optional<std::string>& hint) {
    std::optional<std::string> project_name;
    std::string description;
    std::optional<std::string> console_script;
    if (auto text = read_repository_file(clone, folder, "pyproject.toml")) {
        try {
            toml::table doc = toml::parse(*text);
            if (auto project = doc["project"].as_table()) {
                if (auto v = (*project)["name"].value<std::string>()) project_name = *v;
                if (auto v = (*project)["description"].value<std::string>()) description = *v;
                if (auto scripts = (*project)["scripts"].as_table()) {
                    if (hint) {
                        std::string hint_key = match_key(*hint);
                        for (const auto& [key, value] : *scripts) {
                            if (keys_match(match_key(key.str()), hint_key)) {
                                console_script = std::string(key.str());
                                break;
                            }
                        }
                    }
                    // Without a hint match the sole script is taken; with several unmatched
                    // scripts none is chosen.
                    if (!console_script && scripts->size() == 1) console_script = std::string(scripts->begin()->first.str());
                }
            }
        } catch (const toml::parse_error&) {
            // A malformed file counts as absent.
        }
    }
    bool server_py = path_exists(folder / "server.py");
    bool readme = readme_mentions_mcp(clone, folder);
    std::int32_t bonus = score_match_bonus(hint, folder, project_name.value_or(""), description, console_script.value_or(""));
    if (!console_script && !server_py) return std::nullopt;
    bool name_keyword = project_name && contains_mcp_keyword(*project_name);
    bool description_keyword = contains_mcp_keyword(description);
    // Unlike Node there is no "mcpName" signal, so the name, description, hint bonus or README
    // must carry the MCP mark.
    if (!name_keyword && !description_keyword && bonus == 0 && !readme) return std::nullopt;
    // For example a console script, server.py and an MCP keyword in the name give 80 + 40 + 140 =
    // 260 plus the bonus.
    std::int32_t score = bonus + (name_keyword ? 140 : 0) + (description_keyword ? 60 : 0) + (readme ? 30 : 0) + (console_script ? 80 : 0) +
                         (server_py ? 40 : 0);
    return McpCandidate{LocatedMcpServer{folder, display_name_for(project_name, folder), PythonPackage{console_script, server_py}}, score};
}

// Components are taken relative to the clone, so folders above the clone never cause a skip; names
// compare after lossy UTF-8 conversion.
bool has_skipped_component(const fs::path& relative) {
    static const std::set<std::string> skipped = {".git", "dist", "venv", "build", ".venv", "target", "__pycache__", "node_modules"};
    return std::any_of(relative.begin(), relative.end(), [](const fs::path& c) { return skipped.count(utf8::lossy(c.native())) != 0; });
}

// The clone itself is listed as empty text.
std::string relative_text(const fs::path& folder, const fs::path& clone) {
    fs::path rel = folder.lexically_relative(clone);
    if (rel == ".") return "";
    return path_text(rel);
}

}  // namespace

std::string package_manager_program(NodePackageManager manager) {
    switch (manager) {
        case NodePackageManager::yarn:
            return "yarn";
        case NodePackageManager::pnpm:
            return "pnpm";
        case NodePackageManager::bun:
            return "bun";
        case NodePackageManager::npm:
            break;
    }
    return "npm";
}

// The same arguments are used for every package manager.
std::vector<std::string> install_args(NodePackageManager) { return {"install"}; }
std::vector<std::string> build_args(NodePackageManager) { return {"run", "build"}; }

// Other characters are dropped: "My-MCP_Server 2" becomes "mymcpserver2".
std::string match_key(std::string_view text) {
    std::string key;
    for (char c : text) {
        if (c >= 'A' && c <= 'Z') key.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key.push_back(c);
    }
    return key;
}

// Comparing match keys lets "Model Context Protocol" and "mcp-server" both match.
bool contains_mcp_keyword(std::string_view text) {
    std::string key = match_key(text);
    return key.find("mcp") != std::string::npos || key.find("modelcontextprotocol") != std::string::npos;
}

// Prefixes are case sensitive, and every "server-" prefix is removed before any "mcp-", so
// "mcp-server-x" becomes "server-x".
std::string clean_server_display_name(std::string_view text) {
    while (text.rfind("server-", 0) == 0) text.remove_prefix(7);
    while (text.rfind("mcp-", 0) == 0) text.remove_prefix(4);
    return std::string(text);
}

// Checks run in order, and the first hit returns: folder name equal 180, folder name overlapping
// 120, then `a`, `b`, `c` in turn, equal 160 and overlapping 100; blank texts are skipped.
std::int32_t score_match_bonus(const std::optional<std::string>& hint, const fs::path& folder, const std::string& a, const std::string& b,
                               const std::string& c) {
    if (!hint || text::trim(*hint).empty()) return 0;
    std::string hint_key = match_key(*hint);
    if (hint_key.empty()) return 0;
    std::string folder_key = match_key(final_component(folder).value_or(""));
    if (folder_key == hint_key) return 180;
    // With hint "files", folder "server-files" gives key "serverfiles", which contains "files", so
    // 120.
    if (keys_match(folder_key, hint_key)) return 120;
    for (const std::string* text : {&a, &b, &c}) {
        std::string key = match_key(*text);
        if (key.empty()) continue;
        if (key == hint_key) return 160;
        if (keys_match(key, hint_key)) return 100;
    }
    return 0;
}

// Unreadable, oversized or malformed files all give none.
std::optional<SortedJson> read_package_json(const fs::path& clone, const fs::path& folder) {
    auto text = read_repository_file(clone, folder, "package.json");
    if (!text) return std::nullopt;
    auto value = read_json(*text);
    if (!value) return std::nullopt;
    return SortedJson(std::move(*value));
}

// Only the first twelve lines are searched, lowered in ASCII, and "mcp" counts anywhere inside a
// word; a README that is not valid UTF-8 counts as no mention.
bool readme_mentions_mcp(const fs::path& clone, const fs::path& folder) {
    auto text = read_repository_file(clone, folder, "README.md");
    if (!text || !utf8::is_valid(*text)) return false;
    std::string head;
    std::size_t start = 0;
    for (int line = 0; line < 12 && start <= text->size(); ++line) {
        std::size_t end = text->find('\n', start);
        if (line) head += "\n";
        head += text->substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    for (char& ch : head) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return head.find("mcp") != std::string::npos;
}

// The first existing path in this order wins; the returned path is relative to `folder`.
std::optional<std::string> resolve_node_fallback_entry(const fs::path& folder) {
    for (const char* candidate : {"dist/index.js", "dist/index.mjs", "index.js", "index.mjs", "server.js"}) {
        if (path_exists(folder / candidate)) return std::string(candidate);
    }
    return std::nullopt;
}

// A package.json that fails the Node checks still lets the same folder qualify as Python.
std::optional<McpCandidate> inspect_mcp_candidate(const fs::path& clone, const fs::path& folder, const std::optional<std::string>& hint) {
    if (auto package = read_package_json(clone, folder)) {
        if (auto node = inspect_node(clone, folder, hint, *package)) return node;
    }
    return inspect_python(clone, folder, hint);
}

Result<LocatedMcpServer> locate_mcp_server_in_repository(const fs::path& clone, const std::optional<std::string>& server_path,
                                                         const std::optional<std::string>& hint) {
    // A blank server_path is treated as absent and triggers the full search.
    if (server_path && !text::trim(*server_path).empty()) {
        if (!is_contained_relative_path(*server_path)) {
            return fail("server_path '" + *server_path + "' must be a relative path inside the repository");
        }
        fs::path joined = clone / *server_path;
        std::error_code ec;
        fs::path folder = joined;
        // A path naming a regular file selects the folder holding it; anything else, even a
        // missing path, is inspected as a folder.
        if (fs::is_regular_file(joined, ec)) folder = joined.has_parent_path() ? joined.parent_path() : clone;
        auto candidate = inspect_mcp_candidate(clone, folder, hint);
        if (!candidate) return fail("server_path '" + *server_path + "' does not look like a runnable MCP server package");
        return candidate->server;
    }

    std::set<fs::path> folders;
    std::error_code ec;
    // Folders without permission are skipped, and any other error ends the walk quietly with
    // whatever was found.
    fs::recursive_directory_iterator it(clone, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        fs::path relative = it->path().lexically_relative(clone);
        // symlink_status does not follow links, so a link is neither a folder nor a regular file
        // here and is neither entered nor collected.
        auto kind = it->symlink_status(ec).type();
        if (ec) {
            ec.clear();
            continue;
        }
        if (has_skipped_component(relative)) {
            // A skipped folder is not entered at all, so nothing below it is seen.
            if (kind == fs::file_type::directory) it.disable_recursion_pending();
            continue;
        }
        // The clone is depth 0; nothing deeper than 5 is looked at.
        if (kind == fs::file_type::directory && it.depth() >= 4) it.disable_recursion_pending();
        if (kind != fs::file_type::regular) continue;
        std::string name = it->path().filename().native();
        if (name == "package.json" || name == "pyproject.toml" || name == "setup.py" || name == "server.py") {
            // The set drops folders found through several markers and keeps them in path order.
            folders.insert(it->path().parent_path());
        }
    }

    std::vector<McpCandidate> candidates;
    for (const auto& folder : folders) {
        if (auto candidate = inspect_mcp_candidate(clone, folder, hint)) candidates.push_back(std::move(*candidate));
    }
    if (candidates.empty()) return fail("No runnable MCP server package found. Retry with server_path or provide command explicitly.");
    if (candidates.size() == 1) return candidates.front().server;

    // Highest score first; equal scores order by folder path, so listings are stable.
    std::stable_sort(candidates.begin(), candidates.end(), [](const McpCandidate& a, const McpCandidate& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.server.folder < b.server.folder;
    });
    std::string listed;
    // At most six folders are named in the error text.
    for (std::size_t i = 0; i < candidates.size() && i < 6; ++i) {
        listed += (i ? ", " : "") + relative_text(candidates[i].server.folder, clone);
    }
    // Without a hint several candidates always fail, even when one scores clearly higher.
    if (!hint) return fail("Multiple runnable MCP server packages found. Retry with server_path set to one of: " + listed);
    // With a hint the top candidate wins only when it strictly outscores the second.
    if (candidates[0].score != candidates[1].score) return candidates.front().server;
    return fail("Multiple MCP server packages matched equally well. Retry with server_path set to one of: " + listed);
}

}  // namespace vt::commands::tools
