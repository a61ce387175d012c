/*
 * Finds where a walk's starting path lands, refuses a landing outside the workspace, and opens the
 * landed folder without following a link at its end, so that what was checked is what is opened.
 */
#include "commands/tools/search/folder_stack.h"

#include <fcntl.h>

#include "util/path_landing.h"

namespace vt::commands::tools {

std::string_view last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<StartPlace> land_start(const std::string& path, const std::optional<std::string>& workspace, const AfterCheck& after_check,
                                     bool& outside) {
    auto landing = util::path_landing(path);
    if (!landing) return std::nullopt;
    // outside is only ever set to true here, so the caller must start it as false.
    if (workspace && lands_outside_workspace(landing->path, *workspace)) {
        outside = true;
        return std::nullopt;
    }
    if (after_check) after_check();
    StartPlace start{std::move(landing->path)};
    // A trailing "/" marks the path as naming a folder; for example, "/a/b/" becomes place "/a/b"
    // with names_folder true, while "/" stays "/".
    start.names_folder = start.place.size() > 1 && start.place.back() == '/';
    if (start.names_folder) start.place.pop_back();
    return start;
}

Fd open_landed_folder(const std::string& place) {
    if (place == "/") return Fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto folder = util::open_landing_folder(place, false);
    if (!folder) return Fd();
    // The parent is opened by its landing and the last name through openat with O_NOFOLLOW, so a
    // link swapped in after the check fails to open; an empty Fd means failure.
    return Fd(::openat(folder->get(), std::string(last_component(place)).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace vt::commands::tools
