#pragma once
// A loopback HTTP/1.1 server standing in for web pages and HTTP APIs. Either a
// table of scripted replies by request target, or a handler a test writes by
// hand: each connection's request goes to it on a thread of its own, and it
// writes raw response text, byte by byte if it likes, and may wait for the test
// in between. Every request is recorded.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vt::test {

struct HttpRequestSeen {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct ScriptedReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Accept the request and never answer.
    bool stall = false;
    // Send the head (with the body's length) and then nothing more.
    bool stall_after_head = false;
};

class ScriptedHttpServer {
public:
    // `write` sends raw bytes; it returns false once the peer has gone.
    using Handler = std::function<void(const HttpRequestSeen&, const std::function<bool(const std::string&)>& write)>;

    // Answers each request target with the reply `on` scripted for it; unknown
    // targets get 404. Listens on `bind_address` (an IPv4 loopback address).
    explicit ScriptedHttpServer(const std::string& bind_address = "127.0.0.1");
    explicit ScriptedHttpServer(Handler handler, const std::string& bind_address = "127.0.0.1");
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base() const { return "http://" + bind_address_ + ":" + std::to_string(port_); }
    std::vector<HttpRequestSeen> requests();
    // Waits until at least `count` requests have been seen; false after `limit`,
    // a bound a passing run never comes near.
    bool wait_for_requests(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(120));
    // Scripts the reply for a request target (path and query).
    void on(const std::string& target, ScriptedReply reply);

    // A plain complete response with Content-Length.
    static std::string response(int status, const std::string& reason, const std::string& body,
                                const std::vector<std::pair<std::string, std::string>>& headers = {});

private:
    void accept_loop();
    void serve(int fd);
    void answer_from_table(const HttpRequestSeen& request, const std::function<bool(const std::string&)>& write);
    // Blocks until the server is being destroyed.
    void hold_until_stopped();

    Handler handler_;
    std::string bind_address_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable stopped_;
    std::condition_variable seen_;
    std::vector<std::thread> workers_;
    std::vector<int> open_fds_;
    std::vector<HttpRequestSeen> requests_;
    std::map<std::string, ScriptedReply> replies_;
};

// A plain text body of `size` bytes.
std::string filler(std::size_t size);

}  // namespace vt::test
