/*
 * Input readers both installers share: has_text treats blank text as absent, optional_path reads
 * an optional string member and refuses it when util::check_path_text does, with the key in
 * backticks before the error, and invalid_repo_text builds the refusal around kGithubHost.
 */
#include "commands/tools/installs/install_fields.h"

#include "commands/tools/installs/github_install.h"
#include "util/json_fields.h"
#include "util/path_text.h"
#include "util/text_trim.h"

namespace vt::commands::tools {

bool has_text(const std::optional<std::string>& s) { return s && !text::trim(*s).empty(); }

Result<std::optional<std::string>> optional_path(const Json& value, std::string_view key) {
    VT_TRY(auto text, json_fields::optional_string(value, key));
    if (text) {
        if (auto checked = util::check_path_text(*text); !checked) return fail("`" + std::string(key) + "`: " + checked.error());
    }
    return text;
}

std::string invalid_repo_text() { return "Invalid repo value. Use owner/repo or https://" + std::string(kGithubHost) + "/owner/repo"; }

}  // namespace vt::commands::tools
