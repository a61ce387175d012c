#pragma once
// Child processes of the backend: started from an argument vector (no shell
// unless the caller runs one), every descriptor close-on-exec, SIGPIPE back to
// its default in the child, every child reaped, and every child ended by the
// kernel when the app goes (each asks for SIGKILL on its parent's death).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "util/cancel_token.h"
#include "util/result.h"

namespace vt {

namespace asio = boost::asio;

// Where one of the child's standard streams goes.
enum class Stdio {
    inherit,  // the application's own stream
    null,     // /dev/null
    piped,    // a pipe to the application
};

struct SpawnOptions {
    // Looked up in PATH when it holds no "/".
    std::string executable;
    // The arguments after the program name (argv[0] is `executable`).
    std::vector<std::string> arguments;
    // The application's own folder when empty.
    std::optional<std::filesystem::path> working_directory;
    // Start from the application's environment, or from an empty one.
    bool inherit_environment = true;
    // Set on top of the starting environment, replacing variables of the same name.
    std::vector<std::pair<std::string, std::string>> environment;
    // The child leads a new process group, so a kill reaches everything it started.
    bool own_process_group = false;
    // The child and all it starts run in a cgroup of their own where the machine
    // allows (command_cgroup.h), so a kill ends them whole, also what left the
    // child's group, session and environment. Elsewhere, or when it cannot be
    // made, the child runs as without it.
    bool own_cgroup = false;
    // A service meant to run on after the app (a browser opening a link, the local
    // model service): the app does not end it when it goes.
    bool outlives_app = false;
    Stdio stdin_mode = Stdio::piped;
    Stdio stdout_mode = Stdio::piped;
    Stdio stderr_mode = Stdio::piped;
};

// How a child ended.
struct ExitStatus {
    // The exit code when the child exited, else nullopt.
    std::optional<int> code;
    // The signal that ended the child, else nullopt.
    std::optional<int> signal;

    bool success() const { return code && *code == 0; }
};

// The longest line read_line answers; a child's output is outside input.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// A started child. Not copyable; destroying it kills the child (and its group,
// when it leads one) if still running and reaps it. Destroy it only when none
// of its operations is pending. The first spawn makes the application ignore
// SIGPIPE if nothing has decided otherwise.
class ChildProcess {
public:
    // Starts the child. The error is the system's text, e.g.
    // "No such file or directory (os error 2)".
    static Result<std::unique_ptr<ChildProcess>> spawn(asio::any_io_executor executor, const SpawnOptions& options);

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Writes all of `data` to the child's standard input. One writer at a time.
    asio::awaitable<Result<void>> write(std::string data);
    // Writes `line` followed by a line feed.
    asio::awaitable<Result<void>> write_line(std::string line);
    // Closes the child's standard input, so it reads end-of-file.
    void close_stdin();

    // The next line of standard output without its line feed; a last
    // line without one is returned as is. nullopt at the end of the stream.
    // A line longer than kMaxLineBytes ends the stream: its pipe is closed and
    // what was read of it dropped. One reader per stream at a time.
    asio::awaitable<std::optional<std::string>> read_line();
    // As read_line, but a failed read of standard output is an error with the
    // system's text rather than an end of the stream, and a line too long is
    // the error "line longer than 64 MiB".
    asio::awaitable<Result<std::optional<std::string>>> read_line_or_error();

    // Some of standard output, at most `room` bytes, once there is any; empty at
    // its end. A failed read is an error with the system's text. For readers that
    // keep only part of a long line.
    asio::awaitable<Result<std::string>> read_some(std::size_t room);

    // Everything left on standard output (or error) until its end. Past `keep`
    // bytes the rest is still read, so the child never waits on a full pipe,
    // and dropped.
    asio::awaitable<std::string> read_all(std::size_t keep = SIZE_MAX);
    asio::awaitable<std::string> read_all_stderr(std::size_t keep = SIZE_MAX);
    // What a read_all abandoned midway had gathered, plus what the pipe holds now,
    // without waiting for more; the stream is closed. For a child already ended.
    std::string take_stdout(std::size_t keep = SIZE_MAX);
    std::string take_stderr(std::size_t keep = SIZE_MAX);

    // Sends SIGKILL to the child and everything it started: its cgroup when it has
    // one of its own (all of it at once), its group when it leads one (also after
    // the leader was reaped, to reach what it left running), what descends from
    // it, and what left its group or session (each carries the child's marker in
    // its environment). A group is ended only while it still holds one of those:
    // an emptied group's id may be someone else's by then.
    void kill();

    // Waits for the child to end and reaps it; later calls answer the same status.
    asio::awaitable<ExitStatus> wait();

private:
    struct Stream {
        std::unique_ptr<asio::posix::stream_descriptor> descriptor;
        std::string buffer;
    };

    ChildProcess(asio::any_io_executor executor, pid_t pid, int pidfd, bool group, std::string marker, std::string cgroup);
    // A read failure other than the end of the stream goes to `failure` when
    // given; otherwise it ends the stream like the end does.
    asio::awaitable<std::optional<std::string>> read_line_from(Stream* stream, boost::system::error_code* failure = nullptr);
    asio::awaitable<std::string> read_all_from(Stream* stream, std::size_t keep);
    std::string take_from(Stream* stream, std::size_t keep);
    std::optional<ExitStatus> reap(bool block);

    asio::any_io_executor executor_;
    pid_t pid_;
    bool group_;
    // The owner variable ("NAME=value") the child and all it starts carry; empty
    // for a service meant to outlive the app.
    std::string marker_;
    // The folder of the cgroup the child was started in, or empty.
    std::string cgroup_;
    std::unique_ptr<asio::posix::stream_descriptor> pidfd_;
    std::unique_ptr<asio::posix::stream_descriptor> stdin_;
    Stream stdout_;
    Stream stderr_;
    std::optional<ExitStatus> status_;
};

struct RunOptions {
    std::string executable;
    std::vector<std::string> arguments;
    std::optional<std::filesystem::path> working_directory;
    bool inherit_environment = true;
    std::vector<std::pair<std::string, std::string>> environment;
    bool own_process_group = false;
    bool own_cgroup = false;
    // Written to the child's standard input, which is then closed; nullopt
    // leaves the child the application's own standard input.
    std::optional<std::string> stdin_data;
    // Past this the child (or its group) is killed and reaped; nullopt, or a
    // time too far ahead to represent, waits without limit.
    std::optional<std::chrono::milliseconds> timeout;
    // Keeps at most this many bytes of each output stream; the rest is read and dropped.
    std::size_t keep_output = SIZE_MAX;
    // Once cancelled, the child (or its group) is killed and reaped as on a time-out.
    std::shared_ptr<CancelToken> cancel;
};

struct Output {
    ExitStatus status;
    std::string stdout_data;
    std::string stderr_data;
    // The time-out passed first: the child (or its group) was killed and reaped;
    // the output holds what it had written until then.
    bool timed_out = false;
    // The cancel token was cancelled first: killed and reaped the same way.
    bool cancelled = false;
};

// Runs a child to its end, reading standard output and error concurrently
// until both close and the child has exited. Fails only when the child cannot
// be started (with the system's error text).
asio::awaitable<Result<Output>> run(RunOptions options);

// Kills every child still running and everything the children started (as
// kill() does for one): the app's last step on each way out. Safe from any thread.
void end_all_children();

// Makes the app the child subreaper of what its children leave and starts the
// group keeper: a small process that learns of every process group a child leads
// and, once the app is gone, however it went (a SIGKILL included), ends every
// process the children started and the cgroups of the app's commands, so
// nothing a command started runs on after the app. The kernel's end of each child (it asks for SIGKILL on its parent's death)
// reaches the child alone; the keeper reaches the rest. Called once, early.
void start_child_group_keeper();

}  // namespace vt
