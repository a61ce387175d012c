/*
 * Writes the new contents under a unique temporary name beside the target, syncs them and renames
 * them over the old path; if any step fails, the temporary is removed and the system's reason
 * comes back.
 */
#include "util/atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vt::util {

namespace {

// A failing call that left errno at zero still yields EIO, so a failure never comes back as an
// empty error code.
std::error_code last_error() { return std::error_code(errno ? errno : EIO, std::generic_category()); }

// Every byte, whatever the writes manage at a time; interrupted writes are retried.
std::error_code write_everything(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        // A write of zero bytes with data still left would loop forever, so it counts as an I/O
        // error.
        if (n == 0) return std::error_code(EIO, std::generic_category());
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

std::error_code replace_file(const std::filesystem::path& path, std::string_view contents, mode_t mode) {
    std::string temporary = path.string() + ".tmp-XXXXXX";
    // mkostemp replaces the six X's in place with a unique suffix, and O_CLOEXEC keeps the
    // descriptor from child processes.
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return last_error();
    std::error_code error;
    if (::fchmod(fd, mode) != 0) error = last_error();
    if (!error) error = write_everything(fd, contents);
    if (!error && ::fsync(fd) != 0) error = last_error();
    if (::close(fd) != 0 && !error) error = last_error();
    // The rename comes only after fsync and close succeed, so the path never names a file whose
    // data is not yet on disk.
    if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error = last_error();
    if (error) ::unlink(temporary.c_str());
    return error;
}

}  // namespace vt::util
