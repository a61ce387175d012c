#include "util/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "util/child_process_tree.h"
#include "util/command_cgroup.h"
#include "util/fd.h"
#include "util/os_error.h"
#include "util/path_text.h"

extern char** environ;

namespace vt {

namespace {

constexpr const char* kOwnerVariable = "VAXOTREL_OWNER";

struct Pipe {
    Fd read;
    Fd write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    // Close-on-exec from birth, so a child started by another thread never holds this pipe.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The child's environment as "NAME=value" texts; `marker` (a "NAME=value" text
// of its own) replaces any variable of its name, and is left out when empty.
std::vector<std::string> build_environment(const SpawnOptions& options, const std::string& marker) {
    std::vector<std::string> env;
    if (options.inherit_environment && environ) {
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
    }
    auto put = [&env](const std::string& name, const std::string& value) {
        std::string prefix = name + "=";
        std::erase_if(env, [&](const std::string& entry) { return entry.compare(0, prefix.size(), prefix) == 0; });
        env.push_back(prefix + value);
    };
    for (const auto& [name, value] : options.environment) put(name, value);
    const std::string prefix = std::string(kOwnerVariable) + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.compare(0, prefix.size(), prefix) == 0; });
    if (!marker.empty()) env.push_back(marker);
    return env;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

ExitStatus decode_status(int raw) {
    ExitStatus status;
    if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
    return status;
}

// The variable every child (but a service meant to outlive the app) carries, and
// passes on to what it starts: kOwnerVariable = "<app's id>.<app's start time>.<child's serial>".
// It finds what left the child's group or session (child_process_tree.h).

// "VAXOTREL_OWNER=<app's id>.<app's start time>.": what every marker of this app begins with.
const std::string& app_marker() {
    static const std::string marker = [] {
        process_tree::Entry self;
        (void)process_tree::read_entry(::getpid(), self);
        return std::string(kOwnerVariable) + "=" + std::to_string(::getpid()) + "." + std::to_string(self.start) + ".";
    }();
    return marker;
}

std::string child_marker(std::uint64_t serial) { return app_marker() + std::to_string(serial); }

// Every guarded by live_mutex.
std::mutex live_mutex;
// The children still running, or groups they led that may still hold members,
// so the app can end them all on its way out. Each value tells whether the id is a group's.
std::map<pid_t, bool>& live_children() {
    static auto* live = new std::map<pid_t, bool>();
    return *live;
}
// Every child started and not reaped yet, also a service meant to outlive the
// app: none of them is reaped by anyone but its ChildProcess.
std::set<pid_t>& unreaped_children() {
    static auto* unreaped = new std::set<pid_t>();
    return *unreaped;
}
// The cgroups of ended children that still held processes, removed once empty
// (or ended with the app).
std::set<std::string>& left_cgroups() {
    static auto* left = new std::set<std::string>();
    return *left;
}
// Room for one reading of /proc.
constexpr int kTableSize = 1 << 16;
process_tree::Entry* tree_table() {
    static auto* table = new process_tree::Entry[kTableSize];
    return table;
}

// The write end of the group keeper's pipe (start_child_group_keeper), or -1, and its id.
int keeper_fd = -1;
pid_t keeper_pid = 0;
// The app adopts what its children leave (it is their child subreaper).
bool adopting = false;

// A note to the group keeper: a group to end with the app ('+') or one that is no
// longer the app's ('-'). Fixed size and below PIPE_BUF, so a write of one is whole or nothing.
struct KeeperNote {
    char sign;
    char reserved[3];
    std::int32_t group;
};
static_assert(sizeof(KeeperNote) == 8);

// Notes the keeper's full pipe did not take yet, in order.
std::deque<KeeperNote>& keeper_backlog() {
    static auto* backlog = new std::deque<KeeperNote>();
    return *backlog;
}

void flush_keeper_locked() {
    auto& backlog = keeper_backlog();
    while (keeper_fd >= 0 && !backlog.empty()) {
        ssize_t n = ::write(keeper_fd, &backlog.front(), sizeof(KeeperNote));
        if (n == static_cast<ssize_t>(sizeof(KeeperNote))) {
            backlog.pop_front();
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            // The keeper fell behind: the rest goes with a later note, never dropped.
            break;
        } else {
            // The keeper is gone; nothing reads the notes.
            backlog.clear();
            break;
        }
    }
}

void tell_keeper_locked(char sign, pid_t group) {
    if (keeper_fd < 0) return;
    KeeperNote note{};
    note.sign = sign;
    note.group = static_cast<std::int32_t>(group);
    keeper_backlog().push_back(note);
    flush_keeper_locked();
}

// Reaps the ended orphans the app adopted: none of them has a ChildProcess to do it.
// Only those outside the app's own group: a child another part of the app started
// (the window's toolkit) stays in it and is reaped by its starter.
void reap_adopted_locked() {
    if (!adopting) return;
    const pid_t self = ::getpid();
    const pid_t own_group = ::getpgrp();
    auto* table = tree_table();
    int count = process_tree::read_own_children(table, kTableSize);
    for (int i = 0; i < count; ++i) {
        const auto& e = table[i];
        if (e.parent != self || e.state != 'Z' || e.group == own_group || e.pid == keeper_pid) continue;
        if (unreaped_children().contains(e.pid)) continue;
        int raw = 0;
        (void)::waitpid(e.pid, &raw, WNOHANG);
    }
}

void sweep_locked();

// Ends every process of one owner: `marker` whole, or every marker of the app with `prefix`.
void end_owned_locked(const std::string& marker, bool prefix, const std::vector<pid_t>& roots, const std::vector<pid_t>& groups) {
    process_tree::Owner owner;
    owner.marker = marker.c_str();
    owner.marker_length = marker.size();
    owner.marker_prefix = prefix;
    owner.roots = roots.data();
    owner.root_count = static_cast<int>(roots.size());
    owner.groups = groups.data();
    owner.group_count = static_cast<int>(groups.size());
    owner.adopter = adopting ? ::getpid() : 0;
    owner.spared = &keeper_pid;
    owner.spared_count = keeper_pid > 0 ? 1 : 0;
    (void)process_tree::end_owned(owner, tree_table(), kTableSize);
    sweep_locked();
}

// Reaps the adopted orphans that ended, then forgets the groups that are left
// empty: an adopted zombie still holds its group, and once none does the id may go to someone else.
void sweep_locked() {
    reap_adopted_locked();
    std::erase_if(left_cgroups(), [](const std::string& folder) { return command_cgroup::remove_if_empty(folder.c_str()); });
    for (auto it = live_children().begin(); it != live_children().end();) {
        if (it->second && ::kill(-it->first, 0) != 0 && errno == ESRCH) {
            tell_keeper_locked('-', it->first);
            it = live_children().erase(it);
        } else {
            ++it;
        }
    }
    flush_keeper_locked();
}

void note_live_locked(pid_t pid, bool group) {
    sweep_locked();
    live_children()[pid] = group;
    if (group) tell_keeper_locked('+', pid);
}

void forget_live(pid_t pid) {
    std::lock_guard lock(live_mutex);
    auto it = live_children().find(pid);
    if (it == live_children().end()) return;
    if (it->second) tell_keeper_locked('-', pid);
    live_children().erase(it);
}

void forget_unreaped(pid_t pid) {
    std::lock_guard lock(live_mutex);
    unreaped_children().erase(pid);
}

// The group keeper's whole life: it keeps the groups it is told of, forgets each
// once it is empty and, once the app is gone (its pipe ends), ends every process
// the app's children left: everything in the cgroups of the app's commands (all
// below `cgroups`, when not null), those carrying the app's marker, what descends
// from them, and the groups that still hold one of them. Only system calls: it
// may start in a process that has threads.
[[noreturn]] void run_keeper(int from_app, const char* marker, std::size_t marker_length, const char* cgroups) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, SIG_IGN);
    constexpr int kMaxGroups = 4096;
    static pid_t groups[kMaxGroups];
    int count = 0;
    // Whole notes only: a read may end inside one.
    alignas(KeeperNote) static char buffer[4096];
    std::size_t held = 0;
    for (;;) {
        pollfd wait{from_app, POLLIN, 0};
        int ready = ::poll(&wait, 1, 1000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            // A group left empty is forgotten at once: its id may go to someone else.
            for (int j = 0; j < count;) {
                if (::kill(-groups[j], 0) != 0 && errno == ESRCH) groups[j] = groups[--count];
                else ++j;
            }
            continue;
        }
        ssize_t n = ::read(from_app, buffer + held, sizeof buffer - held);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        held += static_cast<std::size_t>(n);
        std::size_t at = 0;
        for (; held - at >= sizeof(KeeperNote); at += sizeof(KeeperNote)) {
            KeeperNote note;
            __builtin_memcpy(&note, buffer + at, sizeof note);
            if (note.group <= 0) continue;
            if (note.sign == '+' && count < kMaxGroups) {
                groups[count++] = note.group;
            } else if (note.sign == '-') {
                for (int j = 0; j < count; ++j) {
                    if (groups[j] == note.group) {
                        groups[j] = groups[--count];
                        break;
                    }
                }
            }
        }
        __builtin_memmove(buffer, buffer + at, held - at);
        held -= at;
    }
    if (cgroups) (void)command_cgroup::end_whole(cgroups);
    process_tree::Owner owner;
    owner.marker = marker;
    owner.marker_length = marker_length;
    owner.marker_prefix = true;
    owner.groups = groups;
    owner.group_count = count;
    (void)process_tree::end_owned(owner, tree_table(), kTableSize);
    ::_exit(0);
}

// What the child does between the fork and the program: only system calls, as
// it shares the parent's memory until the exec. Sets `failure` to the error
// number when it cannot start the program.
struct ChildPlan {
    pid_t parent = 0;
    const char* file = nullptr;
    bool search = false;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* cwd = nullptr;
    bool own_group = false;
    bool end_with_app = true;
    // Open on the cgroup.procs of the child's own cgroup, or -1.
    int cgroup_procs = -1;
    std::array<Stdio, 3> modes{};
    std::array<int, 3> theirs{-1, -1, -1};
};

[[noreturn]] void child_fail(volatile int* failure, int error) {
    *failure = error;
    ::_exit(127);
}

// `cgroup_failure` gets the error number when the child could not enter its cgroup; it then runs outside it.
[[noreturn]] void run_child(const ChildPlan& plan, volatile int* failure, volatile int* cgroup_failure) {
    // Into its cgroup before anything else: nothing of the program may run outside it.
    if (plan.cgroup_procs >= 0 && ::write(plan.cgroup_procs, "0", 1) != 1) *cgroup_failure = errno;
    if (plan.end_with_app) {
        // The kernel ends the child when the app goes, however it goes (a kill included).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The app may have gone before the request above took effect.
        if (::getppid() != plan.parent) ::_exit(127);
    }
    // The app's own handlers mean nothing in the new program; what the app ignores
    // (SIGPIPE) the child expects at its default.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0) continue;
        if (sig == SIGPIPE || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            ::sigaction(sig, &dfl, nullptr);
        }
    }
    if (plan.own_group && ::setpgid(0, 0) != 0) child_fail(failure, errno);
    for (int fd = 0; fd < 3; ++fd) {
        if (plan.modes[fd] == Stdio::null) {
            int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (null < 0) child_fail(failure, errno);
            if (null != fd) {
                if (::dup2(null, fd) < 0) child_fail(failure, errno);
                ::close(null);
            }
        } else if (plan.modes[fd] == Stdio::piped) {
            // dup2 clears close-on-exec on the copy the child keeps.
            if (plan.theirs[fd] == fd) ::fcntl(fd, F_SETFD, 0);
            else if (::dup2(plan.theirs[fd], fd) < 0) child_fail(failure, errno);
        }
    }
    if (plan.cwd && ::chdir(plan.cwd) != 0) child_fail(failure, errno);
    // Nothing the application opened without close-on-exec may leak into the child.
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    sigset_t empty;
    ::sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    if (plan.search) ::execvpe(plan.file, plan.argv, plan.envp);
    else ::execve(plan.file, plan.argv, plan.envp);
    child_fail(failure, errno);
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(asio::any_io_executor executor, const SpawnOptions& options) {
    // Writing to a child that has gone must be an error, never the end of the application.
    static const bool sigpipe_ignored = [] {
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)sigpipe_ignored;
    VT_TRY_VOID(util::check_path_text(options.executable));
    for (const auto& a : options.arguments) {
        if (a.find('\0') != std::string::npos) return fail(os_error_text(EINVAL));
    }

    ChildPlan plan;
    // The application's end of each pipe, and the child's end (closed here once started).
    std::array<Fd, 3> ours;
    std::array<Fd, 3> theirs;
    plan.modes = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
    for (int fd = 0; fd < 3; ++fd) {
        if (plan.modes[fd] != Stdio::piped) continue;
        VT_TRY(auto pipe, make_pipe());
        ours[fd] = fd == 0 ? std::move(pipe.write) : std::move(pipe.read);
        theirs[fd] = fd == 0 ? std::move(pipe.read) : std::move(pipe.write);
        plan.theirs[fd] = theirs[fd].get();
    }
    std::string cwd;
    if (options.working_directory) {
        cwd = options.working_directory->string();
        VT_TRY_VOID(util::check_path_text(cwd));
        plan.cwd = cwd.c_str();
    }

    std::vector<std::string> argv_texts;
    argv_texts.push_back(options.executable);
    argv_texts.insert(argv_texts.end(), options.arguments.begin(), options.arguments.end());
    auto argv = c_strings(argv_texts);
    static std::atomic<std::uint64_t> serials{0};
    // A service meant to outlive the app carries no marker, so nothing ends it with the app.
    const std::string marker = options.outlives_app ? std::string() : child_marker(++serials);
    auto env_texts = build_environment(options, marker);
    auto envp = c_strings(env_texts);
    plan.parent = ::getpid();
    plan.file = options.executable.c_str();
    plan.search = options.executable.find('/') == std::string::npos;
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.own_group = options.own_process_group;
    plan.end_with_app = !options.outlives_app;
    // A cgroup of its own, where one can be made; the child runs all the same where not.
    std::string cgroup;
    Fd cgroup_procs;
    if (options.own_cgroup && !options.outlives_app) {
        if (auto folder = command_cgroup::make()) {
            cgroup_procs = Fd(::open((*folder + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
            if (cgroup_procs.get() >= 0) cgroup = std::move(*folder);
            else (void)command_cgroup::remove_if_empty(folder->c_str());
        }
    }
    plan.cgroup_procs = cgroup_procs.get();

    // No handler of the app may run in the child before its program starts.
    sigset_t all, before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    volatile int failure = 0;
    volatile int cgroup_failure = 0;
    // Registered before anything may reap the app's adopted orphans, so the new child is never taken for one.
    std::unique_lock registry(live_mutex);
    pid_t pid = ::vfork();
    if (pid == 0) run_child(plan, &failure, &cgroup_failure);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    cgroup_procs.reset();
    if (!cgroup.empty() && (pid < 0 || failure != 0 || cgroup_failure != 0)) {
        // The child is not in it (or has ended): the folder holds nothing.
        (void)command_cgroup::remove_if_empty(cgroup.c_str());
        cgroup.clear();
    }
    if (pid < 0) return fail(os_error_text(fork_error));
    for (auto& fd : theirs) fd.reset();
    if (failure != 0) {
        int raw = 0;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {}
        return fail(os_error_text(failure));
    }
    unreaped_children().insert(pid);
    registry.unlock();

    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        int error = errno;
        ::kill(options.own_process_group ? -pid : pid, SIGKILL);
        int raw = 0;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {}
        forget_unreaped(pid);
        return fail(os_error_text(error));
    }

    if (!options.outlives_app) {
        std::lock_guard lock(live_mutex);
        note_live_locked(pid, options.own_process_group);
    }
    std::unique_ptr<ChildProcess> child(new ChildProcess(executor, pid, pidfd, options.own_process_group, marker, std::move(cgroup)));
    auto adopt = [&](Fd& fd) -> std::unique_ptr<asio::posix::stream_descriptor> {
        if (fd.get() < 0) return nullptr;
        return std::make_unique<asio::posix::stream_descriptor>(executor, fd.release());
    };
    child->stdin_ = adopt(ours[0]);
    child->stdout_.descriptor = adopt(ours[1]);
    child->stderr_.descriptor = adopt(ours[2]);
    return child;
}

ChildProcess::ChildProcess(asio::any_io_executor executor, pid_t pid, int pidfd, bool group, std::string marker, std::string cgroup)
    : executor_(std::move(executor)),
      pid_(pid),
      group_(group),
      marker_(std::move(marker)),
      cgroup_(std::move(cgroup)),
      pidfd_(std::make_unique<asio::posix::stream_descriptor>(executor_, pidfd)) {}

ChildProcess::~ChildProcess() {
    if (!status_) {
        kill();
        reap(true);
    }
    // A group whose leader is gone may still hold members the app's end must reach.
    if (!group_ || ::kill(-pid_, 0) != 0) forget_live(pid_);
    if (!cgroup_.empty() && !command_cgroup::remove_if_empty(cgroup_.c_str())) {
        // What the child left running keeps its cgroup until it ends, or the app does.
        std::lock_guard lock(live_mutex);
        left_cgroups().insert(cgroup_);
    }
}

asio::awaitable<Result<void>> ChildProcess::write(std::string data) {
    if (!stdin_) co_return fail(os_error_text(EPIPE));
    boost::system::error_code ec;
    co_await asio::async_write(*stdin_, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ec.category() == boost::system::system_category() ? os_error_text(ec.value()) : ec.message());
    co_return Result<void>{};
}

asio::awaitable<Result<void>> ChildProcess::write_line(std::string line) {
    line.push_back('\n');
    co_return co_await write(std::move(line));
}

void ChildProcess::close_stdin() { stdin_.reset(); }

asio::awaitable<std::optional<std::string>> ChildProcess::read_line() { return read_line_from(&stdout_); }
asio::awaitable<std::string> ChildProcess::read_all(std::size_t keep) { return read_all_from(&stdout_, keep); }
asio::awaitable<std::string> ChildProcess::read_all_stderr(std::size_t keep) { return read_all_from(&stderr_, keep); }

asio::awaitable<Result<std::optional<std::string>>> ChildProcess::read_line_or_error() {
    boost::system::error_code failure;
    auto line = co_await read_line_from(&stdout_, &failure);
    if (failure == asio::error::not_found) co_return fail("line longer than " + std::to_string(kMaxLineBytes >> 20) + " MiB");
    if (failure) {
        co_return fail(failure.category() == boost::system::system_category() ? os_error_text(failure.value()) : failure.message());
    }
    co_return line;
}

asio::awaitable<Result<std::string>> ChildProcess::read_some(std::size_t room) {
    Stream& stream = stdout_;
    if (!stream.buffer.empty()) {
        std::string piece = stream.buffer.substr(0, room);
        stream.buffer.erase(0, piece.size());
        co_return piece;
    }
    if (!stream.descriptor) co_return std::string();
    std::string piece(room, '\0');
    boost::system::error_code ec;
    std::size_t n = co_await stream.descriptor->async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
        stream.descriptor.reset();
        if (ec == asio::error::eof) co_return std::string();
        co_return fail(ec.category() == boost::system::system_category() ? os_error_text(ec.value()) : ec.message());
    }
    piece.resize(n);
    co_return piece;
}

asio::awaitable<std::optional<std::string>> ChildProcess::read_line_from(Stream* stream, boost::system::error_code* failure) {
    if (stream->descriptor) {
        boost::system::error_code ec;
        std::size_t n = co_await asio::async_read_until(*stream->descriptor, asio::dynamic_buffer(stream->buffer, kMaxLineBytes), '\n',
                                                        asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            std::string line = stream->buffer.substr(0, n - 1);
            stream->buffer.erase(0, n);
            co_return line;
        }
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        stream->descriptor.reset();
        // The buffer is full and holds no line feed: the line is longer than any may be.
        if (ec == asio::error::not_found) {
            stream->buffer = std::string();
            if (failure) *failure = ec;
            co_return std::nullopt;
        }
        if (failure && ec != asio::error::eof) {
            *failure = ec;
            co_return std::nullopt;
        }
        // End of the stream (or a read error): what is left is the last line.
    }
    if (stream->buffer.empty()) co_return std::nullopt;
    co_return std::exchange(stream->buffer, std::string());
}

asio::awaitable<std::string> ChildProcess::read_all_from(Stream* stream, std::size_t keep) {
    // Gathered in the stream's buffer, so what was read stays there when the read is abandoned.
    std::string& kept = stream->buffer;
    if (kept.size() > keep) kept.resize(keep);
    if (stream->descriptor) {
        // One piece at a time, so what is dropped never stays in memory.
        std::array<char, 65536> piece;
        for (;;) {
            boost::system::error_code ec;
            std::size_t n =
                co_await stream->descriptor->async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
            kept.append(piece.data(), std::min(n, keep - kept.size()));
            if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
            if (ec) break;
        }
        stream->descriptor.reset();
    }
    co_return std::exchange(stream->buffer, std::string());
}

std::string ChildProcess::take_from(Stream* stream, std::size_t keep) {
    std::string& kept = stream->buffer;
    if (kept.size() > keep) kept.resize(keep);
    if (stream->descriptor) {
        // Only what the pipe holds now: a writer that escaped the child's group must not hold the answer.
        boost::system::error_code ec;
        stream->descriptor->non_blocking(true, ec);
        std::array<char, 65536> piece;
        while (!ec) {
            std::size_t n = stream->descriptor->read_some(asio::buffer(piece), ec);
            kept.append(piece.data(), std::min(n, keep - kept.size()));
        }
        stream->descriptor.reset();
    }
    return std::exchange(stream->buffer, std::string());
}

std::string ChildProcess::take_stdout(std::size_t keep) { return take_from(&stdout_, keep); }
std::string ChildProcess::take_stderr(std::size_t keep) { return take_from(&stderr_, keep); }

void ChildProcess::kill() {
    if (marker_.empty()) {
        // A service meant to outlive the app: the child (or its group) alone.
        if (group_ && !status_) ::kill(-pid_, SIGKILL);
        else if (!status_) ::kill(pid_, SIGKILL);
        return;
    }
    // The child until reaped, what descends from it, what carries its marker
    // (also what left its group or session), and its group while that still holds one of those.
    std::vector<pid_t> roots;
    if (!status_) roots.push_back(pid_);
    std::vector<pid_t> groups;
    if (group_) groups.push_back(pid_);
    std::lock_guard lock(live_mutex);
    // Everything in the child's cgroup at once: nothing there starts anything past it.
    if (!cgroup_.empty() && command_cgroup::end_whole(cgroup_.c_str())) cgroup_.clear();
    end_owned_locked(marker_, false, roots, groups);
}

std::optional<ExitStatus> ChildProcess::reap(bool block) {
    if (status_) return status_;
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        status_ = decode_status(raw);
    } else if (r < 0) {
        // Someone else reaped it (ECHILD); nothing is left to wait for.
        status_ = ExitStatus{};
    }
    if (status_) {
        pidfd_.reset();
        forget_unreaped(pid_);
        // A reaped child's id may be reused; only a group it led is still the app's.
        if (!group_) forget_live(pid_);
    }
    return status_;
}

asio::awaitable<ExitStatus> ChildProcess::wait() {
    while (!status_) {
        if (reap(false)) break;
        // The process descriptor turns readable when the child ends.
        co_await pidfd_->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    }
    co_return *status_;
}

namespace {

asio::awaitable<void> feed_stdin(std::reference_wrapper<ChildProcess> child, std::optional<std::string> data) {
    if (!data) co_return;
    // A child that exits without reading its input is not an error of the run.
    (void)co_await child.get().write(std::move(*data));
    child.get().close_stdin();
}

asio::awaitable<Output> collect(std::reference_wrapper<ChildProcess> child, std::optional<std::string> data, std::size_t keep) {
    using namespace asio::experimental::awaitable_operators;
    auto [out, err, status] = co_await (child.get().read_all(keep) && child.get().read_all_stderr(keep) &&
                                        (feed_stdin(child, std::move(data)) && child.get().wait()));
    Output output;
    output.status = status;
    output.stdout_data = std::move(out);
    output.stderr_data = std::move(err);
    co_return output;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    co_await timer.async_wait(asio::use_awaitable);
}

enum class Stop { TimedOut, Cancelled };

// Why a child is to be stopped, once there is a reason: its time-out passed, or
// `cancel` was cancelled. At least one of the two is given.
asio::awaitable<Stop> stop_signal(std::optional<std::chrono::milliseconds> timeout, std::shared_ptr<CancelToken> cancel) {
    if (!cancel) {
        co_await sleep_for(*timeout);
        co_return Stop::TimedOut;
    }
    if (!timeout) {
        co_await until_cancelled(std::move(cancel));
        co_return Stop::Cancelled;
    }
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (sleep_for(*timeout) || until_cancelled(std::move(cancel)));
    co_return first.index() == 0 ? Stop::TimedOut : Stop::Cancelled;
}

}  // namespace

asio::awaitable<Result<Output>> run(RunOptions options) {
    auto executor = co_await asio::this_coro::executor;
    SpawnOptions spawn;
    spawn.executable = std::move(options.executable);
    spawn.arguments = std::move(options.arguments);
    spawn.working_directory = std::move(options.working_directory);
    spawn.inherit_environment = options.inherit_environment;
    spawn.environment = std::move(options.environment);
    spawn.own_process_group = options.own_process_group;
    spawn.own_cgroup = options.own_cgroup;
    spawn.stdin_mode = options.stdin_data ? Stdio::piped : Stdio::inherit;
    VT_CO_TRY(auto child, ChildProcess::spawn(executor, spawn));

    std::optional<std::chrono::milliseconds> timeout = options.timeout;
    if (timeout) {
        auto room = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() -
                                                                          std::chrono::steady_clock::now());
        // A deadline past the clock's range is no deadline.
        if (*timeout > room) timeout.reset();
    }
    if (!timeout && !options.cancel) co_return co_await collect(*child, std::move(options.stdin_data), options.keep_output);

    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (collect(*child, std::move(options.stdin_data), options.keep_output) || stop_signal(timeout, options.cancel));
    if (first.index() == 0) co_return std::get<0>(std::move(first));
    child->kill();
    Output output;
    if (std::get<1>(first) == Stop::TimedOut) output.timed_out = true;
    else output.cancelled = true;
    output.status = co_await child->wait();
    // What was read before the stop, and what the ended group left in the pipes.
    output.stdout_data = child->take_stdout(options.keep_output);
    output.stderr_data = child->take_stderr(options.keep_output);
    co_return output;
}

void start_child_group_keeper() {
    std::lock_guard lock(live_mutex);
    if (keeper_fd >= 0) return;
    // What a child leaves (a daemon, a process that made a session of its own) becomes
    // the app's rather than the system's, so the app still finds it, ends it and reaps it.
    adopting = ::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) == 0;
    // Made before the fork: the keeper allocates nothing.
    const std::string& marker = app_marker();
    const char* cgroups = command_cgroup::app_folder();
    (void)tree_table();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    if (pid == 0) {
        // The keeper holds nothing of the app's: no terminal output, no listener, no pipe of a page.
        int high = ::fcntl(fds[0], F_DUPFD, 10);
        int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        const int from_app = 3;
        ::dup2(high, from_app);
        ::syscall(SYS_close_range, static_cast<unsigned>(from_app + 1), ~0U, 0U);
        run_keeper(from_app, marker.c_str(), marker.size(), cgroups);
    }
    ::close(fds[0]);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    keeper_fd = fds[1];
    keeper_pid = pid;
    if (adopting) {
        // Orphans end at any time: each second the ended ones are reaped, and the groups they emptied forgotten.
        std::thread([] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                std::lock_guard lock(live_mutex);
                sweep_locked();
            }
        }).detach();
    }
}

void end_all_children() {
    std::lock_guard lock(live_mutex);
    std::vector<pid_t> roots;
    std::vector<pid_t> groups;
    for (const auto& [pid, group] : live_children()) {
        if (unreaped_children().contains(pid)) roots.push_back(pid);
        if (group) groups.push_back(pid);
    }
    // The cgroups of every command, those of ended ones included, with everything in them.
    if (const char* cgroups = command_cgroup::app_folder(); cgroups && command_cgroup::end_whole(cgroups)) left_cgroups().clear();
    end_owned_locked(app_marker(), true, roots, groups);
}

}  // namespace vt
