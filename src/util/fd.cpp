/*
 * Writes a whole buffer to a descriptor, looping over short writes and retrying after signal
 * interruption; any other error returns the system's text.
 */
#include "util/fd.h"

#include <cerrno>

#include "util/os_error.h"

namespace vt::util {

Result<void> write_all(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace vt::util
