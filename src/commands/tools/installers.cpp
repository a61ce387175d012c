/*
 * Installs skills and MCP servers from a cloned repository, and removes managed MCP installs. An
 * install parses the repository, works out the managed folder and where it really lands, judges
 * that landing against the mount policy (and, for a workspace skill, against the workspace), and
 * opens it from "/" without following links before anything is cloned. The clone goes into a
 * temporary folder that CloneFolder removes on every path out. A skill is built in a StagingFolder
 * and renamed into place; an MCP server's old install is cleared and the clone copied straight in,
 * then a server config is built. Uninstalling resolves the given path, requires it to be below the
 * managed root, and removes the top install folder found there.
 */
#include "commands/tools/installers.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "commands/tools/github_install.h"
#include "commands/tools/host_tools.h"
#include "commands/tools/mcp_locator.h"
#include "commands/tools/mcp_provision.h"
#include "core/command_registry.h"
#include "policies/mount/mount_policy.h"
#include "util/os_error.h"
#include "util/home_folder.h"
#include "util/json_fields.h"
#include "util/path_landing.h"
#include "util/path_text.h"
#include "util/temp_folder.h"
#include "util/text_trim.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace vt::commands::tools {

namespace fs = std::filesystem;
using namespace json_fields;

namespace {

// The six whitespace characters of the C locale, tested directly so the result does not depend on
// the current locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Text made only of whitespace counts as absent; for example "  " gives false.
bool has_text(const std::optional<std::string>& s) { return s && !trimmed(*s).empty(); }

// Uses symlink_status, so a link counts as existing even when its target is missing; a status
// error gives false.
bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

std::string os_error(const std::error_code& ec) { return os_error_text(ec.value()); }

// A member naming a file or folder: text holding a NUL names none.
Result<std::optional<std::string>> optional_path(const Json& value, std::string_view key) {
    // An absent member stays nullopt and is not checked.
    VT_TRY(auto text, optional_string(value, key));
    if (text) {
        // The check's error is prefixed with the member's name, as in "`skill_path`: …".
        if (auto checked = util::check_path_text(*text); !checked) return fail("`" + std::string(key) + "`: " + checked.error());
    }
    return text;
}

std::string invalid_repo_text() { return "Invalid repo value. Use owner/repo or https://" + std::string(kGithubHost) + "/owner/repo"; }

// Removes the temporary clone whatever the outcome of the steps that use it.
struct CloneFolder {
    fs::path path;
    // An empty path means the folder was never made (make_clone_folder failed or was not reached),
    // so nothing is removed.
    ~CloneFolder() {
        if (!path.empty()) remove_tree_quietly(path);
    }
};

// The private folder for one clone, removed again when the command is done.
Result<void> make_clone_folder(CloneFolder& clone, std::string_view prefix) {
    // On failure clone.path stays empty, so the destructor removes nothing.
    auto made = util::tempfile_path(prefix);
    if (!made) return fail("Failed to create a folder for the clone: " + made.error());
    clone.path = std::move(*made);
    return {};
}

// An install folder is the user's to write, readable by others (umask permitting).
constexpr mode_t kInstalledFolderMode = 0755;

}  // namespace

// Only `repo` is required. skill_path and workspace_path go through the NUL check, while name and
// token are free text; the first bad member ends the parse.
Result<InstallSkillInput> InstallSkillInput::from_json(const Json& value) {
    VT_TRY_VOID(expect_object(value, "InstallSkillInput"));
    InstallSkillInput in;
    VT_TRY(in.repo, json_fields::string(value, "repo"));
    VT_TRY(in.name, optional_string(value, "name"));
    VT_TRY(in.skill_path, optional_path(value, "skill_path"));
    VT_TRY(in.workspace_path, optional_path(value, "workspace_path"));
    VT_TRY(in.token, optional_string(value, "token"));
    VT_TRY(in.overwrite, optional_bool(value, "overwrite"));
    return in;
}

Json InstallSkillResult::to_json() const {
    Json j = Json::object();
    j["success"] = success;
    j["output"] = output;
    j["installed_path"] = optional_json(installed_path);
    return j;
}

Result<InstallMcpServerInput> InstallMcpServerInput::from_json(const Json& value) {
    VT_TRY_VOID(expect_object(value, "InstallMcpServerInput"));
    InstallMcpServerInput in;
    VT_TRY(in.repo, json_fields::string(value, "repo"));
    VT_TRY(in.name, optional_string(value, "name"));
    VT_TRY(in.server_path, optional_path(value, "server_path"));
    VT_TRY(in.command, optional_string(value, "command"));
    // An absent member and a JSON null both leave the field unset; anything else must be a list
    // (or a map) of strings.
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
    // A missing server config is written as JSON null.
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

// Splits on runs of whitespace with no quoting, so "a 'b c'" gives the three words a, 'b and c'.
// Empty or all-blank text gives no words.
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

namespace {

// The folder whose ".vaxotrel/skills" receives skills: the workspace, else the home folder.
Result<fs::path> skill_base(const std::optional<std::string>& workspace_path) {
    // A workspace_path that is blank counts as absent, so the home folder is used.
    if (has_text(workspace_path)) return fs::path(*workspace_path);
    return util::user_home_dir();
}

// An installer's own folder for one install: "<base>/<managed>/<slug>", where
// <base> is the workspace or the home folder. The user's own links on the way
// to <managed> (app data kept on another disk, a linked skills folder) are
// followed once to where that path really lands; the landing is judged like
// any path the agent names, and from then on every step goes through the
// opened managed folder without following a link, so one swapped in later
// leads nowhere else. The install folder itself is never a link.
struct InstallDestination {
    // The managed folder, opened from "/" without following a link; `slug` is the install folder's
    // single name inside it.
    Fd managed;
    std::string slug;
    std::string refusal;  // the answer when the install folder is a link
};

// Where the managed folder really is, and whether a missing part of it lies
// behind a link (making it there would build the link's target).
struct ManagedLanding {
    std::string path;  // absolute, no link, no trailing separator
    bool missing_behind_link = false;
};

// Drops one trailing separator so that later prefix tests and child_landing do not double it; for
// example "/h/.vaxotrel/skills/" becomes "/h/.vaxotrel/skills", while "/" is kept as it is.
Result<ManagedLanding> managed_landing(const fs::path& managed, std::string_view create_error) {
    auto landing = util::path_landing(managed.native());
    if (!landing) return fail(std::string(create_error) + landing.error());
    std::string path = std::move(landing->path);
    if (path.size() > 1 && path.ends_with('/')) path.pop_back();
    return ManagedLanding{std::move(path), landing->missing_behind_link};
}

// `given` as the user's paths name it, judged also where it lands.
Result<void> refuse_blocked(const fs::path& given, std::string landing, const MountAllowlist& allowlist) {
    // Wraps the landing as a successful PathLanding with only its path set, so the policy judges
    // both the name the user gave and the place it lands.
    Result<util::PathLanding> place = util::PathLanding{std::move(landing)};
    if (policies::mount::is_path_blocked_by_policy(path_text(given), place, allowlist)) {
        return fail(access_denied_text(path_text(given)));
    }
    return {};
}

// Opens the managed folder at its landing from "/" without following a link,
// making the missing folders on the way.
Result<Fd> open_managed_folder(const ManagedLanding& landing, std::string_view create_error) {
    // The walk starts from a fresh O_PATH descriptor of "/". Creating the missing folders is asked
    // for only when none of them lies behind a link.
    Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return fail(std::string(create_error) + os_error_text(errno));
    auto opened = util::open_folder_below(root, landing.path, !landing.missing_behind_link);
    if (!opened) return fail(std::string(create_error) + opened.error());
    return std::move(*opened);
}

// A workspace and the links in it belong to its repository: the skills folder
// is followed through them only where it stays inside that same workspace
// (where the workspace itself lands, the user's own links to it followed).
// `given` names the install folder in the refusal.
Result<void> refuse_leaving_workspace(const fs::path& workspace, const ManagedLanding& landing, const fs::path& given,
                                      std::string_view create_error) {
    // The workspace's own landing, with links followed and a trailing separator dropped, so it can
    // be compared with the managed landing.
    auto place = util::path_landing(workspace.native());
    if (!place) return fail(std::string(create_error) + place.error());
    std::string root = std::move(place->path);
    if (root.size() > 1 && root.ends_with('/')) root.pop_back();
    // The prefix tested includes the separator. For example, with root "/w", "/w/.vaxotrel/skills"
    // is inside but "/wx/.vaxotrel/skills" is not. A root of "/" contains everything.
    const bool inside = root == "/" || landing.path == root || landing.path.starts_with(root + "/");
    if (!inside) return fail(access_denied_text(path_text(given)));
    return {};
}

// Avoids a double separator at the top: landing "/" with slug "a" gives "/a", and "/s" gives
// "/s/a".
std::string child_landing(const ManagedLanding& landing, const std::string& slug) {
    return (landing.path == "/" ? "" : landing.path) + "/" + slug;
}

// Does not follow a link, so a link in the slug's place counts as existing even when it points
// nowhere.
bool install_folder_exists(const InstallDestination& d) {
    struct stat info {};
    return ::fstatat(d.managed.get(), d.slug.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// A link in place of the install folder itself is refused, never removed or followed.
Result<void> refuse_linked_install_folder(const InstallDestination& d) {
    struct stat info {};
    if (::fstatat(d.managed.get(), d.slug.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        return fail(d.refusal);
    }
    return {};
}

// Removes an earlier install without following any link in it.
Result<void> clear_install_folder(const InstallDestination& d, std::string_view error) {
    VT_TRY_VOID(refuse_linked_install_folder(d));
    auto cleared = util::remove_tree_no_follow(d.managed, d.slug);
    if (!cleared) return fail(std::string(error) + cleared.error());
    return {};
}

Result<void> make_install_folder(const InstallDestination& d) {
    // EEXIST is accepted only when the existing entry is a real folder; a link or a file there
    // gets the destination's refusal text.
    if (::mkdirat(d.managed.get(), d.slug.c_str(), kInstalledFolderMode) == 0) return {};
    if (errno != EEXIST) return fail("Failed to create destination directory: " + os_error_text(errno));
    struct stat info {};
    if (::fstatat(d.managed.get(), d.slug.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) {
        return fail(d.refusal);
    }
    return {};
}

// A hidden folder beside the installs in which a new install is built; it
// takes the install folder's place only once complete, so a failure on the way
// leaves an earlier install as it was. The new folder is one level down in it,
// where a listing of "*/SKILL.md" does not see a half-made skill.
class StagingFolder {
public:
    // The random suffix keeps the names of concurrent installs apart, and the leading dot hides
    // the staging folder.
    explicit StagingFolder(const InstallDestination& d) : d_(d), name_(".install-" + util::new_uuid_v4()) {}
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    // Removes whatever is still inside: the unfinished "new" folder, or the earlier install moved
    // to "old". remove() clears made_, so this does not run twice.
    ~StagingFolder() {
        if (made_) (void)util::remove_tree_no_follow(d_.managed, name_);
    }

    Result<void> make() {
        // Private mode while it is built; made_ is set at once so any later failure still has the
        // folder removed.
        if (::mkdirat(d_.managed.get(), name_.c_str(), 0700) != 0) return fail(kCreateError + os_error_text(errno));
        made_ = true;
        auto folder = util::open_folder_below(d_.managed, name_, false);
        if (!folder) return fail(kCreateError + folder.error());
        folder_ = std::move(*folder);
        // "new" gets the install mode because it is renamed to become the install folder itself.
        if (::mkdirat(folder_.get(), kNew, kInstalledFolderMode) != 0) return fail(kCreateError + os_error_text(errno));
        auto inner = util::open_folder_below(folder_, kNew, false);
        if (!inner) return fail(kCreateError + inner.error());
        inner_ = std::move(*inner);
        return {};
    }

    // Where the copy goes.
    const Fd& inner() const { return inner_; }

    // Puts the new folder in the install folder's place; with `replace`, the
    // earlier install moves here first, and back when the new one cannot follow.
    Result<void> put_in_place(bool replace, std::string_view clear_error) {
        bool moved = false;
        if (replace) {
            VT_TRY_VOID(refuse_linked_install_folder(d_));
            // The earlier install is moved into the staging folder as "old". ENOENT means nothing
            // is there, so this goes on as a fresh install.
            if (::renameat(d_.managed.get(), d_.slug.c_str(), folder_.get(), kOld) == 0) moved = true;
            else if (errno != ENOENT) return fail(std::string(clear_error) + os_error_text(errno));
        }
        // RENAME_NOREPLACE fails rather than overwrite an entry that took the slug in the
        // meantime; the earlier install is then moved back, and the result of that rename is
        // ignored.
        if (::renameat2(folder_.get(), kNew, d_.managed.get(), d_.slug.c_str(), RENAME_NOREPLACE) != 0) {
            int error = errno;
            if (moved) (void)::renameat(folder_.get(), kOld, d_.managed.get(), d_.slug.c_str());
            return fail(kCreateError + os_error_text(error));
        }
        return {};
    }

    // Removes the staging folder with the earlier install in it.
    Result<void> remove(std::string_view clear_error) {
        // Cleared before the removal, so the destructor does not try again even when this fails.
        made_ = false;
        auto removed = util::remove_tree_no_follow(d_.managed, name_);
        if (!removed) return fail(std::string(clear_error) + removed.error());
        return {};
    }

private:
    static constexpr const char* kNew = "new";
    static constexpr const char* kOld = "old";
    inline static const std::string kCreateError = "Failed to create destination directory: ";

    // A reference: the destination must outlive the staging folder, as it does in
    // install_skill_from_github, where it is declared first.
    const InstallDestination& d_;
    std::string name_;
    bool made_ = false;
    Fd folder_;
    Fd inner_;
};

}  // namespace

// Three cases: an explicit skill_path (kept inside the clone by is_contained_relative_path); a
// SKILL.md at the clone's root (tested without following a link); otherwise a search of the whole
// tree that must find exactly one.
Result<LocatedSkill> locate_skill_in_repository(const fs::path& clone, const std::optional<std::string>& skill_path) {
    fs::path folder;
    std::error_code ec;
    if (has_text(skill_path)) {
        if (!is_contained_relative_path(*skill_path)) {
            return fail("skill_path '" + *skill_path + "' must be a relative path inside the repository");
        }
        fs::path candidate = clone / *skill_path / "SKILL.md";
        if (!fs::exists(candidate, ec)) return fail("skill_path '" + *skill_path + "' not found");
        if (fs::is_regular_file(candidate, ec)) folder = candidate.has_parent_path() ? candidate.parent_path() : clone;
        else folder = candidate;
    } else if (exists_no_follow(clone / "SKILL.md")) {
        folder = clone;
    } else {
        std::vector<fs::path> found;
        // Folders the walk may not read are skipped, and the first other error ends the walk. With
        // the default options, links to folders are not entered.
        fs::recursive_directory_iterator it(clone, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().filename() != "SKILL.md") continue;
            fs::path parent = it->path().parent_path();
            fs::path relative = parent.lexically_relative(clone);
            bool in_git = false;
            // Any ".git" component excludes the match; for example ".git/x/SKILL.md" is not
            // counted.
            for (const auto& c : relative) in_git = in_git || c == ".git";
            if (!in_git) found.push_back(parent);
        }
        if (found.empty()) {
            return fail("No SKILL.md found. Use skill_path=<folder-containing-SKILL.md> if this repo contains multiple skills.");
        }
        // Lists each match relative to the clone, as in "a, b/c", so the caller can choose one.
        if (found.size() > 1) {
            std::string listed;
            for (std::size_t i = 0; i < found.size(); ++i) {
                listed += (i ? ", " : "") + path_text(found[i].lexically_relative(clone));
            }
            return fail("Multiple SKILL.md files found. Retry with skill_path set to one of: " + listed);
        }
        folder = found.front();
    }
    // A folder path that ends in a separator has an empty filename, so the parent's name is used;
    // an empty or non-UTF-8 result falls back to "skill".
    std::string name = folder.filename().native();
    if (name.empty() && folder.has_parent_path()) name = folder.parent_path().filename().native();
    if (name.empty() || !utf8::is_valid(name)) name = "skill";
    return LocatedSkill{folder, name};
}

namespace {

// A skill at the repository's root is named for the repository, not for the
// temporary folder it was cloned into.
std::string skill_name(const LocatedSkill& located, const fs::path& clone, const GithubRepo& repo) {
    const fs::path relative = located.folder.lexically_normal().lexically_relative(clone.lexically_normal());
    // An empty or "." relative path means the skill folder is the clone itself.
    if (!relative.empty() && relative != ".") return located.name;
    return utf8::is_valid(repo.repo) ? repo.repo : "skill";
}

}  // namespace

// Every check and the opening of the managed folder happen before the clone. The old skill is
// replaced only through the staging folder, so it stays intact until the new copy is complete.
boost::asio::awaitable<Result<InstallSkillResult>> install_skill_from_github(InstallSkillInput input, MountAllowlist allowlist) {
    auto repo = parse_github_repo(input.repo);
    if (!repo) co_return fail(invalid_repo_text());
    auto base = skill_base(input.workspace_path);
    if (!base) co_return fail("Cannot determine home directory");

    // The slug comes from `name` when it has text, otherwise from the repository's name.
    std::string slug = sanitize_slug(has_text(input.name) ? *input.name : repo->repo);
    if (!slug_names_folder(slug)) co_return fail("The skill name '" + slug + "' does not give a usable folder name");
    const fs::path skills_root = *base / ".vaxotrel" / "skills";
    const fs::path skill_folder = skills_root / slug;
    const std::string create_error = "Failed to create skills dir: ";
    VT_CO_TRY(auto landing, managed_landing(skills_root, create_error));
    // The workspace check applies only when installing into a workspace; the home folder is
    // bounded by the policy check alone.
    if (has_text(input.workspace_path)) VT_CO_TRY_VOID(refuse_leaving_workspace(*base, landing, skill_folder, create_error));
    // The policy judges the install folder at its landing: the managed landing plus the slug.
    VT_CO_TRY_VOID(refuse_blocked(skill_folder, child_landing(landing, slug), allowlist));
    VT_CO_TRY(auto managed, open_managed_folder(landing, create_error));
    InstallDestination destination{std::move(managed), slug,
                                   "Refusing to install skill through a symbolic link: " + path_text(skill_folder)};
    // Decided before cloning, so a missing overwrite flag or a linked install folder ends the
    // command without any download.
    const bool replace = install_folder_exists(destination);
    if (replace) {
        if (!input.overwrite.value_or(false)) {
            co_return InstallSkillResult{false, "A skill already exists at that path. Set overwrite=true to replace it.", std::nullopt};
        }
        VT_CO_TRY_VOID(refuse_linked_install_folder(destination));
    }

    CloneFolder clone;
    VT_CO_TRY_VOID(make_clone_folder(clone, "skill-install"));
    auto cloned = co_await clone_repo_to_path(*repo, input.token, clone.path);
    if (!cloned) co_return fail("Failed to clone repository: " + cloned.error());
    auto located = locate_skill_in_repository(clone.path, input.skill_path);
    if (!located) co_return fail("Could not locate skill: " + located.error());
    // The earlier skill stays in place until the new one is complete.
    StagingFolder staging(destination);
    VT_CO_TRY_VOID(staging.make());
    auto copied = copy_path_for_install(located->folder, staging.inner(), skill_folder, clone.path);
    if (!copied) co_return fail("Failed to install skill: " + copied.error());
    const std::string clear_error = "Failed to clear existing skill directory: ";
    // The earlier install is moved aside into the staging folder here, and removed with it on the
    // next line.
    VT_CO_TRY_VOID(staging.put_in_place(replace, clear_error));
    VT_CO_TRY_VOID(staging.remove(clear_error));
    std::string installed = path_text(skill_folder);
    co_return InstallSkillResult{true, "Installed skill '" + skill_name(*located, clone.path, *repo) + "' to " + installed, installed};
}

// MCP servers always go under the home folder; a workspace plays no part.
boost::asio::awaitable<Result<InstallMcpServerResult>> install_mcp_server_from_github(InstallMcpServerInput input,
                                                                                      MountAllowlist allowlist) {
    auto repo = parse_github_repo(input.repo);
    if (!repo) co_return fail(invalid_repo_text());
    auto home = util::user_home_dir();
    if (!home) co_return fail("Cannot determine home directory");
    // The managed folder is made and opened before anything is cloned.
    const fs::path servers_root = *home / ".vaxotrel" / "mcp_servers";
    const std::string create_error = "Failed to create mcp dir: ";
    VT_CO_TRY(auto landing, managed_landing(servers_root, create_error));
    // The managed root is judged by the policy before cloning; the install folder is judged again
    // once its slug is known.
    VT_CO_TRY_VOID(refuse_blocked(servers_root, landing.path, allowlist));
    VT_CO_TRY(auto managed, open_managed_folder(landing, create_error));

    CloneFolder clone;
    VT_CO_TRY_VOID(make_clone_folder(clone, "mcp-install"));
    auto cloned = co_await clone_repo_to_path(*repo, input.token, clone.path);
    if (!cloned) co_return fail("Failed to clone repository: " + cloned.error());

    bool explicit_command = has_text(input.command);
    std::optional<LocatedMcpServer> located;
    // Located when no command is given, or when a server_path is present (even a blank one), since
    // its folder then sets the runtime cwd.
    if (!explicit_command || input.server_path) {
        auto found = locate_mcp_server_in_repository(clone.path, input.server_path, input.name);
        if (!found) co_return fail("Could not locate MCP server: " + found.error());
        located = std::move(*found);
    }

    // Name order: the given name, then the located server's display name, then the repository's
    // name.
    std::string slug = sanitize_slug(has_text(input.name) ? *input.name : located ? located->display_name : repo->repo);
    if (!slug_names_folder(slug)) co_return fail("The server name '" + slug + "' does not give a usable folder name");
    const fs::path install_folder = servers_root / slug;
    VT_CO_TRY_VOID(refuse_blocked(install_folder, child_landing(landing, slug), allowlist));
    InstallDestination destination{std::move(managed), slug,
                                   "Refusing to install MCP server through a symbolic link: " + path_text(install_folder)};
    if (install_folder_exists(destination)) {
        if (!input.overwrite.value_or(false)) {
            co_return InstallMcpServerResult{false, "An MCP server is already installed at that path. Set overwrite=true to replace it.",
                                             std::nullopt, std::nullopt};
        }
        // The earlier install is removed before the new one is made, not staged as skills are.
        VT_CO_TRY_VOID(clear_install_folder(destination, "Failed to clear existing MCP install: "));
    }
    VT_CO_TRY_VOID(make_install_folder(destination));
    // Opened below the managed descriptor without following a link, so the copy lands in the
    // folder just made.
    auto opened = util::open_folder_below(destination.managed, slug, false);
    if (!opened) co_return fail("Failed to create destination directory: " + opened.error());
    auto copied = copy_path_for_install(clone.path, *opened, install_folder, clone.path);
    if (!copied) co_return fail("Failed to install MCP server: " + copied.error());

    // The runtime cwd follows where the server sits in the repository; for example, a server found
    // at "<clone>/packages/srv" runs in "<install>/packages/srv".
    fs::path runtime_folder = install_folder;
    if (located) {
        fs::path relative = located->folder.lexically_relative(clone.path);
        if (!relative.empty() && relative != ".") runtime_folder = install_folder / relative;
    }

    ServerLaunch launch;
    if (explicit_command) {
        // explicit_command is true only when the command has non-blank text, so there is at least
        // one word and front() has an element.
        auto words = split_command(*input.command);
        launch.program = words.front();
        launch.arguments.assign(words.begin() + 1, words.end());
    } else {
        // Reached only without an explicit command, and in that case `located` was always set
        // above.
        VT_CO_TRY(launch, co_await provision_mcp_server_install(*located, install_folder, runtime_folder));
    }
    // The extra args go after the command's own words or the provisioned arguments.
    if (input.args) launch.arguments.insert(launch.arguments.end(), input.args->begin(), input.args->end());

    mcp_client::McpServerConfig config;
    // Each install gets a fresh id, so reinstalling under the same slug yields a new config
    // identity.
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

// Both paths go through canonical, so links are resolved and either one missing is an error. For
// example, root "/h/.vaxotrel/mcp_servers" and target "/h/.vaxotrel/mcp_servers/foo/bar" give
// "/h/.vaxotrel/mcp_servers/foo": the folder one step below the root, which is removed as a whole.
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
    // The target ran out before or at the end of the root, or differed in some component, so it is
    // not below the root.
    if (!below || t == target.end()) {
        return fail("Refusing to remove external path outside managed MCP root: " + path_text(target));
    }
    return root / *t;
}

// A blank path or a path that is already gone both count as success with nothing removed. No
// allowlist is consulted: the managed-root check is what bounds the removal.
Result<UninstallMcpServerResult> uninstall_mcp_server(const UninstallMcpServerInput& input, const std::function<void()>& after_check) {
    if (!has_text(input.install_path)) {
        return UninstallMcpServerResult{true, "No managed install path was provided.", std::nullopt};
    }
    fs::path path = trimmed(*input.install_path);
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return UninstallMcpServerResult{true, "Managed install path is already missing: " + path_text(path), std::nullopt};
    }
    VT_TRY(auto home, util::user_home_dir());
    VT_TRY(auto folder, validate_managed_mcp_install_path(path, home / ".vaxotrel" / "mcp_servers"));
    // Runs between the check and the removal.
    if (after_check) after_check();
    // The checked place itself: reached from "/" and emptied without following
    // any link, so one swapped in after the check leads nowhere else.
    auto parent = util::open_landing_folder(folder.native(), false);
    if (!parent) return fail("Failed to remove managed MCP install: " + parent.error());
    // Removed by name relative to the parent's descriptor, without following links inside the
    // tree.
    auto removed_tree = util::remove_tree_no_follow(*parent, folder.filename().native());
    if (!removed_tree) return fail("Failed to remove managed MCP install: " + removed_tree.error());
    std::string removed = path_text(folder);
    return UninstallMcpServerResult{true, "Removed managed MCP install at " + removed, removed};
}

void register_installer_commands(CommandRegistry& registry) {
    // Each install command reads the allowlist when it is invoked and passes a copy of it on, so a
    // policy change made during a long clone does not affect the checks already made.
    registry.add_async("tool_install_skill_from_github", [](CommandContext ctx) -> boost::asio::awaitable<Result<Json>> {
        VT_CO_TRY(auto input, ctx.args.strict_record<InstallSkillInput>("input", InstallSkillInput::from_json, kRecordItself));
        auto allowlist = ctx.app.state<policies::mount::MountPolicyState>().current_allowlist();
        VT_CO_TRY(auto result, co_await install_skill_from_github(std::move(input), std::move(allowlist)));
        co_return result.to_json();
    });
    registry.add_async("tool_install_mcp_server_from_github", [](CommandContext ctx) -> boost::asio::awaitable<Result<Json>> {
        VT_CO_TRY(auto input, ctx.args.strict_record<InstallMcpServerInput>("input", InstallMcpServerInput::from_json, kRecordItself));
        auto allowlist = ctx.app.state<policies::mount::MountPolicyState>().current_allowlist();
        VT_CO_TRY(auto result, co_await install_mcp_server_from_github(std::move(input), std::move(allowlist)));
        co_return result.to_json();
    });
    registry.add_async("tool_uninstall_mcp_server", [](CommandContext ctx) -> boost::asio::awaitable<Result<Json>> {
        VT_CO_TRY(auto input, ctx.args.strict_record<UninstallMcpServerInput>("input", UninstallMcpServerInput::from_json, kRecordItself));
        VT_CO_TRY(auto result, uninstall_mcp_server(input));
        co_return result.to_json();
    });
}

}  // namespace vt::commands::tools
