// GCC 12 misreads the allocation of coroutine frames as mismatched; it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

#include "fakes/fake_web_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace vt::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Any status not listed gets the phrase "Status"; the numeric code in the status line is
// unaffected.
std::string reason_for(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

// Serves one request per connection. It records the request, looks up a scripted reply by exact
// target, and writes a hand-built response so that stalls can fall between the head and the body.
// Any I/O error or cancellation throws and ends the coroutine through the catch.
asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<FakeWebServer::Shared> shared) {
    try {
        beast::flat_buffer buffer;
        beast::http::request<beast::http::string_body> request;
        co_await beast::http::async_read(socket, buffer, request, asio::use_awaitable);
        RecordedRequest recorded;
        recorded.method = std::string(request.method_string());
        recorded.target = std::string(request.target());
        for (const auto& field : request) {
            std::string name(field.name_string());
            // Header names are lowercased, so lookups in the recorded headers do not depend on how
            // the client capitalised them.
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            recorded.headers[name] = std::string(field.value());
        }
        recorded.body = request.body();
        ScriptedReply reply;
        {
            std::lock_guard lock(shared->mutex);
            shared->requests.push_back(recorded);
            // The match uses the full target, query string included. An unscripted target gets 404
            // with an empty body.
            auto it = shared->replies.find(recorded.target);
            if (it != shared->replies.end()) reply = it->second;
            else reply.status = 404;
        }
        // A stalled reply writes nothing at all. The hour-long timer is abandoned only when the
        // context stops in the destructor.
        if (reply.stall) {
            // Hold the connection open until the server goes away.
            asio::steady_timer forever(socket.get_executor(), std::chrono::hours(1));
            co_await forever.async_wait(asio::use_awaitable);
            co_return;
        }
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_for(reply.status) + "\r\n";
        for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
        // An exact Content-Length and Connection: close are appended after the scripted headers,
        // so the client knows where the body ends.
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
        // Stalling after the head gives the client its status and headers but never the body.
        if (reply.stall_after_head) {
            asio::steady_timer forever(socket.get_executor(), std::chrono::hours(1));
            co_await forever.async_wait(asio::use_awaitable);
            co_return;
        }
        co_await asio::async_write(socket, asio::buffer(reply.body), asio::use_awaitable);
        boost::system::error_code ec;
        // The half-close marks the end of the body. The reads that follow drain input until the
        // client closes, which throws and ends the connection through the catch.
        socket.shutdown(tcp::socket::shutdown_send, ec);
        // Let the client read everything before the socket closes.
        char sink[512];
        for (;;) co_await socket.async_read_some(asio::buffer(sink), asio::use_awaitable);
    } catch (const std::exception&) {
        // A client that went away ends its connection; nothing else to do.
    }
}

// An accept error throws out of the loop, and because the coroutine is spawned detached, accepting
// simply stops.
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<FakeWebServer::Shared> shared) {
    for (;;) {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), shared), asio::detached);
    }
}

}  // namespace

FakeWebServer::FakeWebServer(const std::string& bind_address)
    : shared_(std::make_shared<Shared>()) {
    // Port 0 picks a free port on bind_address. The acceptor is moved into the coroutine, which
    // owns it from then on.
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address(bind_address), 0));
    port_ = acceptor.local_endpoint().port();
    // Connections hold shared_ by shared_ptr, so the request log and the replies stay alive for as
    // long as any connection needs them.
    asio::co_spawn(io_, accept_loop(std::move(acceptor), shared_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

FakeWebServer::~FakeWebServer() {
    io_.stop();
    thread_.join();
}

void FakeWebServer::on(const std::string& target, ScriptedReply reply) {
    std::lock_guard lock(shared_->mutex);
    shared_->replies[target] = std::move(reply);
}

std::vector<RecordedRequest> FakeWebServer::requests() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->requests;
}

// Builds a deterministic body of size bytes that cycles through a to z; for example, filler(28) is
// "abc…zab".
std::string filler(std::size_t size) {
    std::string out(size, 'a');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
    return out;
}

}  // namespace vt::test
