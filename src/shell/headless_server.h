#pragma once
// Headless mode: the front end and the command registry served to a browser on
// 127.0.0.1 only, of the app's own user only. Assets over HTTP; calls and events
// over a WebSocket at /ipc?token=TOKEN, refused without the right token or from
// a foreign origin.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/app.h"
#include "core/command_registry.h"
#include "util/accept_loop.h"
#include "util/result.h"

namespace vt::shell {

class PageLink;

class HeadlessServer {
public:
    // How long a connection may take to send one request and take its answer. The
    // page's own requests come at once; a connection left idle (or a request that
    // never ends) gives its place back. Until its first request has come, a
    // connection also gives its place up to a newer one when all are taken
    // (util::ConnectionSlot), so a browser's idle preconnects never keep the page out.
    static constexpr std::chrono::milliseconds kRequestDeadline = util::kFirstRequestDeadline;
    // Connections served at once; the next ones are closed at once.
    static constexpr std::size_t kMaxConnections = 64;

    // `loop` is the main thread's loop: sessions and synchronous commands run on it.
    // The app keeps the event sink the server adds for its whole life, and the runtime's
    // tasks post to the loop: the server and the loop must live as long as the app.
    HeadlessServer(App& app, const CommandRegistry& registry, boost::asio::io_context& loop,
                   std::chrono::milliseconds request_deadline = kRequestDeadline);

    // Binds 127.0.0.1:port (0 picks a free port) and starts accepting.
    Result<std::uint16_t> start(std::uint16_t port);

    std::uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }
    std::string origin() const;
    std::string url() const;

    // Runs `hook` once on the loop, after the first answer (or event) has been
    // written to a page: for work that should not compete with the first call.
    void after_first_message(std::function<void()> hook) { after_first_message_ = std::move(hook); }

    // Session bookkeeping, used by the sessions themselves.
    void attach(const std::shared_ptr<PageLink>& link);
    void detach(const std::shared_ptr<PageLink>& link);
    void message_written();
    bool token_matches(std::string_view candidate) const;
    bool origin_allowed(std::string_view origin) const;
    bool host_allowed(std::string_view host) const;
    util::ListenerLog& listener_log() const { return *listener_log_; }
    std::chrono::milliseconds request_deadline() const { return request_deadline_; }

    App& app() { return app_; }
    const CommandRegistry& registry() const { return registry_; }
    boost::asio::io_context& loop() { return loop_; }

private:
    App& app_;
    const CommandRegistry& registry_;
    boost::asio::io_context& loop_;
    std::chrono::milliseconds request_deadline_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::shared_ptr<util::ListenerLog> listener_log_;
    std::uint16_t port_ = 0;
    std::string token_;
    std::function<void()> after_first_message_;
    std::mutex links_mutex_;
    std::set<std::shared_ptr<PageLink>> links_;
};

// A fresh random token, 32 hex digits.
std::string random_token();

// Whether `candidate` is `token`, in a time that does not tell how much of it matched.
bool same_token(std::string_view candidate, std::string_view token);

}  // namespace vt::shell
