#pragma once
// The skill installer: a skill folder from a GitHub repository into
// ".vaxotrel/skills" of the workspace or the home folder.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "policies/mount/mount_policy.h"
#include "util/json.h"
#include "util/result.h"

namespace vt::commands::tools {

struct InstallSkillInput {
    std::string repo;
    std::optional<std::string> name;
    std::optional<std::string> skill_path;
    std::optional<std::string> workspace_path;
    std::optional<std::string> token;
    std::optional<bool> overwrite;

    static Result<InstallSkillInput> from_json(const Json& value);
};

struct InstallSkillResult {
    bool success = false;
    std::string output;
    std::optional<std::string> installed_path;

    Json to_json() const;
};

// Installs where the managed folder really lands (the user's links on the way
// followed), refusing a landing blocked by `allowlist` and an install folder
// that is itself a symbolic link.
boost::asio::awaitable<Result<InstallSkillResult>> install_skill_from_github(InstallSkillInput input,
                                                                             policies::mount::MountAllowlist allowlist);

struct LocatedSkill {
    std::filesystem::path folder;
    std::string name;
};
Result<LocatedSkill> locate_skill_in_repository(const std::filesystem::path& clone_folder, const std::optional<std::string>& skill_path);

}  // namespace vt::commands::tools
