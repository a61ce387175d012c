#pragma once
// Helpers every backend test uses: a fresh home for the run, and calling a
// command through the real registry and waiting for its one answer.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app.h"
#include "core/command_registry.h"
#include "support/eventually.h"
#include "util/json.h"

namespace vt::test {

// Points HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and TMPDIR at a new temporary
// folder for the object's lifetime, restoring the old values afterwards.
class TempHome {
public:
    // Ending it ends every process still running with its home as HOME.
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    const std::filesystem::path& path() const { return root_; }

private:
    std::filesystem::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// Sets (or, with nullopt, unsets) one environment variable for a scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> old_;
};

struct Answer {
    bool ok = false;
    Json value;
};

// Calls `name` with `args` through `registry` and waits for the answer. The
// app's runtime must be started.
Answer call(App& app, const CommandRegistry& registry, const std::string& name, Json args = Json::object(),
            std::chrono::seconds timeout = std::chrono::seconds(120));

// Calls `name` as the page connection `page` would; the future holds the answer.
std::future<Answer> call_from_page(App& app, const CommandRegistry& registry, std::uint64_t page, const std::string& name, Json args);

// A running backend process in headless mode, stopped on destruction. Its log
// (standard error) goes to `log_file` when one is given.
class HeadlessProcess {
public:
    // With `open_files` (soft, hard), the process starts with that open-file limit.
    explicit HeadlessProcess(std::map<std::string, std::string> env = {}, std::vector<std::string> extra_args = {},
                             std::filesystem::path log_file = {},
                             std::optional<std::pair<std::uint64_t, std::uint64_t>> open_files = std::nullopt);
    ~HeadlessProcess();
    // Ends the process with SIGTERM, as its user's system would, and waits for it: its
    // status as waitpid gives it. Past `limit` it is killed, and the status says so.
    int stop(std::chrono::seconds limit = std::chrono::seconds(60));
    int port() const { return port_; }
    int pid() const { return pid_; }
    const std::string& token() const { return token_; }
    const std::string& url() const { return url_; }

private:
    int pid_ = -1;
    int port_ = 0;
    std::string token_;
    std::string url_;
};

// Leaves process `pid` without a free descriptor for the object's lifetime: its
// open-file limit is lowered to 3, below every descriptor it could still get, so
// its next accept or open fails as when descriptors run out; the destructor
// restores the limit, as when descriptors are given back.
class NoFreeDescriptors {
public:
    explicit NoFreeDescriptors(int pid);
    ~NoFreeDescriptors();
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

private:
    int pid_;
    std::uint64_t saved_soft_ = 0;
};

// The bot tool server's port, from the line announcing it in a backend's log
// file; waits up to 30 s for that line, then fails.
int tool_server_port(const std::filesystem::path& log_file);

// How many times `text` occurs in the file at `path` (0 when it cannot be read).
std::size_t count_in_file(const std::filesystem::path& path, std::string_view text);

// How many connections the listener whose log lines start with `tag` refused,
// by the log file at `path`: one for each line naming a refusal, N for each
// line that sums up N more.
std::size_t refusals_in_file(const std::filesystem::path& path, std::string_view tag);

// When the app logged each line of the log file at `path` that contains `text`:
// the time of day of the line's leading timestamp (past midnight, above 24 h).
std::vector<std::chrono::microseconds> logged_times(const std::filesystem::path& path, std::string_view text);

// Path of the built executable (from VT_BINARY, else the build folder).
std::string binary_path();

struct Exited {
    int status = 0;  // as waitpid gives it
    std::string stderr_text;
};

// Runs `binary` (the built executable by default) with `args` and `env` added to the
// environment (an empty value unsets the variable) until it ends by itself.
Exited run_until_exit(std::vector<std::string> args, std::map<std::string, std::string> env = {}, std::string binary = binary_path());

}  // namespace vt::test
