#pragma once
// Every per-user folder the application owns, named here and nowhere else,
// and the one way each is made with its mode.
//
//   configuration folder   $XDG_CONFIG_HOME/VaxoTrel, else ~/.config/VaxoTrel   0700
//   data folder            $XDG_DATA_HOME/VaxoTrel, else ~/.local/share/VaxoTrel
//   the user's own folder  ~/.vaxotrel (skills, MCP servers, the local model
//                          runtime, private working folders); a workspace has
//                          its own .vaxotrel for its skills

#include <filesystem>
#include <system_error>

#include "util/result.h"

namespace vt::util {

// The configuration and data folders' name: the application identifier (core/app.h).
inline constexpr const char* kAppFolderName = "VaxoTrel";

// $XDG_CONFIG_HOME/VaxoTrel when that is an absolute path, else
// $HOME/.config/VaxoTrel; without a home, "Cannot determine home directory".
Result<std::filesystem::path> config_folder();
// $XDG_DATA_HOME/VaxoTrel when that is an absolute path, else $HOME/.local/share/VaxoTrel.
Result<std::filesystem::path> data_folder();

// The user's own ".vaxotrel" in the home folder (as written, links not followed).
Result<std::filesystem::path> users_own_folder();
// The ".vaxotrel/skills" below `base`: a workspace, or the home folder.
std::filesystem::path skills_folder_in(const std::filesystem::path& base);
// ~/.vaxotrel/mcp_servers, where MCP servers installed from GitHub land.
Result<std::filesystem::path> mcp_servers_folder();
// ~/.vaxotrel/local-ai, the local model service's runtime.
Result<std::filesystem::path> local_ai_folder();

// What making an owner-only folder does to one that is already there.
enum class Existing {
    Narrowed,  // set to 0700 exactly (one made open by an earlier version); a failure to is no error
    // Narrowed, unless it is a link: where a program the app runs for the user
    // could have put one, what the link leads to is left as it is.
    NarrowedUnlessALink,
    Kept,  // left with its mode
};

// Makes `folder` and each missing parent the owner's alone: mode 0700 (less
// the umask) from the moment they exist. A link to a folder counts as the
// folder (and `Narrowed` narrows what it leads to). The error is that of the
// folder that could not be made: a file or a link to nothing in the way gives
// "File exists". Everything in the user's own folder is the app's: when
// `folder` is it or lies in it (as written or where it lands), the user's own
// folder is narrowed too, whatever `existing` says, so one an earlier version
// left open is closed at its next use.
//
// This is the one way the app makes a folder of its own; folders the user
// asks for (a workspace's, a path from the page) are made with the user's umask.
std::error_code make_owner_only_folder(const std::filesystem::path& folder, Existing existing);

}  // namespace vt::util
