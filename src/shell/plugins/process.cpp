// Process plugin: exit ends the program with a status; restart re-executes it
// with the arguments it was started with.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/command_registry.h"
#include "shell/plugins/plugins.h"
#include "util/app_exit.h"
#include "util/log.h"
#include "util/os_error.h"

namespace vt::shell {
namespace {

// The program's own arguments, as the kernel keeps them.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

boost::asio::awaitable<Result<Json>> restart(CommandContext) {
    auto args = own_arguments();
    if (args.empty()) co_return fail("Failed to restart: the program's arguments are unknown");
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) co_return fail("Failed to restart: " + ec.message());
    // After an update replaced the file, the kernel names the old one "(deleted)".
    std::string path = exe.string();
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.ends_with(deleted)) exe = path.substr(0, path.size() - deleted.size());
    log::get("vaxo_trel_lib::shell")->info("[shell] restarting");
    before_exit();
    // The new program must not inherit listening sockets or open files.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = std::atoi(entry.path().filename().c_str());
        if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    ::execv(exe.c_str(), argv.data());
    co_return fail(std::string("Failed to restart: ") + os_error_text(errno));
}

// Ends the program with the given status, as its own end does: the output is
// flushed and nothing is torn down (tasks may still be running).
boost::asio::awaitable<Result<Json>> exit_program(CommandContext ctx) {
    auto code = ctx.args.raw().contains("code") ? ctx.args.any("code") : Result<Json>(Json(0));
    if (!code) co_return std::move(code).take_error();
    if (!code->is_number_integer()) co_return ctx.args.invalid("code", "expected an integer exit status");
    log::get("vaxo_trel_lib::shell")->info("[shell] exiting at the page's request");
    before_exit();
    exit_now(static_cast<int>(code->get<std::int64_t>()));
}

}  // namespace

void register_process_plugin(CommandRegistry& registry) {
    registry.add_async("plugin:process|exit", exit_program);
    registry.add_async("plugin:process|restart", restart);
}

}  // namespace vt::shell
