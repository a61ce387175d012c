#pragma once
// Copying a cloned tree into an install folder without its git data, within
// the limits of one install.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "util/fd.h"
#include "util/result.h"

namespace vt::commands::tools {

// Runs before each entry is copied, with its path relative to the source
// (tests swap a link into the destination there).
using BeforeCopy = std::function<void(const std::filesystem::path& relative)>;

// The most one install writes: files, folders and links together, and bytes
// of file content. A repository's links can reach its folders again and again;
// these bound what any repository can make an install write.
inline constexpr std::uint64_t kInstallMaxEntries = 20000;
inline constexpr std::uint64_t kInstallMaxBytes = 512ull * 1024 * 1024;

struct InstallLimits {
    std::uint64_t max_entries = kInstallMaxEntries;
    std::uint64_t max_bytes = kInstallMaxBytes;
};

// Copies `source` (a file, or a folder's contents) into `destination` (made
// owner-only with its missing parents), leaving out everything named ".git".
// Symbolic links are followed only when their target lies inside `boundary`
// (the clone); others, and dangling ones, are left out. A link to a file arrives as the file's content. A folder arrives
// as its content the first time it is reached (each real folder of `source`
// is reached first where it is); reached again through a link, it becomes a
// relative link to that first place, and a link to a folder that holds it is
// left out. So no link of the copy leads out of it, and links, however many
// or chained, copy a folder once. A copy that would write more than `limits`
// stops with an error that names the limit. Files and folders keep their
// permission bits (scripts stay executable) except write permission for the
// group and others and the set-id and sticky bits: nothing installed is
// writable by another account.
Result<void> copy_path_for_install(const std::filesystem::path& source, const std::filesystem::path& destination,
                                   const std::filesystem::path& boundary, const BeforeCopy& before_copy = {},
                                   const InstallLimits& limits = {});
// The same into the opened folder `destination`: every folder and file of the
// copy is reached from it without following a link, so a link placed inside
// while the copy runs is refused. `shown` names `destination` in messages.
Result<void> copy_path_for_install(const std::filesystem::path& source, const Fd& destination, const std::filesystem::path& shown,
                                   const std::filesystem::path& boundary, const BeforeCopy& before_copy = {},
                                   const InstallLimits& limits = {});

}  // namespace vt::commands::tools
