/*
 * Runs HTTP requests through libcurl on one detached engine thread and hands each response to
 * coroutines as a head followed by a stream of body chunks. Client::send builds a Transfer (easy
 * handle, header and resolve lists, callbacks), queues it to the Engine, and waits until the head
 * is published or the transfer finishes. The engine thread fills the Transfer's mutex-guarded
 * state (head, chunk queue, finished, error) from curl callbacks and wakes the single waiting
 * coroutine by posting its stored handler. Response::next_chunk drains chunks and asks the engine
 * to resume a paused transfer. Dropping a Response or firing a StopSignal abandons the transfer,
 * and the WaiterRegistry service drops the waiters of a runtime that shuts down.
 */
#include "util/http_client.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "util/curl_library.h"
#include "util/log.h"
#include "util/peer_owner.h"
#include "util/url.h"

namespace vt::http {

namespace asio = boost::asio;

namespace {

// Body bytes held for a reader that has not caught up; above the high mark the
// transfer pauses until the reader drains below the low mark.
constexpr std::size_t kHighWater = 1024 * 1024;
// The gap between the marks stops the transfer from toggling pause on every chunk: once paused at
// 1 MiB buffered, it restarts only after the reader has taken at least 768 KiB.
constexpr std::size_t kLowWater = 256 * 1024;

// Case folding is ASCII only: just A–Z are lowered, so any other byte must match exactly, and
// strings of different length are unequal without a scan.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// The front loses only spaces and tabs, the back also CR and LF, so a raw header line sheds its
// line ending along with trailing whitespace.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

class Engine;

}  // namespace

// Returns the first header whose name matches ignoring ASCII case; later duplicates are never
// seen, and an absent name gives nullopt rather than an empty string.
std::optional<std::string> ResponseHead::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

class Transfer;

// Transfers whose reader waits on one runtime. When that runtime shuts down it
// drops their waiters, so the transfer thread never posts to a runtime that is
// gone; it is shut down before the runtime's scheduler.
class WaiterRegistry : public asio::execution_context::service {
public:
    using key_type = WaiterRegistry;
    // Service identity for use_service, so each execution context holds at most one registry.
    static inline asio::execution_context::id id;

    explicit WaiterRegistry(asio::execution_context& context) : service(context) {}

    void add(const std::shared_ptr<Transfer>& t) {
        std::lock_guard lock(mutex_);
        // Keyed by raw pointer but held weakly, so the registry never keeps a transfer alive;
        // adding the same transfer again replaces its entry.
        waiting_[t.get()] = t;
    }
    void remove(Transfer* t) {
        std::lock_guard lock(mutex_);
        waiting_.erase(t);
    }

private:
    void shutdown() override;

    std::mutex mutex_;
    // Guarded by mutex_; wake() calls remove() while holding the transfer's mutex, which fixes the
    // lock order transfer first, registry second.
    std::unordered_map<Transfer*, std::weak_ptr<Transfer>> waiting_;
};

// One request in flight. Fields above the mutex belong to the transfer thread;
// the rest are shared with the reader and guarded by `mutex`.
class Transfer {
public:
    // While the handle sits in the multi, the engine's active_ map holds a shared_ptr to this
    // Transfer, so this destructor runs only after release() has taken the handle out.
    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(header_list);
        curl_slist_free_all(resolve_list);
    }

    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* resolve_list = nullptr;
    std::string request_body;
    // curl writes a failure's detail here; finish() prefers it to curl_easy_strerror whenever its
    // first byte is set.
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::shared_ptr<const ClientOptions> options;
    // Why a connection was refused before the request went out.
    std::string refusal;
    // The head under construction; on_header resets all three at each status line, so only the
    // last head, after interim responses and followed redirects, is published.
    int pending_status = 0;
    std::string pending_reason;
    std::vector<Header> pending_headers;
    // Set once; afterwards on_header ignores further header lines, which can only be trailers.
    bool head_published = false;

    std::mutex mutex;
    // The reader's view of the published head: send() returns once this is true.
    bool head_ready = false;
    ResponseHead head;
    // Body pieces in arrival order; buffered is their total size, compared against the water
    // marks.
    std::deque<std::string> chunks;
    std::size_t buffered = 0;
    // Set when on_body refused data with CURL_WRITEFUNC_PAUSE; the reader clears it and asks the
    // engine to resume.
    bool paused = false;
    bool finished = false;
    // Set together with finished when the transfer failed or was stopped; empty with finished
    // means the body ended normally.
    std::optional<std::string> error;
    // Once set, on_body refuses data, finish() keeps the earlier outcome and Op::Add skips the
    // transfer.
    bool abandoned = false;
    // Records a wake that found no waiter, so a change between the reader's check and its wait is
    // not lost: the next wait completes at once.
    bool signalled = false;
    // Optional rather than empty-able: this Boost's handler move-assignment recurses.
    std::optional<asio::any_completion_handler<void()>> waiter;
    // Keeps the waiter's executor from running out of work while it waits.
    asio::any_io_executor waiter_work;
    // The registry the waiter is listed in, cleared whenever the waiter leaves by wake or drop.
    WaiterRegistry* waiter_registry = nullptr;

    // Wakes the reader; `lock` holds `mutex` and is released.
    void wake(std::unique_lock<std::mutex>& lock) {
        // No one waits yet: leave a signal for the next wait_for_change instead.
        if (!waiter) {
            signalled = true;
            lock.unlock();
            return;
        }
        asio::any_completion_handler<void()> handler(std::move(*waiter));
        waiter.reset();
        auto work = std::move(waiter_work);
        waiter_work = nullptr;
        // Posted under the lock: the runtime's shutdown takes this lock before it goes on.
        asio::post(work, std::move(handler));
        // The posted handler now holds the runtime's work on its own, so the tracked executor copy
        // can go.
        work = nullptr;
        // Unlisted before the lock is released, so the runtime's shutdown no longer treats this
        // transfer as waiting.
        waiter_registry->remove(this);
        waiter_registry = nullptr;
        lock.unlock();
    }

    // Takes the waiter away without running it (its runtime is shutting down).
    void drop_waiter(WaiterRegistry* registry) {
        std::optional<asio::any_completion_handler<void()>> handler;
        asio::any_io_executor work;
        {
            std::lock_guard lock(mutex);
            // A waiter parked with another runtime's registry, or one already woken, leaves
            // nothing for this registry to drop.
            if (waiter_registry != registry || !waiter) return;
            handler = std::move(waiter);
            waiter.reset();
            work = std::move(waiter_work);
            waiter_work = nullptr;
            waiter_registry = nullptr;
        }
        // The waiting coroutine's frame goes here, outside the lock.
        handler.reset();
    }

    // Makes the head gathered so far the response's head (transfer thread).
    void publish_head_locked() {
        // At most once: later calls from on_body or finish() find it already published and do
        // nothing.
        if (head_published) return;
        head_published = true;
        head_ready = true;
        head.status = pending_status;
        // No status line was parsed, so the code curl recorded is used instead.
        if (head.status == 0) {
            long code = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
            head.status = static_cast<int>(code);
        }
        head.reason = std::move(pending_reason);
        head.headers = std::move(pending_headers);
        char* url = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
        // The effective URL is the one reached after followed redirects; it is empty when curl
        // reports none.
        head.url = url ? url : "";
    }

    // Ends the transfer for its reader with `text` and lets go of the body it holds.
    // False when it had ended already.
    bool stop_locked(std::string text) {
        // A second stop, or one after abandon(), changes nothing and returns false so the caller
        // neither wakes the reader nor abandons again.
        if (abandoned) return false;
        abandoned = true;
        // A transfer that already finished keeps its outcome; only an unfinished one takes text as
        // its error.
        if (!finished) {
            finished = true;
            error = std::move(text);
        }
        chunks.clear();
        buffered = 0;
        return true;
    }
};

// The map is swapped out under the registry lock and walked without it, because drop_waiter takes
// the transfer's mutex and wake() takes that mutex before the registry's.
void WaiterRegistry::shutdown() {
    std::unordered_map<Transfer*, std::weak_ptr<Transfer>> waiting;
    {
        std::lock_guard lock(mutex_);
        waiting.swap(waiting_);
    }
    for (auto& [raw, weak] : waiting) {
        // Transfers already destroyed are skipped; drop_waiter ignores those woken meanwhile.
        if (auto t = weak.lock()) t->drop_waiter(this);
    }
}

namespace {

// The initiation for async_initiate: given the coroutine's completion handler, it either posts it
// at once or parks it in the transfer until wake().
struct WaitForChange {
    std::shared_ptr<Transfer> transfer;

    template <class Handler>
    void operator()(Handler handler) const {
        std::unique_lock lock(transfer->mutex);
        // A wake arrived while no one waited: consume it and complete through the handler's own
        // executor without parking.
        if (transfer->signalled) {
            transfer->signalled = false;
            lock.unlock();
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, std::move(handler));
            return;
        }
        auto executor = asio::get_associated_executor(handler);
        // The registry is a service of the handler's execution context, created on first use
        // there, so each runtime keeps its own list.
        auto& registry = asio::use_service<WaiterRegistry>(asio::query(executor, asio::execution::context));
        registry.add(transfer);
        transfer->waiter_registry = &registry;
        // Tracked work keeps the runtime's run loop from returning while its only pending event is
        // on the engine thread.
        transfer->waiter_work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
        // All of this happens under the transfer's mutex, so wake() sees either the signal path or
        // a complete waiter, never half of one.
        transfer->waiter.emplace(std::move(handler));
    }
};

// Waits until the transfer thread wakes the reader (at once if it already did).
// A plain function on purpose: GCC 12 (docs/ARCHITECTURE.md).
asio::awaitable<void> wait_for_change(std::shared_ptr<Transfer> transfer) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void()>(WaitForChange{std::move(transfer)}, asio::use_awaitable);
}

// The one thread that drives every transfer of the process.
class Engine {
public:
    // Initialised once per process: a failure at any step is stored and returned to every later
    // caller, with no second attempt.
    static Result<Engine*> get() {
        static Engine* engine = nullptr;
        static std::string failure;
        static std::once_flag once;
        std::call_once(once, [] {
            if (auto ready = require_curl(); !ready) {
                failure = ready.error();
                return;
            }
            CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
            if (rc != CURLE_OK) {
                failure = curl_easy_strerror(rc);
                return;
            }
            CURLM* multi = curl_multi_init();
            if (!multi) {
                failure = "failed to initialize the transfer engine";
                return;
            }
            // Never destroyed: the thread serves until the process ends.
            engine = new Engine(multi);
            std::thread([] { engine->run(); }).detach();
        });
        if (!engine) return fail(failure);
        return engine;
    }

    // Each call only queues a command; the engine thread does the work on its next round.
    void add(std::shared_ptr<Transfer> t) { command(Op::Add, std::move(t)); }
    void resume(std::shared_ptr<Transfer> t) { command(Op::Resume, std::move(t)); }
    void abandon(std::shared_ptr<Transfer> t) { command(Op::Abandon, std::move(t)); }

private:
    enum class Op { Add, Resume, Abandon };

    explicit Engine(CURLM* multi) : multi_(multi) {}

    // Queues under mutex_, then wakes curl_multi_poll so the thread sees the command at once
    // instead of after its one-second poll.
    void command(Op op, std::shared_ptr<Transfer> t) {
        {
            std::lock_guard lock(mutex_);
            commands_.emplace_back(op, std::move(t));
        }
        curl_multi_wakeup(multi_);
    }

    static bool stopped(Transfer& t) {
        std::lock_guard lock(t.mutex);
        return t.abandoned;
    }

    // The handle leaves the multi before the map drops its reference, so the Transfer and its easy
    // handle outlive the removal.
    void release(CURL* easy) {
        curl_multi_remove_handle(multi_, easy);
        active_.erase(easy);
    }

    void finish(Transfer& t, CURLcode result) {
        std::unique_lock lock(t.mutex);
        // A stopped transfer keeps the reason it was stopped with.
        if (t.abandoned) return;
        t.finished = true;
        // A refusal from on_connected replaces curl's code, so the reader learns why the
        // connection was refused and not only that it aborted.
        if (result != CURLE_OK && !t.refusal.empty()) {
            t.error = t.refusal;
        } else if (result != CURLE_OK) {
            TransferFailure failure;
            failure.code = static_cast<int>(result);
            curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &failure.os_error);
            failure.detail = t.error_buffer[0] ? std::string(t.error_buffer) : std::string(curl_easy_strerror(result));
            // A client-supplied failure_text formats the failure from code, OS error and detail;
            // without one the detail itself is the error.
            t.error = t.options->failure_text ? t.options->failure_text(failure) : failure.detail;
        } else if (!t.head_ready) {
            t.publish_head_locked();
        }
        t.wake(lock);
    }

    // Each round applies queued commands, lets curl make progress, collects finished transfers,
    // then sleeps in curl_multi_poll for up to a second or until command() wakes it.
    void run() {
        for (;;) {
            std::vector<std::pair<Op, std::shared_ptr<Transfer>>> commands;
            {
                std::lock_guard lock(mutex_);
                commands.swap(commands_);
            }
            for (auto& [op, t] : commands) {
                switch (op) {
                    case Op::Add:
                        // A transfer stopped before the engine reached it is never added to the
                        // multi.
                        if (stopped(*t)) break;
                        if (curl_multi_add_handle(multi_, t->easy) == CURLM_OK) {
                            active_.emplace(t->easy, t);
                        } else {
                            // A handle the multi would not take is finished at once with a fixed
                            // detail, so the waiting reader still wakes.
                            std::snprintf(t->error_buffer, sizeof t->error_buffer, "%s", "failed to start the transfer");
                            finish(*t, CURLE_FAILED_INIT);
                        }
                        break;
                    case Op::Resume:
                        // Resume and abandon act only on handles still in the multi; a transfer
                        // that finished meanwhile is left alone.
                        if (active_.count(t->easy)) curl_easy_pause(t->easy, CURLPAUSE_CONT);
                        break;
                    case Op::Abandon:
                        if (active_.count(t->easy)) release(t->easy);
                        break;
                }
            }
            int running = 0;
            curl_multi_perform(multi_, &running);
            int queued = 0;
            // Completion messages for handles no longer tracked, such as abandoned ones already
            // removed, are skipped.
            while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                auto it = active_.find(msg->easy_handle);
                if (it == active_.end()) continue;
                auto t = it->second;
                CURLcode result = msg->data.result;
                release(msg->easy_handle);
                finish(*t, result);
            }
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    CURLM* multi_;
    std::mutex mutex_;
    std::vector<std::pair<Op, std::shared_ptr<Transfer>>> commands_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

// --- libcurl callbacks (transfer thread) -----------------------------------------

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    // The Transfer address was registered as HEADERDATA in configure().
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->head_published) return n;  // trailers
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A status line begins a new head, discarding any head gathered before it.
    if (line.substr(0, 5) == "HTTP/") {
        // A new head begins (an interim response or a redirect curl follows came first).
        t->pending_headers.clear();
        t->pending_status = 0;
        t->pending_reason.clear();
        auto space = line.find(' ');
        if (space != std::string_view::npos) {
            int status = 0;
            std::size_t i = space + 1;
            // The digits after the first space form the status, e.g. "HTTP/1.1 404 Not Found"
            // gives 404 and reason "Not Found", while "HTTP/2 200" gives 200 and an empty reason.
            for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) status = status * 10 + (line[i] - '0');
            t->pending_status = status;
            if (i < line.size() && line[i] == ' ') t->pending_reason = std::string(line.substr(i + 1));
        }
        return n;
    }
    // A blank line ends a head.
    if (line.empty()) {
        const int status = t->pending_status;
        // Interim responses come before the real one (101 ends the exchange itself).
        if (status >= 100 && status < 200 && status != 101) return n;
        bool has_location = false;
        for (const auto& h : t->pending_headers) has_location = has_location || iequals(h.name, "location");
        // A redirect curl will follow is skipped the same way, since its Location leads to the
        // next head; a 3xx without Location is not followed and becomes the response.
        if (t->options->follow_redirects && status >= 300 && status < 400 && has_location) return n;
        std::unique_lock lock(t->mutex);
        t->publish_head_locked();
        t->wake(lock);
        return n;
    }
    // A line starting with space or tab continues the previous header and is joined to it with one
    // space; with no previous header it is parsed like any other line.
    if ((line.front() == ' ' || line.front() == '\t') && !t->pending_headers.empty()) {
        auto& last = t->pending_headers.back().value;
        last += ' ';
        last += trim_ows(line);
        return n;
    }
    auto colon = line.find(':');
    // Lines without a colon are dropped.
    if (colon == std::string_view::npos) return n;
    t->pending_headers.push_back(Header{std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::unique_lock lock(t->mutex);
    // Returning fewer bytes than given makes curl abort with a write error; finish() then keeps
    // the reason the transfer was stopped with.
    if (t->abandoned) return 0;
    // Body arriving before a published head publishes whatever head has been gathered.
    if (!t->head_ready) t->publish_head_locked();
    // An empty delivery stores nothing; returning 0 equals the size given, so curl does not treat
    // it as an error.
    if (n == 0) return 0;
    // Checked before appending: the chunk is refused and curl delivers it again after
    // CURLPAUSE_CONT, so buffered can pass the high mark by at most one chunk.
    if (t->buffered >= kHighWater) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    t->chunks.emplace_back(data, n);
    t->buffered += n;
    t->wake(lock);
    return n;
}

std::string endpoint_text(const sockaddr* sa) {
    char text[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (sa->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    return {};
}

// Points `sa` at "address:port" (same family only); false when it cannot.
bool redirect_endpoint(sockaddr* sa, const std::string& target) {
    // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and 8080 before the
    // brackets are stripped; a non-numeric port parses as 0 and is rejected.
    auto colon = target.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = target.substr(0, colon);
    int port = std::atoi(target.c_str() + colon + 1);
    if (port <= 0 || port > 65535) return false;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Only address and port are rewritten in place; the family stays, so a target of the other
    // family fails to parse and the connection is refused.
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(sa);
        if (::inet_pton(AF_INET, host.c_str(), &in->sin_addr) != 1) return false;
        in->sin_port = htons(static_cast<std::uint16_t>(port));
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(sa);
        if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1) return false;
        in6->sin6_port = htons(static_cast<std::uint16_t>(port));
        return true;
    }
    return false;
}

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    // With routes configured, an endpoint missing from connect_to or with a target that cannot be
    // applied gets CURL_SOCKET_BAD, failing that connect attempt.
    if (!t->options->connect_to.empty()) {
        // A routed client never reaches an endpoint outside its routes.
        auto it = t->options->connect_to.find(endpoint_text(&address->addr));
        if (it == t->options->connect_to.end() || !redirect_endpoint(&address->addr, it->second)) {
            return CURL_SOCKET_BAD;
        }
    }
    // Sockets never leak into child processes.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Before the request goes out on a connection: a loopback server must be this account's own.
int on_connected(void* user, char* server_ip, char* local_ip, int server_port, int local_port) {
    auto* t = static_cast<Transfer*>(user);
    boost::system::error_code server_ec;
    boost::system::error_code local_ec;
    auto server = asio::ip::make_address(server_ip ? server_ip : "", server_ec);
    auto local = asio::ip::make_address(local_ip ? local_ip : "", local_ec);
    // Addresses that cannot be parsed are refused; finish() later reports refusal as the
    // transfer's error.
    if (server_ec || local_ec) {
        t->refusal = "Cannot tell where the connection leads";
        return CURL_PREREQFUNC_ABORT;
    }
    if (server.is_v6() && server.to_v6().is_v4_mapped()) server = asio::ip::make_address_v4(asio::ip::v4_mapped, server.to_v6());
    // Only loopback servers are checked; any other connection goes ahead.
    if (!server.is_loopback()) return CURL_PREREQFUNC_OK;
    auto owned = util::check_own_loopback_server(asio::ip::tcp::endpoint(local, static_cast<std::uint16_t>(local_port)),
                                                 asio::ip::tcp::endpoint(server, static_cast<std::uint16_t>(server_port)));
    if (owned) return CURL_PREREQFUNC_OK;
    // The check's own text becomes the reason the transfer reports.
    t->refusal = owned.error();
    return CURL_PREREQFUNC_ABORT;
}

// True when the URL's host is this machine: "localhost", a name below it, or a
// loopback address (an IPv4-mapped one too).
bool names_loopback(const std::string& url) {
    auto parsed = Url::parse(url);
    if (!parsed) return false;
    std::string host = parsed->host_for_connect().value_or("");
    while (!host.empty() && host.back() == '.') host.pop_back();
    for (char& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return false;
    if (address.is_v6() && address.to_v6().is_v4_mapped()) address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address.is_loopback();
}

std::string pin_entry(const std::string& host, std::uint16_t port, const std::vector<std::string>& addresses) {
    std::string entry = host + ":" + std::to_string(port) + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i) entry += ',';
        const bool v6 = addresses[i].find(':') != std::string::npos;
        entry += v6 ? "[" + addresses[i] + "]" : addresses[i];
    }
    return entry;
}

// The callbacks receive &t, so the Transfer must keep this address for the handle's life, which
// its shared_ptr ownership gives.
Result<void> configure(Transfer& t, const Request& request) {
    t.easy = curl_easy_init();
    if (!t.easy) return fail("failed to initialize a transfer handle");
    CURL* e = t.easy;
    const ClientOptions& o = *t.options;
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals, which it needs when handles run on a thread other than the
    // main one.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
    // Only HTTP and HTTPS are allowed at all; redirect targets are limited further by
    // redirect_protocols.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, o.redirect_protocols.c_str());
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
    if (o.follow_redirects) curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(o.max_redirects));
    if (o.tcp_keepalive) curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    if (!o.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str());
    // A timeout of zero or less leaves the whole transfer without a time limit.
    if (o.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
    if (o.low_speed_limit > 0 && o.low_speed_time.count() > 0) {
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, o.low_speed_limit);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.low_speed_time.count()));
    }
    // A per-request connect timeout overrides the client's.
    auto connect_timeout = request.connect_timeout.value_or(o.connect_timeout);
    if (connect_timeout.count() > 0) {
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
    }
    // An empty string asks curl to offer every encoding it supports and decode the body.
    if (o.accept_compressed) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    // Keeps a proxy's CONNECT response out of on_header, where it would be taken for the response
    // head.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // An empty proxy turns off the one the environment names. This machine is
    // always reached direct: through a proxy, the loopback owner check would
    // see the proxy, not the server behind it.
    if (!o.use_environment_proxy || names_loopback(request.url)) curl_easy_setopt(e, CURLOPT_PROXY, "");
    if (o.own_loopback_servers_only) {
        // A library too old to check the server's account must not send without the check.
        if (curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_connected) != CURLE_OK ||
            curl_easy_setopt(e, CURLOPT_PREREQDATA, &t) != CURLE_OK) {
            return fail("this libcurl cannot check who holds a loopback port");
        }
    }

    bool has_content_type = false;
    for (const auto& h : request.headers) {
        has_content_type = has_content_type || iequals(h.name, "content-type");
        // An empty value is written "Name;", which curl sends as a header with no value; "Name:"
        // alone would remove the header instead.
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    if (request.only_given_headers && !has_content_type) {
        // "Content-Type:" with nothing after it removes the header curl adds by itself for a POST
        // body.
        t.header_list = curl_slist_append(t.header_list, "Content-Type:");
    }
    // No "Expect: 100-continue" round trip before a body.
    t.header_list = curl_slist_append(t.header_list, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

    // GET and HEAD have dedicated options; POST is curl's default once POSTFIELDS is set, and any
    // other method is sent as a custom request.
    if (request.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // The body is copied into the Transfer because curl reads POSTFIELDS by pointer; the explicit
    // size allows zero bytes, so a POST without a body sends an empty one.
    if (request.body || request.method == "POST") {
        t.request_body = request.body.value_or("");
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request_body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request_body.data());
    }

    for (const auto& pin : request.pins) {
        // A pin with no addresses adds nothing.
        if (pin.addresses.empty()) continue;
        // The name with and without a final dot, so either spelling stays pinned.
        std::string bare = pin.host;
        while (!bare.empty() && bare.back() == '.') bare.pop_back();
        t.resolve_list = curl_slist_append(t.resolve_list, pin_entry(bare, pin.port, pin.addresses).c_str());
        t.resolve_list = curl_slist_append(t.resolve_list, pin_entry(bare + ".", pin.port, pin.addresses).c_str());
    }
    // Pinned names connect to the given addresses without a DNS lookup.
    if (t.resolve_list) curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolve_list);

    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    return {};
}

// Marks abandoned under the lock, so repeat calls do nothing, then has the engine pull the handle;
// unlike StopSignal::stop it sets no error and wakes no one.
void abandon(const std::shared_ptr<Transfer>& t) {
    {
        std::lock_guard lock(t->mutex);
        if (t->abandoned) return;
        t->abandoned = true;
    }
    auto engine = Engine::get();
    if (engine) (*engine)->abandon(t);
}

}  // namespace

// --- StopSignal ------------------------------------------------------------------

void StopSignal::stop() {
    // stopped_ is latched before the transfer is looked at, so a transfer bound later is refused
    // by bind().
    std::shared_ptr<Transfer> transfer;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        transfer = transfer_.lock();
    }
    // Nothing bound yet: send() sees the stop through bind()'s result.
    if (!transfer) return;
    {
        std::unique_lock lock(transfer->mutex);
        // The lock is held through wake(), which releases it.
        if (!transfer->stop_locked("the request was stopped")) return;
        transfer->wake(lock);
    }
    auto engine = Engine::get();
    if (engine) (*engine)->abandon(transfer);
}

bool StopSignal::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

// False when stop() came first, so send() refuses to start the transfer.
bool StopSignal::bind(const std::shared_ptr<Transfer>& transfer) {
    std::lock_guard lock(mutex_);
    transfer_ = transfer;
    return !stopped_;
}

// --- Response --------------------------------------------------------------------

Response::Response(std::shared_ptr<Transfer> transfer, ResponseHead head) : transfer_(std::move(transfer)), head_(std::move(head)) {}

// The moved-from Response is left without a transfer, so its destructor abandons nothing.
Response::Response(Response&& other) noexcept : transfer_(std::move(other.transfer_)), head_(std::move(other.head_)) {}

Response& Response::operator=(Response&& other) noexcept {
    if (this != &other) {
        // Assignment abandons the transfer being replaced.
        if (transfer_) abandon(transfer_);
        transfer_ = std::move(other.transfer_);
        head_ = std::move(other.head_);
    }
    return *this;
}

Response::~Response() {
    if (transfer_) abandon(transfer_);
}

// With gather 0 no merging happens: each call returns one chunk as it arrived.
asio::awaitable<Result<std::optional<std::string>>> Response::next_chunk() { return next_chunk(0); }

asio::awaitable<Result<std::optional<std::string>>> Response::next_chunk(std::size_t gather) {
    // Locals live outside the loop: GCC 12 (docs/ARCHITECTURE.md).
    std::optional<std::string> chunk;
    std::optional<std::string> error;
    bool ended = false;
    bool resume = false;
    for (;;) {
        {
            std::unique_lock lock(transfer_->mutex);
            if (!transfer_->chunks.empty()) {
                chunk = std::move(transfer_->chunks.front());
                transfer_->chunks.pop_front();
                // Queued chunks are merged while the total stays within gather: with gather 64 KiB
                // and 16 KiB chunks, four come back as one; the first chunk is taken whole even
                // when larger.
                while (!transfer_->chunks.empty() && chunk->size() + transfer_->chunks.front().size() <= gather) {
                    *chunk += transfer_->chunks.front();
                    transfer_->chunks.pop_front();
                }
                transfer_->buffered -= chunk->size();
                // A paused transfer is resumed once the buffer falls to the low mark or below.
                if (transfer_->paused && transfer_->buffered <= kLowWater) {
                    transfer_->paused = false;
                    resume = true;
                }
            } else if (transfer_->finished) {
                ended = true;
                error = transfer_->error;
            }
        }
        if (chunk || ended) break;
        // Nothing new yet: sleep until the transfer thread wakes this reader.
        co_await wait_for_change(transfer_);
    }
    // The engine is asked outside the transfer's lock, which command() does not need.
    if (resume) {
        auto engine = Engine::get();
        if (engine) (*engine)->resume(transfer_);
    }
    if (error) co_return Result<std::optional<std::string>>(fail(*error));
    // nullopt here means the body has ended.
    co_return Result<std::optional<std::string>>(std::move(chunk));
}

asio::awaitable<Result<std::string>> Response::read_all() {
    std::string body;
    // Starts as an empty success so that read_all fails only on an error from next_chunk.
    Result<std::optional<std::string>> next = std::optional<std::string>();
    for (;;) {
        next = co_await next_chunk();
        if (!next) break;
        if (!next.value()) break;
        body += *next.value();
    }
    if (!next) co_return fail(next.error());
    co_return body;
}

// --- Client ----------------------------------------------------------------------

Client::Client(ClientOptions options) : options_(std::make_shared<const ClientOptions>(std::move(options))) {}

Result<Client> Client::create(ClientOptions options) {
    // Fails when the engine could not start.
    VT_TRY(auto engine, Engine::get());
    (void)engine;
    // A handle made and dropped at once tells whether the library can serve us.
    CURL* probe = curl_easy_init();
    if (!probe) return fail("failed to initialize a transfer handle");
    curl_easy_cleanup(probe);
    return Client(std::move(options));
}

asio::awaitable<Result<Response>> Client::send(Request request) const {
    VT_CO_TRY(auto engine, Engine::get());
    auto transfer = std::make_shared<Transfer>();
    transfer->options = options_;
    VT_CO_TRY_VOID(configure(*transfer, request));
    // A stop that fired before binding ends the request before it is queued.
    if (request.stop && !request.stop->bind(transfer)) co_return fail("the request was stopped");
    engine->add(transfer);

    std::optional<ResponseHead> head;
    std::optional<std::string> error;
    for (;;) {
        {
            std::lock_guard lock(transfer->mutex);
            // The head is copied out, so the Response owns its own head apart from the Transfer.
            if (transfer->head_ready) head = transfer->head;
            else if (transfer->finished) error = transfer->error.value_or("connection closed before a response");
        }
        if (head || error) break;
        // Woken by the header callback, the body callback or finish().
        co_await wait_for_change(transfer);
    }
    // A failed transfer has ended already; nothing is left to stop.
    if (error) co_return fail(*error);
    co_return Response(transfer, std::move(*head));
}

}  // namespace vt::http
