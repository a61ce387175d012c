#pragma once
// A loopback HTTP/1.1 server whose answers a test writes by hand, byte by byte
// if it likes: each connection's request goes to the handler on a thread of its
// own, which writes raw response text and may wait for the test in between.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vt::test {

struct HttpRequestSeen {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

class ScriptedHttpServer {
public:
    // `write` sends raw bytes; it returns false once the peer has gone.
    using Handler = std::function<void(const HttpRequestSeen&, const std::function<bool(const std::string&)>& write)>;

    explicit ScriptedHttpServer(Handler handler);
    ~ScriptedHttpServer();

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<HttpRequestSeen> requests();

    // A plain complete response with Content-Length.
    static std::string response(int status, const std::string& reason, const std::string& body,
                                const std::vector<std::pair<std::string, std::string>>& headers = {});

private:
    void accept_loop();
    void serve(int fd);

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<int> open_fds_;
    std::vector<HttpRequestSeen> requests_;
};

}  // namespace vt::test
