// Idle connections against a headless backend, as a web page that adds
// `<link rel=preconnect>` in a loop makes the user's browser open them: for
// SECONDS, IDLE connections that never send a byte are kept open to the page
// listener and to the bot tool server, and each one the backend closes is
// opened again at once. Meanwhile, twice a second, the app's own clients come:
// a page loading "/" and a bot tool client sending `initialize`. Counts how many
// of them were answered (within 5 s) and how long the answer took.
//   bench_idle_sockets BINARY [SECONDS] [IDLE]
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Sends `request` on a new connection and reads until `answer` shows; the time
// in ms, or a negative value when the connection was refused, closed or silent for 5 s.
double ask(int port, const std::string& request, const std::string& answer) {
    const auto start = Clock::now();
    int fd = connect_to(port);
    if (fd < 0) return -1;
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return -1;
    }
    std::string got;
    char buffer[4096];
    while (got.find(answer) == std::string::npos) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            close(fd);
            return -1;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Keeps `count` idle connections open to `port` until `stop`, reopening each the other end closes.
void hold_idle(int port, int count, const std::atomic<bool>& stop, std::atomic<long>& reopened) {
    std::vector<pollfd> fds;
    for (int i = 0; i < count; ++i) fds.push_back({connect_to(port), POLLIN, 0});
    while (!stop) {
        poll(fds.data(), fds.size(), 20);
        for (auto& p : fds) {
            if (p.fd >= 0 && !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (p.fd >= 0) close(p.fd);
            p.fd = connect_to(port);
            p.revents = 0;
            ++reopened;
        }
    }
    for (auto& p : fds) {
        if (p.fd >= 0) close(p.fd);
    }
}

void report(const char* who, std::vector<double> times) {
    std::vector<double> ok;
    for (double t : times) {
        if (t >= 0) ok.push_back(t);
    }
    std::sort(ok.begin(), ok.end());
    if (ok.empty()) {
        std::printf("%s: 0 of %zu answered\n", who, times.size());
        return;
    }
    std::printf("%s: %zu of %zu answered, median %.1f ms, slowest %.1f ms\n", who, ok.size(), times.size(), ok[ok.size() / 2], ok.back());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_idle_sockets BINARY [SECONDS] [IDLE]\n");
        return 2;
    }
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
    const int idle = argc > 3 ? std::atoi(argv[3]) : 80;
    const int tool_port = free_port();
    int out[2];
    if (pipe(out) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        setenv("VT_MCP_SERVER_PORT", std::to_string(tool_port).c_str(), 1);
        execl(argv[1], argv[1], "--headless", "--port", "0", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    const auto url = line.substr(line.find("http://"));
    const int page_port = std::stoi(url.substr(url.rfind(':') + 1));
    // The tool server starts beside the page listener.
    for (int i = 0; i < 100 && ask(tool_port, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n", "\n") < 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    std::atomic<bool> stop{false};
    std::atomic<long> reopened{0};
    std::thread page_idle(hold_idle, page_port, idle, std::cref(stop), std::ref(reopened));
    std::thread tool_idle(hold_idle, tool_port, idle, std::cref(stop), std::ref(reopened));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(page_port) + "\r\nConnection: close\r\n\r\n";
    std::vector<double> page_times, tool_times;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        page_times.push_back(ask(page_port, get, "\r\n\r\n"));
        tool_times.push_back(ask(tool_port, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n", "\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    stop = true;
    page_idle.join();
    tool_idle.join();
    std::printf("%d s, %d idle connections held to each listener, %ld reopened after the backend closed them\n", seconds, idle,
                reopened.load());
    report("page (GET /)", page_times);
    report("bot tool client (initialize)", tool_times);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return 0;
}
