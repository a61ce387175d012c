#pragma once
// A loopback HTTP/1.1 server that answers each request target with a scripted
// reply and records what it received. Stands in for web pages and HTTP APIs.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace vt::test {

struct RecordedRequest {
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

class FakeWebServer {
public:
    explicit FakeWebServer(const std::string& bind_address = "127.0.0.1");
    ~FakeWebServer();
    FakeWebServer(const FakeWebServer&) = delete;
    FakeWebServer& operator=(const FakeWebServer&) = delete;

    // Scripts the reply for a request target (path and query); unknown targets get 404.
    void on(const std::string& target, ScriptedReply reply);
    std::uint16_t port() const { return port_; }
    std::vector<RecordedRequest> requests() const;

    struct Shared {
        std::mutex mutex;
        std::map<std::string, ScriptedReply> replies;
        std::vector<RecordedRequest> requests;
    };

private:
    boost::asio::io_context io_;
    std::shared_ptr<Shared> shared_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A plain text body of `size` bytes.
std::string filler(std::size_t size);

}  // namespace vt::test
