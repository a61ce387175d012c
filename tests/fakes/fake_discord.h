#pragma once
// A loopback Discord: the gateway over plain ws:// (hello, identify, READY,
// heartbeat acknowledgements, resume) and the REST calls a bot makes, on one
// port. The test pushes gateway events and reads what the client did.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "util/json.h"

namespace vt::test {

class FakeDiscord {
public:
    struct Sent {
        std::string channel;
        std::string content;
        Json body;  // the whole JSON body of the send
    };

    explicit FakeDiscord(std::string token, std::string bot_id = "999", std::string bot_name = "HelperBot");
    ~FakeDiscord();

    std::string api_base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v10"; }
    std::string gateway_url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/gateway"; }

    // Gateway control, applied to the live session.
    void dispatch_message(Json d);
    void request_reconnect();
    void drop_connection();
    void close_with(std::uint16_t code);
    void set_heartbeat_interval(int milliseconds);
    // The next message send is answered 429 with this retry_after (seconds).
    void rate_limit_next_send(double retry_after);

    // Observations.
    std::vector<Json> identifies();  // "d" of each identify
    std::vector<Json> resumes();     // "d" of each resume
    std::vector<std::string> upgrade_paths();
    int heartbeats();
    bool session_ready();  // READY or RESUMED sent on the live session
    std::vector<Sent> sent();
    std::vector<std::string> typing();
    int rate_limited_answers();

private:
    struct Session;
    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
    boost::asio::awaitable<void> gateway(std::shared_ptr<Session> session);
    void post_frame(Json frame);

    std::string token_;
    std::string bot_id_;
    std::string bot_name_;
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    int port_ = 0;
    std::thread thread_;

    std::mutex mutex_;
    std::shared_ptr<Session> live_;
    int heartbeat_interval_ = 45000;
    double rate_limit_ = -1;
    int rate_limited_ = 0;
    int sequence_ = 0;
    std::vector<Json> identifies_;
    std::vector<Json> resumes_;
    std::vector<std::string> upgrade_paths_;
    int heartbeats_ = 0;
    std::vector<Sent> sent_;
    std::vector<std::string> typing_;
};

}  // namespace vt::test
