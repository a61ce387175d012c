// Resident memory and CPU time of the headless backend around large answers of the
// page's SQL command: a table of ROWS rows (a text of about 370 bytes with quotes,
// a line feed and non-ASCII letters, an integer, a real and a null each) selected
// whole CALLS times over the page's WebSocket. For each call: the answer's size,
// the backend's CPU time, its peak resident memory above idle while answering, and
// its resident memory right after and SETTLE seconds after the answer arrived.
//   bench_sql_answer_memory BINARY [ROWS...] [--calls=N] [--settle=S]
// The backend runs with a home folder of its own (removed at the end).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Finds the line whose name is key followed by a colon and returns its value in MiB. The kernel
// gives these values in kB, so "VmRSS:   204800 kB" gives 200.0. The colon keeps a key from
// matching a longer key that shares its prefix. stod skips the leading blanks and stops at " kB".
// Returns 0 if the file can't be read or the key is absent.
double status_mib(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, key.size() + 1, key + ":") == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    }
    return 0;
}

// Restarts the process's high-water mark of resident memory at its current size.
void restart_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// User and system CPU time of the process, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces, so parsing starts after the last ')'. The
    // +2 skips ") ", so the first field read is field 3, which is why i starts at 3.
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        // Fields 14 and 15 are user and system time in clock ticks. Dividing by _SC_CLK_TCK gives
        // seconds, so 250 ticks at 100 per second is 2.5 s.
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Holds the child's pid and a WebSocket to it. next_id is pre-incremented, so the ids sent start
// at 1.
struct Backend {
    pid_t pid = -1;
    boost::asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    int next_id = 0;

    // Sends one call and reads its answer's text.
    std::string call(const std::string& cmd, const nlohmann::json& args) {
        nlohmann::json message{{"kind", "invoke"}, {"id", ++next_id}, {"cmd", cmd}, {"args", args}};
        ws.write(boost::asio::buffer(message.dump()));
        boost::beast::flat_buffer buffer;
        // One read takes the next whole message, however large, because start lifts the size
        // limit.
        ws.read(buffer);
        return boost::beast::buffers_to_string(buffer.data());
    }
};

// Forks the backend with its stdout on a pipe and HOME and the XDG folders inside home. It then
// reads the backend's first output line to learn the port and token, and opens the WebSocket.
void start(Backend& backend, const std::string& binary, const std::filesystem::path& home) {
    int out[2];
    if (pipe(out) != 0) std::exit(1);
    backend.pid = fork();
    if (backend.pid == 0) {
        // Only stdout is redirected, so the child's stderr still goes to this process's stderr.
        dup2(out[1], 1);
        close(out[0]);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
        execl(binary.c_str(), binary.c_str(), "--headless", "--port", "0", static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit keeps the child from running the parent's exit
        // handlers or flushing copied stdio buffers.
        _exit(127);
    }
    close(out[1]);
    // Reads one byte at a time up to the first line feed, so nothing after the first line is
    // consumed.
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    auto url = line.substr(line.find("http://"));
    int port = std::stoi(url.substr(url.rfind(':') + 1));
    std::string token = url.substr(url.find("#token=") + 7);
    backend.ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    backend.ws.read_message_max(0);
    backend.ws.handshake("127.0.0.1:" + std::to_string(port), "/ipc?token=" + token);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s BINARY [ROWS...] [--calls=N] [--settle=S]\n", argv[0]);
        return 2;
    }
    // Becoming a subreaper means orphaned descendants of the backend are reparented here, so the
    // waitpid loop at the end can reap them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::vector<long> sizes;
    int calls = 3;
    int settle = 3;
    // Any argument other than the two options is taken as a row count. atol gives 0 for text that
    // isn't a number.
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--calls=", 0) == 0) calls = std::atoi(arg.c_str() + 8);
        else if (arg.rfind("--settle=", 0) == 0) settle = std::atoi(arg.c_str() + 9);
        else sizes.push_back(std::atol(arg.c_str()));
    }
    if (sizes.empty()) sizes = {40000};
    std::printf("load average at start: ");
    std::fflush(stdout);
    (void)std::system("cut -d' ' -f1-3 /proc/loadavg");

    for (long rows : sizes) {
        // mkdtemp fills the X's in place, giving a fresh home folder for each row count.
        char pattern[] = "/tmp/vt-bench-sql-XXXXXX";
        if (!mkdtemp(pattern)) return 1;
        const std::filesystem::path home = pattern;
        Backend backend;
        start(backend, argv[1], home);
        const std::string db = "sqlite:vaxo-trel.db";
        backend.call("plugin:sql|load", {{"db", db}});
        backend.call("plugin:sql|execute",
                     {{"db", db}, {"query", "CREATE TABLE bench_rows (id INTEGER PRIMARY KEY, body TEXT, score REAL, note TEXT)"}});
        // The recursive query counts i from 1 to $1 and inserts one row per i.
        // hex(randomblob(170)) adds 340 hex characters to each body.
        auto filled = backend.call(
            "plugin:sql|execute",
            {{"db", db},
             {"query",
              "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < $1) "
              "INSERT INTO bench_rows SELECT i, 'row \"' || i || '\"' || char(10) || 'Grüße, ' || hex(randomblob(170)), i * 1.5, NULL "
              "FROM r"},
             {"values", {rows}}});
        // Only the first 120 characters of the insert's answer are printed.
        std::printf("%ld rows: %s\n", rows, filled.substr(0, 120).c_str());
        std::this_thread::sleep_for(std::chrono::seconds(settle));
        // Waiting settle seconds before sampling VmRSS lets the baseline be taken after the table
        // is made.
        const double idle = status_mib(backend.pid, "VmRSS");
        std::printf("  idle (table made, %d s later): %.1f MiB resident\n", settle, idle);
        for (int call = 1; call <= calls; ++call) {
            // Resetting the peak before each call makes VmHWM reflect only this call's answer.
            restart_peak(backend.pid);
            const double cpu = cpu_seconds(backend.pid);
            const auto begun = Clock::now();
            auto answer =
                backend.call("plugin:sql|select", {{"db", db}, {"query", "SELECT id, body, score, note FROM bench_rows ORDER BY id"}});
            const double wall = std::chrono::duration<double>(Clock::now() - begun).count();
            const double used = cpu_seconds(backend.pid) - cpu;
            const double peak = status_mib(backend.pid, "VmHWM");
            const double after = status_mib(backend.pid, "VmRSS");
            // 1 << 20 bytes make a MiB, so 15728640 bytes give 15.0.
            const double size_mib = static_cast<double>(answer.size()) / (1 << 20);
            // The 23 characters are the length of the prefix. An answer that starts with it is
            // reported as rows, and any other answer as refused.
            const bool whole = answer.compare(0, 23, R"({"kind":"resolve","id":)") == 0;
            answer = std::string();
            std::this_thread::sleep_for(std::chrono::seconds(settle));
            const double settled = status_mib(backend.pid, "VmRSS");
            std::printf(
                "  call %d: answer %.1f MiB (%s), backend CPU %.2f s, wall %.2f s; peak %.1f MiB above idle (%.2f× the answer), "
                "%.1f above idle right after, %.1f above idle %d s later\n",
                call, size_mib, whole ? "rows" : "refused", used, wall, peak - idle, (peak - idle) / size_mib, after - idle, settled - idle,
                settle);
        }
        // SIGTERM stops the backend, and its exit is reaped first. The loop then reaps any adopted
        // descendants until waitpid reports none left.
        kill(backend.pid, SIGTERM);
        waitpid(backend.pid, nullptr, 0);
        while (waitpid(-1, nullptr, 0) > 0) {}
        // The error_code overload of remove_all reports failure in ec instead of throwing, so a
        // failed removal does not end the run.
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
    return 0;
}
