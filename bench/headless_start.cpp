// Start-up without a window: the usage path (a bad option) next to /bin/true, the
// time from process start to the first answered invoke in headless mode, and the
// backend's resident memory once idle.
//   bench_headless_start BINARY [RUNS] [OTHER_BINARY...]
// With other binaries (say, a build of the previous version) their starts take
// turns with BINARY's, run by run, so a change of load on a shared machine
// touches them alike; each gets its own figures.
//
// Each start is measured alone: the processes a backend leaves behind when it is
// stopped (container engine commands of its start-up clean-up, which go on after
// their parent has gone) are waited for before the next start, so they never load
// the core that the next one is timed on.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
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

static long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

static double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Wall time of running `args` to its end, output discarded.
static double run_once_ms(const std::vector<const char*>& args) {
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(args[0], const_cast<char* const*>(args.data()));
        _exit(127);
    }
    waitpid(pid, nullptr, 0);
    return ms_since(start);
}

// Waits until every descendant left behind has ended (they are ours to reap as
// this process is their subreaper). Answers how many there were.
static int reap_leftovers() {
    int count = 0;
    while (waitpid(-1, nullptr, 0) > 0) ++count;
    return count;
}

struct Figures {
    explicit Figures(std::string path) : binary(std::move(path)) {}
    std::string binary;
    std::vector<double> usage, start;
    long rss_kib = 0;
    int leftovers = 0;
};

// One headless start to its first answered invoke; the idle memory is read when asked.
static double start_once_ms(Figures& figures, bool read_rss) {
    int out[2];
    if (pipe(out) != 0) std::exit(1);
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        execl(figures.binary.c_str(), figures.binary.c_str(), "--headless", "--port", "0", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    auto url = line.substr(line.find("http://"));
    int port = std::stoi(url.substr(url.rfind(':') + 1));
    std::string token = url.substr(url.find("#token=") + 7);
    boost::asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ipc?token=" + token);
    ws.write(boost::asio::buffer(std::string(R"({"kind":"invoke","id":1,"cmd":"get_home_dir","args":{}})")));
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    double elapsed = ms_since(start);
    if (read_rss) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        figures.rss_kib = rss_kib(pid);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(out[0]);
    figures.leftovers += reap_leftovers();
    return elapsed;
}

static double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    int runs = argc > 2 ? std::atoi(argv[2]) : 20;
    std::vector<Figures> builds;
    builds.emplace_back(argv[1]);
    for (int i = 3; i < argc; ++i) builds.emplace_back(argv[i]);
    std::vector<double> floor;
    for (int run = 0; run < runs; ++run) {
        floor.push_back(run_once_ms({"/bin/true", nullptr}));
        for (auto& build : builds) build.usage.push_back(run_once_ms({build.binary.c_str(), "--not-an-option", nullptr}));
    }
    for (int run = 0; run < runs; ++run) {
        for (auto& build : builds) build.start.push_back(start_once_ms(build, run == 0));
    }
    for (const auto& build : builds) {
        if (builds.size() > 1) std::printf("%s:\n", build.binary.c_str());
        std::printf("usage path (bad option): median %.1f ms; /bin/true %.1f ms (ratio %.2f, %d runs)\n", median(build.usage),
                    median(floor), median(build.usage) / median(floor), runs);
        auto sorted = build.start;
        std::sort(sorted.begin(), sorted.end());
        std::printf(
            "headless start to first answered invoke: median %.1f ms, min %.1f ms, max %.1f ms (%d runs; "
            "%d processes left behind by the stopped backends, waited for between runs)\n",
            median(build.start), sorted.front(), sorted.back(), runs, build.leftovers);
        std::printf("idle resident memory of the backend: %.1f MB\n", build.rss_kib / 1024.0);
    }
    return 0;
}
