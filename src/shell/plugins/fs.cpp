// File-system plugin: writes a text file, only to a path the user picked in a
// save dialog during this run.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/command_registry.h"
#include "shell/plugins/picked_paths.h"
#include "shell/plugins/plugins.h"

namespace vt::shell {
namespace {

Result<void> write_all(const std::string& path, const std::string& contents) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail("failed to open file at path: " + path + " with error: " + std::strerror(errno));
    std::size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = errno;
            ::close(fd);
            return fail("failed to write file at path: " + path + " with error: " + std::strerror(err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return fail("failed to write file at path: " + path + " with error: " + std::strerror(errno));
    return {};
}

boost::asio::awaitable<Result<Json>> write_text_file(std::shared_ptr<PickedPaths> picked, CommandContext& ctx) {
    auto path = ctx.args.path("path");
    if (!path) co_return std::move(path).take_error();
    auto contents = ctx.args.text("contents");
    if (!contents) co_return std::move(contents).take_error();
    if (!picked->contains(*path)) co_return fail("forbidden path: " + *path + " was not picked in a save dialog");
    auto written = write_all(*path, *contents);
    if (!written) co_return std::move(written).take_error();
    co_return Json(nullptr);
}

}  // namespace

void register_fs_plugin(CommandRegistry& registry, std::shared_ptr<PickedPaths> picked) {
    registry.add_async("plugin:fs|write_text_file",
                       [picked](CommandContext& ctx) { return write_text_file(picked, ctx); });
}

}  // namespace vt::shell
