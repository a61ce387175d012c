/*
 * Helpers that let backend tests run in isolation and drive the app from outside. TempHome and
 * ScopedEnv change this process's environment and put it back when they end. call and
 * call_from_page send a command through the registry and hand back its answer. run_until_exit and
 * HeadlessProcess build the child's environment from this process's environment at spawn time, so
 * a TempHome or ScopedEnv made earlier applies to the backend. The log readers at the end parse
 * the file that HeadlessProcess sends the backend's standard error to.
 */
#include "support/test_env.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace vt::test {
namespace {

// The value is copied at once because a later setenv may invalidate the pointer getenv returned.
std::optional<std::string> getenv_opt(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// nullopt unsets the name, while an empty string sets it to an empty value; the 1 overwrites any
// value already there.
void setenv_opt(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}

}  // namespace

// The old values are saved before any setenv, so the destructor can restore them. A throw from
// mkdtemp or create_directories happens before the environment is touched.
TempHome::TempHome() {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the writable buffer of a
    // std::string is passed.
    std::string base = std::filesystem::temp_directory_path() / "vt-test-XXXXXX";
    if (!::mkdtemp(base.data())) throw std::runtime_error("mkdtemp failed");
    root_ = base;
    // USERPROFILE is saved and then unset, so no code can fall back to the real profile folder.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "TMPDIR", "USERPROFILE"}) saved_[name] = getenv_opt(name);
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "config");
    std::filesystem::create_directories(root_ / "data");
    std::filesystem::create_directories(root_ / "tmp");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    ::unsetenv("USERPROFILE");
}

namespace {

// This account's processes other than this one whose environment holds `home` as HOME:
// what a test started there, even those that left its tree.
std::vector<pid_t> processes_with_home(const std::filesystem::path& home) {
    // Only an exact whole entry matches, so a process whose HOME is a subfolder of `home` is not
    // found.
    const std::string wanted = "HOME=" + home.string();
    std::vector<pid_t> found;
    std::error_code ec;
    // If /proc cannot be opened, the error_code leaves the loop empty and nothing is found.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Entries that are not process ids, such as "self", are skipped.
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        // This process is skipped because, under a TempHome, its own environment holds the same
        // HOME.
        if (pid == ::getpid()) continue;
        // The environ file holds NUL-separated entries. Another account's file cannot be opened,
        // so getline reads nothing and that process is passed over.
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        std::string variable;
        while (std::getline(in, variable, '\0')) {
            if (variable == wanted) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

// Ends what a test left running under a temporary home: for an account other than root,
// a container engine run there keeps a pause process (its user namespace) that outlives it.
void end_processes_with_home(const std::filesystem::path& home) {
    // Each round rescans /proc, sends SIGTERM to every process still found and waits 20 ms. The
    // loop ends when none are left or 15 s have passed; a process that ignores SIGTERM remains
    // after that.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (auto left = processes_with_home(home); !left.empty() && std::chrono::steady_clock::now() < end; left = processes_with_home(home)) {
        for (pid_t pid : left) ::kill(pid, SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

// Processes are ended first, while the home folder still exists. Errors go to ec so the destructor
// cannot throw. owner_all is added to the root only.
TempHome::~TempHome() {
    end_processes_with_home(root_ / "home");
    for (auto& [name, value] : saved_) setenv_opt(name, value);
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
}

// old_ is read in the initializer list after name_ is set. This relies on name_ being declared
// before old_ in the class.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)), old_(getenv_opt(name_.c_str())) {
    setenv_opt(name_, value);
}

ScopedEnv::~ScopedEnv() { setenv_opt(name_, old_); }

std::future<Answer> call_from_page(App& app, const CommandRegistry& registry, std::uint64_t page, const std::string& name, Json args) {
    // The promise is held in a shared_ptr so the callback can outlive this call. A second answer
    // would make set_value throw future_error.
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    registry.handle(
        app, name, std::move(args),
        [answer](bool ok, Json value) {
            answer->set_value({ok, std::move(value)});
        },
        {}, page);
    return future;
}

Answer call(App& app, const CommandRegistry& registry, const std::string& name, Json args, std::chrono::seconds timeout) {
    // Shared lives in a shared_ptr because the callback may run after a timeout has already
    // returned, and it still needs live state to write to.
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        std::optional<Answer> answer;
        int answers = 0;
    };
    auto shared = std::make_shared<Shared>();
    registry.handle(app, name, std::move(args), [shared](bool ok, Json value) {
        std::lock_guard lock(shared->m);
        ++shared->answers;
        // If the callback fires more than once, answer holds the latest value.
        shared->answer = Answer{ok, std::move(value)};
        shared->cv.notify_all();
    });
    std::unique_lock lock(shared->m);
    // The predicate also covers a callback that ran inside handle before the wait began: answer is
    // already set, so the wait returns at once.
    if (!shared->cv.wait_for(lock, timeout, [&] { return shared->answer.has_value(); })) {
        throw std::runtime_error("no answer from " + name);
    }
    return *shared->answer;
}

namespace {

// A program and its environment made whole before a fork: the child of a test
// process that has other threads (fake servers, the runtime) may not allocate,
// as another thread may have held the allocator's lock at the fork, so it only
// calls execve.
class ChildCommand {
public:
    // argv_ and envp_ point into the strings this object owns. The object must stay where it was
    // built until exec, and the pointer arrays are built before fork so the child allocates
    // nothing.
    ChildCommand(std::vector<std::string> args, std::vector<std::string> environment)
        : args_(std::move(args)), environment_(std::move(environment)) {
        for (auto& a : args_) argv_.push_back(a.data());
        argv_.push_back(nullptr);
        for (auto& e : environment_) envp_.push_back(e.data());
        envp_.push_back(nullptr);
    }
    // execve does not search PATH, so argv_[0] must be a path. If exec fails, the child ends with
    // 127, and the caller sees that in the status.
    [[noreturn]] void exec() {
        ::execve(argv_[0], argv_.data(), envp_.data());
        ::_exit(127);
    }

private:
    std::vector<std::string> args_;
    std::vector<std::string> environment_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};

// This process's environment with `overrides` put in (where `empty_removes`, an
// empty value takes the name out), and the bot tool server's port 0: a test
// backend never takes the real port from the user's app.
std::vector<std::string> with_test_backend_env(std::map<std::string, std::string> overrides, bool empty_removes = true) {
    // The port defaults to "0" unless the caller gave one. If the caller gives "" and
    // empty_removes is true, the inherited value is dropped and not added back, so the variable
    // ends up unset.
    overrides["VT_MCP_SERVER_PORT"] = overrides.contains("VT_MCP_SERVER_PORT") ? overrides["VT_MCP_SERVER_PORT"] : "0";
    std::vector<std::string> out;
    // environ is read at call time, so it reflects any TempHome or ScopedEnv in force. Inherited
    // entries whose name is overridden are dropped, and the overrides are appended after them.
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string_view::npos && overrides.contains(std::string(entry.substr(0, eq)))) continue;
        out.emplace_back(entry);
    }
    for (auto& [k, v] : overrides) {
        if (v.empty() && empty_removes) continue;
        out.push_back(k + "=" + v);
    }
    return out;
}

}  // namespace

std::string binary_path() {
    if (const char* b = std::getenv("VT_BINARY")) return b;
    return std::string(VT_BINARY_DIR) + "/vaxo-trel";
}

Exited run_until_exit(std::vector<std::string> args, std::map<std::string, std::string> env, std::string binary) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The binary becomes argv[0], which is also the path execve runs.
    args.insert(args.begin(), binary);
    ChildCommand command(std::move(args), with_test_backend_env(env));
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(err[1], 2);
        command.exec();
    }
    ::close(err[1]);
    Exited exited;
    char buf[512];
    ssize_t n;
    while ((n = ::read(err[0], buf, sizeof buf)) > 0) exited.stderr_text.append(buf, static_cast<std::size_t>(n));
    ::close(err[0]);
    ::waitpid(pid, &exited.status, 0);
    return exited;
}

HeadlessProcess::HeadlessProcess(std::map<std::string, std::string> env, std::vector<std::string> extra_args,
                                 std::filesystem::path log_file, std::optional<std::pair<std::uint64_t, std::uint64_t>> open_files) {
    int log_fd = -1;
    if (!log_file.empty()) {
        // O_TRUNC empties a log left by an earlier run. O_CLOEXEC leaves only the dup2 copy open
        // across exec.
        log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log_fd < 0) throw std::runtime_error("cannot create " + log_file.string());
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        if (log_fd >= 0) ::close(log_fd);
        throw std::runtime_error("pipe failed");
    }
    // "--port 0" asks the backend to pick a port; the port it picks is then read from its first
    // line.
    std::vector<std::string> args = {binary_path(), "--headless", "--port", "0"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // Here an empty value is set as it is, not taken out.
    ChildCommand command(std::move(args), with_test_backend_env(std::move(env), /*empty_removes=*/false));
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        // Without a log file, the child's standard error stays that of the test process.
        if (log_fd >= 0) ::dup2(log_fd, 2);
        if (open_files) {
            // The limit is set in the child before exec, so the backend runs with it from its
            // first instruction. A failure ends the child with 126.
            const rlimit limit{static_cast<rlim_t>(open_files->first), static_cast<rlim_t>(open_files->second)};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
        }
        command.exec();
    }
    ::close(out[1]);
    // Closing the parent's write end lets read return 0 if the backend exits before writing a
    // newline.
    if (log_fd >= 0) ::close(log_fd);
    // The first line within a bound: a backend that never says where it listens
    // fails the test instead of holding it.
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (char c = 0; c != '\n';) {
        // The time left is recomputed for each byte, so a backend that writes slowly still meets
        // the same 120 s deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        pollfd ready{out[0], POLLIN, 0};
        if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) {
            ::close(out[0]);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            throw std::runtime_error("the backend did not say where it listens within 120 s; its first output: " + line);
        }
        // On end of file the loop stops with whatever part of the line was read, and the prefix
        // check below then throws.
        if (::read(out[0], &c, 1) != 1) break;
        if (c != '\n') line += c;
    }
    ::close(out[0]);
    const std::string prefix = "VaxoTrel listening on ";
    if (line.rfind(prefix, 0) != 0) throw std::runtime_error("unexpected first line: " + line);
    // For example, a line ending in "host:41234/#token=abc" gives a port of 41234, since stoi
    // stops at '/', and a token of "abc".
    url_ = line.substr(prefix.size());
    auto colon = url_.rfind(':');
    port_ = std::stoi(url_.substr(colon + 1));
    token_ = url_.substr(url_.find("#token=") + 7);
}

HeadlessProcess::~HeadlessProcess() {
    // pid_ is -1 after stop, so a stopped process is not signalled again.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
    }
}

int HeadlessProcess::stop(std::chrono::seconds limit) {
    if (pid_ <= 0) throw std::logic_error("the backend was stopped already");
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    // waitpid is polled every 10 ms. Once `limit` has passed, SIGKILL is sent and a blocking wait
    // collects the status.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Setting pid_ to -1 makes the destructor skip this process and makes a second stop throw
    // logic_error.
    pid_ = -1;
    return status;
}

}  // namespace vt::test

namespace vt::test {

NoFreeDescriptors::NoFreeDescriptors(int pid) : pid_(pid) {
    // Descriptors 0 to 2 stay open for a process's life, so no new one fits under 3,
    // even where the process closes one of its others meanwhile.
    for (int fd = 0; fd < 3; ++fd) {
        // If the process has ended, its /proc folder is gone and this check throws.
        if (!std::filesystem::exists("/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd))) {
            throw std::runtime_error("the process has no descriptor " + std::to_string(fd));
        }
    }
    rlimit lowered{};
    if (::prlimit(pid_, RLIMIT_NOFILE, nullptr, &lowered) != 0) throw std::runtime_error("prlimit failed");
    saved_soft_ = lowered.rlim_cur;
    // Only the soft limit changes. For example, a soft limit of 1024 is saved and lowered to 3,
    // and the hard limit stays as it was.
    lowered.rlim_cur = 3;
    if (::prlimit(pid_, RLIMIT_NOFILE, &lowered, nullptr) != 0) throw std::runtime_error("prlimit failed");
}

NoFreeDescriptors::~NoFreeDescriptors() {
    rlimit current{};
    // If the process has already ended, reading its limit fails and there is nothing to restore.
    if (::prlimit(pid_, RLIMIT_NOFILE, nullptr, &current) != 0) return;
    current.rlim_cur = static_cast<rlim_t>(saved_soft_);
    ::prlimit(pid_, RLIMIT_NOFILE, &current, nullptr);
}

int tool_server_port(const std::filesystem::path& log_file) {
    const std::string listening = "[mcp-server] listening on 127.0.0.1:";
    int port = 0;
    const bool listened = eventually(
        [&] {
            // The log is reread from the start on each try. The first matching line wins, and stoi
            // reads the digits after the colon.
            std::ifstream in(log_file);
            for (std::string line; std::getline(in, line);) {
                if (auto at = line.find(listening); at != std::string::npos) {
                    port = std::stoi(line.substr(at + listening.size()));
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(30));
    if (!listened) throw std::runtime_error("the tool server never listened");
    return port;
}

std::size_t count_in_file(const std::filesystem::path& path, std::string_view text) {
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t count = 0;
    // The next search starts after the match, so "aaaa" counted for "aa" gives 2. An unreadable
    // file gives empty content and a count of 0.
    for (auto at = content.find(text); at != std::string::npos; at = content.find(text, at + text.size())) ++count;
    return count;
}

std::size_t refusals_in_file(const std::filesystem::path& path, std::string_view tag) {
    const std::string refused = std::string(tag) + " refused ";
    std::ifstream in(path, std::ios::binary);
    std::size_t total = 0;
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find(refused);
        if (at == std::string::npos) continue;
        // Only the first refusal on a line is counted. For example, "[x] refused 3 more
        // connections" adds 3, and "[x] refused a connection" adds 1.
        const auto count = line.c_str() + at + refused.size();
        // "TAG refused N more connections ...", or one refusal of its own.
        total += std::isdigit(static_cast<unsigned char>(*count)) ? std::strtoull(count, nullptr, 10) : 1;
    }
    return total;
}

std::vector<std::chrono::microseconds> logged_times(const std::filesystem::path& path, std::string_view text) {
    std::vector<std::chrono::microseconds> times;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        if (line.find(text) == std::string::npos) continue;
        // "2024-05-01T12:34:56.123456Z ..."
        unsigned hours = 0, minutes = 0, seconds = 0, micros = 0;
        // The date fields are read but not stored. A line whose leading timestamp is malformed
        // throws rather than being skipped.
        if (std::sscanf(line.c_str(), "%*4d-%*2d-%*2dT%2u:%2u:%2u.%6u", &hours, &minutes, &seconds, &micros) != 4) {
            throw std::runtime_error("no timestamp at the start of log line: " + line);
        }
        std::chrono::microseconds at =
            std::chrono::hours(hours) + std::chrono::minutes(minutes) + std::chrono::seconds(seconds) + std::chrono::microseconds(micros);
        // A log that runs past midnight goes on counting from the day before.
        while (!times.empty() && at < times.back()) at += std::chrono::hours(24);
        times.push_back(at);
    }
    return times;
}

}  // namespace vt::test
