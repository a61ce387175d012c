// Memory a backend keeps for the page's web requests it gave up on: resident
// memory of a headless backend before and after many requests for a 4 MiB body
// that the page cancels after its first piece (Stop pressed while no read was
// waiting), and after pages that close with many bodies unread, without a cancel.
//   bench_http_release BINARY [REQUESTS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Json = nlohmann::json;

static long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// A loopback server answering every request with a 4 MiB body, written as far
// as the client takes it.
static int serve_bodies(int& port) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener, 64);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    std::thread([listener] {
        static const std::string body(4u << 20, 'x');
        for (;;) {
            int fd = accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            std::thread([fd] {
                char buffer[4096];
                std::string request;
                while (request.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = read(fd, buffer, sizeof buffer);
                    if (n <= 0) break;
                    request.append(buffer, static_cast<std::size_t>(n));
                }
                std::string text = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
                std::size_t done = 0;
                while (done < text.size()) {
                    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    done += static_cast<std::size_t>(n);
                }
                close(fd);
            }).detach();
        }
    }).detach();
    return listener;
}

struct Page {
    Page(int port, const std::string& token) : ws(io) {
        ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        ws.handshake("127.0.0.1:" + std::to_string(port), "/ipc?token=" + token);
    }
    Json invoke(const std::string& cmd, Json args) {
        int id = ++next;
        ws.write(boost::asio::buffer(Json{{"kind", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump()));
        for (;;) {
            boost::beast::flat_buffer buffer;
            ws.read(buffer);
            Json answer = Json::parse(boost::beast::buffers_to_string(buffer.data()));
            if (answer["id"] == id) return answer;
        }
    }
    // Starts a request and takes the head and the first piece of its body.
    Json start(const std::string& url) {
        Json rid = invoke("plugin:http|fetch", {{"method", "GET"}, {"url", url}})["value"];
        invoke("plugin:http|fetch_send", {{"rid", rid}});
        invoke("plugin:http|fetch_read_body", {{"rid", rid}});
        return rid;
    }
    boost::asio::io_context io;
    websocket::stream<tcp::socket> ws;
    int next = 0;
};

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    int requests = argc > 2 ? std::atoi(argv[2]) : 50;
    signal(SIGPIPE, SIG_IGN);
    int server_port = 0;
    serve_bodies(server_port);
    std::string url = "http://127.0.0.1:" + std::to_string(server_port) + "/body";

    int out[2];
    if (pipe(out) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        execl(argv[1], argv[1], "--headless", "--port", "0", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    auto address = line.substr(line.find("http://"));
    int port = std::stoi(address.substr(address.rfind(':') + 1));
    std::string token = address.substr(address.find("#token=") + 7);

    long before, after_cancel, after_close;
    {
        Page page(port, token);
        // Warm up: the HTTP engine and the libraries are loaded on the first request.
        for (int i = 0; i < 3; ++i) page.invoke("plugin:http|fetch_cancel", {{"rid", page.start(url)}});
        before = rss_kib(pid);
        for (int i = 0; i < requests; ++i) page.invoke("plugin:http|fetch_cancel", {{"rid", page.start(url)}});
        // An answered call after the last cancel: the backend has handled them all.
        page.invoke("plugin:app|version", Json::object());
        after_cancel = rss_kib(pid);
    }
    // Pages that close with all their bodies unread, one after another: the first one's
    // bodies are all held at once (the memory's high mark); a backend that lets go of
    // them serves the next pages from the same memory.
    long after_pages[3] = {0, 0, 0};
    for (long& after : after_pages) {
        {
            Page page(port, token);
            for (int i = 0; i < requests; ++i) page.start(url);
        }
        // A later page's answered call; the closed page's end is handled as its connection ends.
        Page page(port, token);
        page.invoke("plugin:app|version", Json::object());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        after = rss_kib(pid);
    }
    after_close = after_pages[2];
    std::printf(
        "http_release: %d requests of a 4 MiB body each way; resident KiB before %ld, after cancels %ld "
        "(%+.1f KiB per request); after pages closing with their bodies unread %ld, %ld, %ld "
        "(%+.1f KiB per request over the last two pages)\n",
        requests, before, after_cancel, double(after_cancel - before) / requests, after_pages[0], after_pages[1], after_pages[2],
        double(after_close - after_pages[0]) / (2 * requests));
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return 0;
}
