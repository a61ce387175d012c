#include "util/temp_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "util/fd.h"
#include "util/app_folders.h"
#include "util/os_error.h"
#include "util/path_landing.h"
#include "util/uuid.h"

namespace vt::util {

Result<std::filesystem::path> tempfile_path(std::string_view prefix) {
    VT_TRY(auto own, users_own_folder());
    auto landing = path_landing(own.native());
    if (!landing) return fail(landing.error());
    std::string root = std::move(landing->path);
    if (root.size() > 1 && root.ends_with('/')) root.pop_back();
    // The app's own folder is made owner-only here, then reached from "/" without
    // following a link; a missing folder behind a link is not made.
    if (!landing->missing_behind_link) (void)make_owner_only_folder(own, Existing::Kept);
    Fd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (top.get() < 0) return fail(os_error_text(errno));
    VT_TRY(auto folder, open_folder_below(top, root, !landing->missing_behind_link));
    const std::string name = std::string(prefix) + "-" + new_uuid_v4();
    // A folder already there under the name fails here rather than being used.
    if (::mkdirat(folder.get(), name.c_str(), 0700) != 0) return fail(os_error_text(errno));
    Fd made(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (made.get() < 0) return fail(os_error_text(errno));
    // The umask may only take bits away; the mode is set exactly all the same.
    if (::fchmod(made.get(), 0700) != 0) return fail(os_error_text(errno));
    return std::filesystem::path(root) / name;
}

void remove_tree_quietly(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

}  // namespace vt::util
