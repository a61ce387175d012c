/*
 * Installs a skill folder from a GitHub repository into the skills folder of a workspace or the
 * home folder. install_skill_from_github first validates the repository and the slug derived from
 * the name. It then checks where the skills folder lands, refusing blocked or out-of-workspace
 * landings. Only after that does it clone the repository into a temporary folder and find the
 * skill with locate_skill_in_repository. The skill is copied into a staging folder, which is then
 * put in place of any earlier install. An existing install is replaced only when overwrite is
 * true, and InstallSkillInput and InstallSkillResult carry the tool's JSON request and answer.
 */
#include "commands/tools/installs/skill_install.h"

#include <system_error>
#include <utility>
#include <vector>

#include "commands/tools/installs/github_install.h"
#include "commands/tools/installs/install_copy.h"
#include "commands/tools/installs/install_fields.h"
#include "commands/tools/installs/install_staging.h"
#include "commands/tools/installs/slug.h"
#include "util/app_folders.h"
#include "util/home_folder.h"
#include "util/json_fields.h"
#include "util/path_text.h"
#include "util/utf8.h"

namespace vt::commands::tools {

namespace fs = std::filesystem;
using namespace json_fields;
using util::is_contained_relative_path;
using util::path_text;

namespace {

// symlink_status does not follow a link, so a SKILL.md that is a link, even a dangling one, still
// counts as present; an error in the lookup reads as absent.
bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// The folder whose ".vaxotrel/skills" receives skills: the workspace, else the home folder.
Result<fs::path> skill_base(const std::optional<std::string>& workspace_path) {
    // A workspace path with text wins; otherwise the home folder is used, and looking it up may
    // fail.
    if (has_text(workspace_path)) return fs::path(*workspace_path);
    return util::user_home_dir();
}

// A skill at the repository's root is named for the repository, not for the
// temporary folder it was cloned into.
std::string skill_name(const LocatedSkill& located, const fs::path& clone, const GithubRepo& repo) {
    // With clone "/tmp/x" and skill folder "/tmp/x/skills/pdf", relative is "skills/pdf" and the
    // located name "pdf" is kept; a skill folder equal to the clone gives "." and the repository
    // name is used.
    const fs::path relative = located.folder.lexically_normal().lexically_relative(clone.lexically_normal());
    if (!relative.empty() && relative != ".") return located.name;
    return utf8::is_valid(repo.repo) ? repo.repo : "skill";
}

}  // namespace

// "repo" is required and every other field is optional; the first field that is missing or of the
// wrong type returns its error.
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

// The skill is found in one of three ways, in this order: an explicit skill_path, a SKILL.md at
// the clone's root, or a search for exactly one SKILL.md anywhere outside ".git".
Result<LocatedSkill> locate_skill_in_repository(const fs::path& clone, const std::optional<std::string>& skill_path) {
    fs::path folder;
    std::error_code ec;
    if (has_text(skill_path)) {
        // Rejecting anything but a contained relative path keeps inputs such as "../x" or absolute
        // paths from reaching outside the clone.
        if (!is_contained_relative_path(*skill_path)) {
            return fail("skill_path '" + *skill_path + "' must be a relative path inside the repository");
        }
        fs::path candidate = clone / *skill_path / "SKILL.md";
        if (!fs::exists(candidate, ec)) return fail("skill_path '" + *skill_path + "' not found");
        // When SKILL.md is a regular file, the skill is the folder that holds it.
        if (fs::is_regular_file(candidate, ec)) folder = candidate.has_parent_path() ? candidate.parent_path() : clone;
        else folder = candidate;
    } else if (exists_no_follow(clone / "SKILL.md")) {
        folder = clone;
    } else {
        std::vector<fs::path> found;
        // Folders that deny permission are skipped. Any other error sets ec and ends the loop,
        // keeping only what was found so far.
        fs::recursive_directory_iterator it(clone, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().filename() != "SKILL.md") continue;
            fs::path parent = it->path().parent_path();
            fs::path relative = parent.lexically_relative(clone);
            bool in_git = false;
            // Any ".git" component in the parent's relative path excludes the match; for example,
            // "vendor/.git/SKILL.md" is ignored.
            for (const auto& c : relative) in_git = in_git || c == ".git";
            if (!in_git) found.push_back(parent);
        }
        if (found.empty()) {
            return fail("No SKILL.md found. Use skill_path=<folder-containing-SKILL.md> if this repo contains multiple skills.");
        }
        // More than one match is an error that lists them relative to the clone, for example "a,
        // b/c", so the caller can choose one.
        if (found.size() > 1) {
            std::string listed;
            for (std::size_t i = 0; i < found.size(); ++i) {
                listed += (i ? ", " : "") + path_text(found[i].lexically_relative(clone));
            }
            return fail("Multiple SKILL.md files found. Retry with skill_path set to one of: " + listed);
        }
        folder = found.front();
    }
    std::string name = folder.filename().native();
    // A folder path ending in "/" has an empty filename, so the name falls back to the parent's
    // last component, and then to "skill" if it is still empty or not valid UTF-8.
    if (name.empty() && folder.has_parent_path()) name = folder.parent_path().filename().native();
    if (name.empty() || !utf8::is_valid(name)) name = "skill";
    return LocatedSkill{folder, name};
}

boost::asio::awaitable<Result<InstallSkillResult>> install_skill_from_github(InstallSkillInput input, MountAllowlist allowlist) {
    auto repo = parse_github_repo(input.repo);
    if (!repo) co_return fail(invalid_repo_text());
    auto base = skill_base(input.workspace_path);
    if (!base) co_return fail("Cannot determine home directory");

    // An explicit name wins over the repository name; for example, "My Skill!" becomes "my-skill".
    std::string slug = sanitize_slug(has_text(input.name) ? *input.name : repo->repo);
    // Rejects "", "." and "..", which would make skill_folder the skills root or its parent.
    if (!slug_names_folder(slug)) co_return fail("The skill name '" + slug + "' does not give a usable folder name");
    const fs::path skills_root = util::skills_folder_in(*base);
    const fs::path skill_folder = skills_root / slug;
    const std::string create_error = "Failed to create skills dir: ";
    VT_CO_TRY(auto landing, managed_landing(skills_root, create_error));
    // The workspace check applies only when a workspace was given; installs into the home folder
    // skip it.
    if (has_text(input.workspace_path)) VT_CO_TRY_VOID(refuse_leaving_workspace(*base, landing, skill_folder, create_error));
    VT_CO_TRY_VOID(refuse_blocked(skill_folder, child_landing(landing, slug), allowlist));
    VT_CO_TRY(auto managed, open_managed_folder(landing, create_error));
    InstallDestination destination{std::move(managed), slug,
                                   "Refusing to install skill through a symbolic link: " + path_text(skill_folder)};
    // Whether a skill is already installed is recorded before cloning, so that put_in_place later
    // knows whether it replaces one.
    const bool replace = install_folder_exists(destination);
    if (replace) {
        if (!input.overwrite.value_or(false)) {
            // A clash without overwrite is an ordinary result with success false, not a fail, so
            // the caller receives the message as output.
            co_return InstallSkillResult{false, "A skill already exists at that path. Set overwrite=true to replace it.", std::nullopt};
        }
        VT_CO_TRY_VOID(refuse_linked_install_folder(destination));
    }

    CloneFolder clone;
    VT_CO_TRY_VOID(make_clone_folder(clone, "skill-install"));
    auto cloned = co_await clone_repo_to_path(*repo, input.token, clone.path);
    if (!cloned) co_return fail("Failed to clone repository: " + cloned.error());
    // Passing skill_path as given lets locate_skill_in_repository search when it is absent.
    auto located = locate_skill_in_repository(clone.path, input.skill_path);
    if (!located) co_return fail("Could not locate skill: " + located.error());
    // The earlier skill stays in place until the new one is complete.
    StagingFolder staging(destination);
    VT_CO_TRY_VOID(staging.make());
    auto copied = copy_path_for_install(located->folder, staging.inner(), skill_folder, clone.path);
    if (!copied) co_return fail("Failed to install skill: " + copied.error());
    const std::string clear_error = "Failed to clear existing skill directory: ";
    // Removing the staging folder runs only after put_in_place succeeds.
    VT_CO_TRY_VOID(staging.put_in_place(replace, clear_error));
    VT_CO_TRY_VOID(staging.remove(clear_error));
    std::string installed = path_text(skill_folder);
    // The name comes from skill_name, so a root-level skill is reported under the repository's
    // name and not the clone folder's.
    co_return InstallSkillResult{true, "Installed skill '" + skill_name(*located, clone.path, *repo) + "' to " + installed, installed};
}

}  // namespace vt::commands::tools
