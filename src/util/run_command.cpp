/*
 * Runs external programs as coroutines through run(). run_command yields trimmed output or an
 * error naming the command and folder, command_exists probes with --version, and
 * ensure_command_available turns a failed probe into a message.
 */
#include "util/run_command.h"

#include <utility>

#include "util/child_process.h"
#include "util/text_trim.h"
#include "util/utf8.h"

namespace vt::util {

boost::asio::awaitable<Result<std::string>> run_command(std::string program, std::vector<std::string> arguments,
                                                        std::filesystem::path working_folder) {
    RunOptions options;
    options.executable = program;
    options.arguments = arguments;
    options.working_directory = working_folder;
    options.stdin_data = std::string();
    auto output = co_await run(std::move(options));
    if (!output) co_return fail("failed to start '" + program + "': " + output.error());
    std::string out(text::trim(utf8::lossy(output->stdout_data)));
    std::string err(text::trim(utf8::lossy(output->stderr_data)));
    std::string combined = out;
    // Stderr follows stdout on its own line only when both are non-empty: out "ok" and err "warn"
    // give "ok\nwarn".
    if (!err.empty()) combined += (combined.empty() ? "" : "\n") + err;
    if (output->status.success()) co_return combined;
    std::string joined;
    // Arguments are joined with single spaces and no quoting, only for the failure message.
    for (std::size_t i = 0; i < arguments.size(); ++i) joined += (i ? " " : "") + arguments[i];
    co_return fail(program + " " + joined + " failed in " + utf8::lossy(working_folder.native()) +
                   (combined.empty() ? "" : ": " + combined));
}

boost::asio::awaitable<bool> command_exists(std::string program) {
    RunOptions options;
    options.executable = std::move(program);
    options.arguments = {"--version"};
    auto output = co_await run(std::move(options));
    // A program that starts but exits nonzero on --version also counts as missing.
    co_return output && output->status.success();
}

boost::asio::awaitable<Result<void>> ensure_command_available(std::string program) {
    bool available = co_await command_exists(program);
    if (!available) co_return fail("Required command '" + program + "' is not installed or not on PATH");
    co_return Result<void>{};
}

}  // namespace vt::util
