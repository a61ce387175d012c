// Start-up without a window: the usage path (a bad option) next to /bin/true, the
// time from process start to the first answered invoke in headless mode, and the
// backend's resident memory once idle. Usage: bench_headless_start BINARY [RUNS]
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

// Median wall time of running `argv` to its end, output discarded.
static double median_run_ms(const char* const* args, int runs) {
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        auto start = Clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execv(args[0], const_cast<char* const*>(args));
            _exit(127);
        }
        waitpid(pid, nullptr, 0);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Waits until every descendant left behind has ended (they are ours to reap as
// this process is their subreaper). Answers how many there were.
static int reap_leftovers() {
    int count = 0;
    while (waitpid(-1, nullptr, 0) > 0) ++count;
    return count;
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    int runs = argc > 2 ? std::atoi(argv[2]) : 20;
    const char* usage_args[] = {argv[1], "--not-an-option", nullptr};
    const char* true_args[] = {"/bin/true", nullptr};
    double usage = median_run_ms(usage_args, runs);
    double floor = median_run_ms(true_args, runs);
    std::printf("usage path (bad option): median %.1f ms; /bin/true %.1f ms (ratio %.2f, %d runs)\n", usage, floor,
                usage / floor, runs);
    std::vector<double> times;
    long rss = 0;
    int leftovers = 0;
    for (int run = 0; run < runs; ++run) {
        int out[2];
        if (pipe(out) != 0) return 1;
        auto start = Clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            unsetenv("DISPLAY");
            execl(argv[1], argv[1], "--headless", "--port", "0", static_cast<char*>(nullptr));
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
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (run == 0) {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            rss = rss_kib(pid);
        }
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        close(out[0]);
        leftovers += reap_leftovers();
    }
    std::sort(times.begin(), times.end());
    std::printf("headless start to first answered invoke: median %.1f ms, min %.1f ms, max %.1f ms (%d runs; "
                "%d processes left behind by the stopped backends, waited for between runs)\n",
                times[times.size() / 2], times.front(), times.back(), runs, leftovers);
    std::printf("idle resident memory of the backend: %.1f MB\n", rss / 1024.0);
    return 0;
}
