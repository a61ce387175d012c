/*
 * Serves scripted HTTP/1.1 replies on loopback for tests. The constructor listens on a
 * kernel-chosen port and starts an acceptor thread, which gives each connection its own worker
 * running serve. serve reads one request, records it and wakes wait_for_requests, then hands it to
 * the test's handler or to answer_from_table, which uses replies set through on. Stalling replies
 * park the worker until the destructor sets stopping_, shuts every socket and joins all threads.
 * mutex_ guards the reply table, request log, open sockets and worker list that these threads
 * share.
 */
#include "fakes/scripted_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace vt::test {

namespace {

// Gives the reason phrase for the status line; codes not listed get the generic text "Status", and
// the number itself is still sent.
std::string reason_for(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

}  // namespace

ScriptedHttpServer::ScriptedHttpServer(const std::string& bind_address) : ScriptedHttpServer(Handler(), bind_address) {}

ScriptedHttpServer::ScriptedHttpServer(Handler handler, const std::string& bind_address)
    : handler_(std::move(handler)), bind_address_(bind_address) {
    // An empty handler means table mode; the lambda captures this, so it reads the table of the
    // live server object.
    if (!handler_) {
        handler_ = [this](const HttpRequestSeen& request, const std::function<bool(const std::string&)>& write) {
            answer_from_table(request, write);
        };
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The zeroed port asks the kernel for a free one; any failure closes the socket and throws
    // before a thread is started.
    if (::inet_pton(AF_INET, bind_address.c_str(), &addr.sin_addr) != 1 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("cannot listen on " + bind_address);
    }
    // Reads back the chosen port so port() and base() report where clients must connect.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

// Sets stopping_ under the lock so a worker in hold_until_stopped cannot miss the wake-up, and
// shuts open sockets so that blocked recv and send calls in workers return.
ScriptedHttpServer::~ScriptedHttpServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    stopped_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Shutting the listening socket just above makes accept4 fail, and with stopping_ set the
    // acceptor returns instead of retrying.
    acceptor_.join();
    ::close(listen_fd_);
    {
        // A second pass covers connections accepted after the first pass but before the acceptor
        // stopped.
        std::lock_guard lock(mutex_);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& worker : workers_) worker.join();
}

std::vector<HttpRequestSeen> ScriptedHttpServer::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

// The predicate is checked under the lock, so requests recorded before the call count too; returns
// false if `limit` passes first.
bool ScriptedHttpServer::wait_for_requests(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return seen_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void ScriptedHttpServer::on(const std::string& target, ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    replies_[target] = std::move(reply);
}

// Scripted headers come before Content-Length and Connection: close; status 404, reason "Not
// Found" and body "{}" give "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\nConnection:
// close\r\n\r\n{}".
std::string ScriptedHttpServer::response(int status, const std::string& reason, const std::string& body,
                                         const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return text;
}

void ScriptedHttpServer::hold_until_stopped() {
    std::unique_lock lock(mutex_);
    stopped_.wait(lock, [this] { return stopping_.load(); });
}

// Copies the reply out under the lock so that writing and stalling happen without holding mutex_;
// a target with no entry keeps the defaults except for status 404.
void ScriptedHttpServer::answer_from_table(const HttpRequestSeen& request, const std::function<bool(const std::string&)>& write) {
    ScriptedReply reply;
    {
        std::lock_guard lock(mutex_);
        auto it = replies_.find(request.target);
        if (it != replies_.end()) reply = it->second;
        else reply.status = 404;
    }
    if (reply.stall) return hold_until_stopped();
    std::string text = response(reply.status, reason_for(reply.status), reply.body, reply.headers);
    if (reply.stall_after_head) {
        // Cutting the body's length off the end leaves the head, which still announces that
        // length; with body "abc" the client waits for three bytes that never come.
        write(text.substr(0, text.size() - reply.body.size()));
        return hold_until_stopped();
    }
    write(text);
}

void ScriptedHttpServer::accept_loop() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        std::lock_guard lock(mutex_);
        // The worker list and open sockets are guarded because the destructor walks them from
        // another thread.
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}
void ScriptedHttpServer::serve(int fd) {
    std::string data;
    char buf[8192];
    std::size_t head_end;
    // Reads until the blank line that ends the head; a peer that closes first leaves the request
    // unrecorded.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        data.append(buf, static_cast<std::size_t>(n));
    }
    HttpRequestSeen request;
    std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // The method runs to the first space and the target lies between the first and last space, so
    // "GET /api/tags HTTP/1.1" gives "GET" and "/api/tags".
    request.method = first.substr(0, first.find(' '));
    request.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            // Names are lower-cased so that lookups such as content-length match any spelling; a
            // repeated name keeps its last value, and lines without a colon are skipped.
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            request.headers[name] = value;
        }
        pos = end + 2;
    }
    // Bytes read past the head already belong to the body; more are read only up to
    // Content-Length, and a body without that header, such as a chunked one, stays as first read.
    request.body = data.substr(head_end + 4);
    std::size_t length = request.headers.count("content-length") ? std::stoul(request.headers["content-length"]) : 0;
    while (request.body.size() < length) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.body.append(buf, static_cast<std::size_t>(n));
    }
    {
        // Recording happens before the handler runs, so wait_for_requests can return while a
        // handler is still writing or stalled.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    seen_.notify_all();
    handler_(request, [fd](const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // Loops over partial sends; MSG_NOSIGNAL turns a closed peer into a false result
            // instead of SIGPIPE.
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    });
    ::shutdown(fd, SHUT_WR);
    // Drain until the client closes, so it sees the whole answer.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {}
    // The descriptor is dropped from open_fds_ under the lock before it is closed, so the
    // destructor never shuts a closed or reused descriptor number.
    std::lock_guard lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
}

std::string filler(std::size_t size) {
    std::string out(size, 'a');
    // Cycles through the alphabet, so filler(28) is "abcdefghijklmnopqrstuvwxyzab".
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
    return out;
}

}  // namespace vt::test
