// HTTP plugin: the page's fetch, on the shared HTTP client (util/http_client.h).
// The page takes the response head, then the body chunk by chunk, and may
// cancel at any point. A request is let go as soon as it ends, is cancelled,
// its page goes away, or the page leaves it untouched for too long.
//
//   plugin:http|fetch {method, url, headers:[[name,value]...], body (base64), connectTimeout} -> rid
//   plugin:http|fetch_send {rid}       -> {status, statusText, url, headers, hasBody}
//   plugin:http|fetch_read_body {rid}  -> {data (base64), done}
//   plugin:http|fetch_cancel {rid}

#include "util/base64.h"

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/command_registry.h"
#include "shell/plugins/plugins.h"
#include "util/curl_library.h"
#include "util/detached_task.h"
#include "util/http_client.h"
#include "util/os_error.h"
#include "util/text_trim.h"
#include "util/log.h"

namespace vt::shell {
namespace {

namespace asio = boost::asio;
using Notify = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

constexpr const char* kCancelled = "Request cancelled";
// Body bytes one read hands the page at most, of what has arrived already.
constexpr std::size_t kReadGather = 1u << 20;
constexpr int kMaxRedirects = 10;

struct UrlParts {
    std::string scheme, host, port, display;
};

// Parses an absolute URL; `display` leaves out credentials, query and fragment
// so error texts never carry a key that travels in the address.
std::optional<UrlParts> parse_url(const std::string& url) {
    CURLU* handle = curl_url();
    if (!handle) return std::nullopt;
    std::optional<UrlParts> parts;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        auto take = [&](CURLUPart part, unsigned flags = 0) {
            char* value = nullptr;
            std::string out;
            if (curl_url_get(handle, part, &value, flags) == CURLUE_OK && value) out = value;
            curl_free(value);
            return out;
        };
        UrlParts p;
        p.scheme = text::ascii_lower(take(CURLUPART_SCHEME));
        p.host = text::ascii_lower(take(CURLUPART_HOST));
        p.port = take(CURLUPART_PORT, CURLU_DEFAULT_PORT);
        std::string explicit_port = take(CURLUPART_PORT);
        p.display = p.scheme + "://" + p.host + (explicit_port.empty() ? "" : ":" + explicit_port) + take(CURLUPART_PATH);
        parts = std::move(p);
    }
    curl_url_cleanup(handle);
    return parts;
}

// `location` resolved against `base`, as a browser follows a redirect; empty when it cannot be.
std::string resolve_location(const std::string& base, const std::string& location) {
    CURLU* handle = curl_url();
    if (!handle) return {};
    std::string resolved;
    char* value = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(handle, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_URL, &value, 0) == CURLUE_OK && value) {
        resolved = value;
    }
    curl_free(value);
    curl_url_cleanup(handle);
    return resolved;
}

std::string shown(const std::string& url) {
    auto parts = parse_url(url);
    return parts ? parts->display : url;
}

// The grants allow any https URL and any http URL, with or without a port.
Result<UrlParts> check_scope(const std::string& url) {
    VT_TRY_VOID(http::require_curl());
    auto parts = parse_url(url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) {
        std::string text = parts ? parts->display : std::string("the given address");
        return fail("url not allowed on the configured scope: " + text);
    }
    return *parts;
}

using util::base64_encode;

std::optional<std::string> base64_decode(const std::string& text) { return util::base64_decode(text, " \r\n"); }

const char* standard_reason(long status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 529:
            return "Site Overloaded";
        default:
            return "";
    }
}

bool has_null_body(long status) { return status == 101 || status == 103 || status == 204 || status == 205 || status == 304; }

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Why a transfer failed, in words; never the request's headers or body.
std::string failure_reason(const http::TransferFailure& failure) {
    if (failure.code == CURLE_OPERATION_TIMEDOUT) return "operation timed out";
    if (failure.code == CURLE_COULDNT_CONNECT && failure.os_error != 0) {
        return os_error_text(static_cast<int>(failure.os_error));
    }
    return failure.detail;
}

struct RequestSpec {
    std::string method = "GET";
    std::string url;
    std::vector<http::Header> headers;
    std::string body;
    std::optional<long> connect_timeout_ms;
};

// One request of the page and its response. The sending task, the page's
// calls and a cancel meet here.
class PageRequest {
public:
    explicit PageRequest(asio::any_io_executor executor) : notify_(executor, 1) {}

    // Sends the request, following redirects itself so that each hop is checked
    // against the scope and credentials stay with their origin.
    static asio::awaitable<void> send(std::shared_ptr<PageRequest> self, http::Client client, RequestSpec spec);

    ~PageRequest() { release_slot(); }

    void cancel() {
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
        }
        stop_->stop();
        // After the stop, so its transfer is let go before the next one starts.
        release_slot();
        wake();
    }

    // The request holds one of its page's places for open requests until it
    // ends; `release` gives the place back.
    void take_slot(std::function<void()> release) {
        std::lock_guard lock(mutex_);
        slot_release_ = std::move(release);
    }

    // The response head, once the final response's headers have arrived.
    asio::awaitable<Result<Json>> head() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (cancelled_) co_return fail(kCancelled);
                if (head_ready_) co_return head_;
                if (error_) co_return fail(*error_);
            }
            co_await wait();
        }
    }

    // The next bytes of the body; `done` once it has ended.
    asio::awaitable<Result<Json>> read() {
        auto head_seen = co_await head();
        if (!head_seen) co_return std::move(head_seen).take_error();
        {
            std::lock_guard lock(mutex_);
            // The page reads one piece at a time; a second reader would steal the first one's wake-up.
            if (reading_) co_return fail("A read of this body is already waiting");
            reading_ = true;
        }
        auto next = co_await response_->next_chunk(kReadGather);
        bool cancelled;
        {
            std::lock_guard lock(mutex_);
            reading_ = false;
            cancelled = cancelled_;
        }
        if (cancelled) co_return fail(kCancelled);
        if (!next) co_return fail("error decoding response body: " + next.error());
        Json chunk;
        chunk["data"] = next.value() ? base64_encode(*next.value()) : std::string();
        chunk["done"] = !next.value().has_value();
        co_return chunk;
    }

private:
    asio::awaitable<void> wait() {
        boost::system::error_code ec;
        co_await notify_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    }
    void wake() { notify_.try_send(boost::system::error_code{}); }

    void fail_with(std::string text) {
        {
            std::lock_guard lock(mutex_);
            error_ = std::move(text);
        }
        release_slot();
        wake();
    }

    void release_slot() {
        std::function<void()> release;
        {
            std::lock_guard lock(mutex_);
            release = std::exchange(slot_release_, nullptr);
        }
        if (release) release();
    }

    const std::shared_ptr<http::StopSignal> stop_ = std::make_shared<http::StopSignal>();
    Notify notify_;
    std::mutex mutex_;
    bool cancelled_ = false;
    bool head_ready_ = false;
    bool reading_ = false;
    std::optional<std::string> error_;
    std::function<void()> slot_release_;
    Json head_;
    // Set with the head; read by one reader at a time afterwards.
    std::optional<http::Response> response_;
};

asio::awaitable<void> PageRequest::send(std::shared_ptr<PageRequest> self, http::Client client, RequestSpec spec) {
    const std::string first_method = spec.method;
    std::string url = spec.url;
    std::string method = spec.method;
    std::string body = std::move(spec.body);
    auto headers = std::move(spec.headers);
    // Locals live outside the loop: GCC 12 (docs/ARCHITECTURE.md).
    http::Request request;
    Result<http::Response> sent = fail("");
    std::optional<std::string> location;
    std::string next_url;
    Result<UrlParts> target = fail("");
    std::optional<UrlParts> from;
    for (int hop = 0;; ++hop) {
        request = http::Request();
        request.method = method;
        request.url = url;
        request.headers = headers;
        if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") request.body = body;
        if (spec.connect_timeout_ms) request.connect_timeout = std::chrono::milliseconds(*spec.connect_timeout_ms);
        // Only the headers the page set go out (it adds the implied ones itself).
        request.only_given_headers = true;
        request.stop = self->stop_;
        sent = co_await client.send(std::move(request));
        if (self->stop_->stopped()) co_return self->fail_with(kCancelled);
        if (!sent) co_return self->fail_with("error sending request for url (" + shown(url) + "): " + sent.error());
        const http::ResponseHead& head = sent->head();
        if (head.status == 0) co_return self->fail_with("error sending request for url (" + shown(url) + "): no response");
        const int status = head.status;
        location = head.header("location");
        next_url = location ? resolve_location(head.url.empty() ? url : head.url, *location) : std::string();
        if (!is_redirect(status) || next_url.empty()) {
            Json answer;
            answer["status"] = status;
            answer["statusText"] = head.reason.empty() ? standard_reason(status) : head.reason;
            answer["url"] = head.url.empty() ? url : head.url;
            Json list = Json::array();
            for (const auto& h : head.headers) list.push_back(Json::array({text::ascii_lower(h.name), h.value}));
            answer["headers"] = std::move(list);
            answer["hasBody"] = !has_null_body(status) && first_method != "HEAD";
            {
                std::lock_guard lock(self->mutex_);
                self->response_.emplace(std::move(*sent));
                self->head_ = std::move(answer);
                self->head_ready_ = true;
            }
            self->wake();
            co_return;
        }
        if (hop + 1 >= kMaxRedirects) {
            co_return self->fail_with("error following redirect for url (" + shown(url) + "): too many redirects");
        }
        target = check_scope(next_url);
        if (!target) co_return self->fail_with(target.error());
        from = parse_url(url);
        // Credentials go only where the caller sent them, never to another origin.
        if (!from || from->scheme != target->scheme || from->host != target->host || from->port != target->port) {
            std::erase_if(headers, [](const auto& h) {
                auto n = text::ascii_lower(h.name);
                return n == "authorization" || n == "x-api-key" || n == "cookie" || n == "proxy-authorization";
            });
        }
        // 303 (and 301/302 after a POST) continue as a GET without the body.
        if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
            method = "GET";
            body.clear();
            std::erase_if(headers, [](const auto& h) {
                auto n = text::ascii_lower(h.name);
                return n == "content-type" || n == "content-length" || n == "content-encoding";
            });
        }
        url = std::move(next_url);
    }
}

// The plugin's table of live requests, by resource id. A page has at most
// `open_limit` requests open at once, so the descriptors they take stay few;
// further ones wait their turn and start, in the order they came, as earlier
// ones end.
class HttpPlugin : public std::enable_shared_from_this<HttpPlugin> {
public:
    HttpPlugin(std::chrono::milliseconds idle_limit, std::size_t open_limit) : idle_limit_(idle_limit), open_limit_(open_limit) {}

    ~HttpPlugin() {
        for (auto& [rid, entry] : entries_) entry.request->cancel();
    }

    Result<http::Client> client() {
        std::lock_guard lock(mutex_);
        if (!client_) {
            http::ClientOptions options;
            options.accept_compressed = true;
            options.tcp_keepalive = true;
            options.failure_text = failure_reason;
            // A local model service the page talks to gets its prompts and files: only the user's own.
            options.own_loopback_servers_only = true;
            VT_TRY(auto made, http::Client::create(std::move(options)));
            client_.emplace(std::move(made));
        }
        return *client_;
    }

    // Takes a new request of `page` and sends it now, or once the page has room.
    std::uint64_t add(asio::any_io_executor executor, std::shared_ptr<PageRequest> request, std::uint64_t page, http::Client client,
                      RequestSpec spec) {
        std::optional<Start> now;
        std::uint64_t rid;
        {
            std::lock_guard lock(mutex_);
            rid = next_rid_++;
            auto& entry = entries_[rid];
            entry.request = request;
            entry.page = page;
            entry.idle = std::make_unique<asio::steady_timer>(executor);
            arm_locked(rid, entry);
            Start start{std::move(executor), std::move(request), std::move(client), std::move(spec)};
            auto& slots = pages_[page];
            if (slots.open < open_limit_) {
                ++slots.open;
                start.request->take_slot(slot_release(page));
                now = std::move(start);
            } else {
                entry.waiting = std::move(start);
                slots.queue.push_back(rid);
            }
        }
        if (now) begin(std::move(*now));
        return rid;
    }

    // The request for one call of the page; it is not idle until end_call.
    std::shared_ptr<PageRequest> begin_call(std::uint64_t rid) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(rid);
        if (it == entries_.end()) return nullptr;
        ++it->second.calls;
        ++it->second.generation;
        it->second.idle->cancel();
        return it->second.request;
    }

    void end_call(std::uint64_t rid) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(rid);
        if (it == entries_.end()) return;
        if (--it->second.calls == 0) arm_locked(rid, it->second);
    }

    // Cancels the request and lets go of all it holds.
    void drop(std::uint64_t rid) {
        std::shared_ptr<PageRequest> request;
        {
            std::lock_guard lock(mutex_);
            auto it = entries_.find(rid);
            if (it == entries_.end()) return;
            request = std::move(it->second.request);
            if (it->second.waiting) {
                auto slots = pages_.find(it->second.page);
                if (slots != pages_.end()) {
                    std::erase(slots->second.queue, rid);
                    if (slots->second.open == 0 && slots->second.queue.empty()) pages_.erase(slots);
                }
            }
            entries_.erase(it);
        }
        request->cancel();
    }

    void drop_page(std::uint64_t page) {
        std::vector<std::shared_ptr<PageRequest>> gone;
        {
            std::lock_guard lock(mutex_);
            for (auto it = entries_.begin(); it != entries_.end();) {
                if (it->second.page == page) {
                    gone.push_back(std::move(it->second.request));
                    it = entries_.erase(it);
                } else {
                    ++it;
                }
            }
            // Nothing of the page waits any more; its open requests give their places back as they are cancelled.
            if (auto slots = pages_.find(page); slots != pages_.end()) {
                slots->second.queue.clear();
                if (slots->second.open == 0) pages_.erase(slots);
            }
        }
        for (auto& request : gone) request->cancel();
        if (!gone.empty()) logger()->debug("[http] let go of {} request(s) of a page that went away", gone.size());
    }

    std::size_t held() {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    static std::shared_ptr<spdlog::logger> logger() { return log::get("vaxo_trel_lib::shell::http"); }

    // What sending a request takes.
    struct Start {
        asio::any_io_executor executor;
        std::shared_ptr<PageRequest> request;
        http::Client client;
        RequestSpec spec;
    };

    struct Entry {
        std::shared_ptr<PageRequest> request;
        std::uint64_t page = 0;
        int calls = 0;
        std::uint64_t generation = 0;
        std::unique_ptr<asio::steady_timer> idle;
        // Set while the request waits for room on its page.
        std::optional<Start> waiting;
    };

    // A page's open requests and those waiting for room, in the order they came.
    struct PageSlots {
        std::size_t open = 0;
        std::deque<std::uint64_t> queue;
    };

    static void begin(Start start) {
        asio::co_spawn(start.executor, PageRequest::send(std::move(start.request), std::move(start.client), std::move(start.spec)),
                       detached_logged("page HTTP request"));
    }

    std::function<void()> slot_release(std::uint64_t page) {
        return [weak = weak_from_this(), page] {
            if (auto plugin = weak.lock()) plugin->release_slot(page);
        };
    }

    // A request of `page` has ended: the next waiting one, if any, starts.
    void release_slot(std::uint64_t page) {
        std::vector<Start> starting;
        {
            std::lock_guard lock(mutex_);
            auto slots = pages_.find(page);
            if (slots == pages_.end()) return;
            --slots->second.open;
            auto& queue = slots->second.queue;
            while (slots->second.open < open_limit_ && !queue.empty()) {
                auto entry = entries_.find(queue.front());
                queue.pop_front();
                if (entry == entries_.end() || !entry->second.waiting) continue;
                ++slots->second.open;
                entry->second.waiting->request->take_slot(slot_release(page));
                starting.push_back(std::move(*entry->second.waiting));
                entry->second.waiting.reset();
            }
            if (slots->second.open == 0 && queue.empty()) pages_.erase(slots);
        }
        for (auto& start : starting) begin(std::move(start));
    }

    // Starts the idle clock: untouched for `idle_limit_`, the request is let go.
    void arm_locked(std::uint64_t rid, Entry& entry) {
        std::uint64_t generation = ++entry.generation;
        entry.idle->expires_after(idle_limit_);
        entry.idle->async_wait([weak = weak_from_this(), rid, generation](boost::system::error_code ec) {
            if (ec) return;
            if (auto plugin = weak.lock()) plugin->expire(rid, generation);
        });
    }

    void expire(std::uint64_t rid, std::uint64_t generation) {
        {
            std::lock_guard lock(mutex_);
            auto it = entries_.find(rid);
            if (it == entries_.end() || it->second.calls != 0 || it->second.generation != generation) return;
        }
        logger()->debug("[http] let go of request {}: the page left it unread", rid);
        drop(rid);
    }

    const std::chrono::milliseconds idle_limit_;
    const std::size_t open_limit_;
    std::mutex mutex_;
    std::optional<http::Client> client_;
    std::map<std::uint64_t, Entry> entries_;
    std::map<std::uint64_t, PageSlots> pages_;
    std::uint64_t next_rid_ = 1;
};

using PluginPtr = std::shared_ptr<HttpPlugin>;

// Marks a request busy for the length of one page call.
class Call {
public:
    Call(PluginPtr plugin, std::uint64_t rid) : plugin_(std::move(plugin)), rid_(rid), request_(plugin_->begin_call(rid)) {}
    ~Call() {
        if (request_) plugin_->end_call(rid_);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    PageRequest* operator->() const { return request_.get(); }
    explicit operator bool() const { return request_ != nullptr; }

private:
    PluginPtr plugin_;
    std::uint64_t rid_;
    std::shared_ptr<PageRequest> request_;
};

Result<RequestSpec> read_request(const Args& args) {
    RequestSpec spec;
    VT_TRY(spec.url, args.text("url"));
    VT_TRY(auto method, args.optional_text("method"));
    if (method) {
        spec.method = *method;
        std::transform(spec.method.begin(), spec.method.end(), spec.method.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        for (char c : spec.method) {
            if (!std::isalpha(static_cast<unsigned char>(c))) return args.invalid("method", "not a method name");
        }
    }
    const Json& raw = args.raw();
    if (raw.contains("headers") && !raw["headers"].is_null()) {
        const Json& headers = raw["headers"];
        if (!headers.is_array()) return args.invalid("headers", "expected a list of [name, value] pairs");
        for (const auto& pair : headers) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
                return args.invalid("headers", "expected a list of [name, value] pairs");
            }
            std::string name = pair[0].get<std::string>();
            std::string value = pair[1].get<std::string>();
            // A line break in a header would smuggle further headers into the request.
            bool bad =
                name.empty() || name.find_first_of(":\r\n \t") != std::string::npos || value.find_first_of("\r\n") != std::string::npos;
            if (bad) return args.invalid("headers", "invalid header name or value");
            spec.headers.push_back(http::Header{std::move(name), std::move(value)});
        }
    }
    VT_TRY(auto body, args.optional_text("body"));
    if (body) {
        auto bytes = base64_decode(*body);
        if (!bytes) return args.invalid("body", "expected base64 text");
        spec.body = std::move(*bytes);
    }
    VT_TRY(auto timeout, args.optional_u64("connectTimeout"));
    if (timeout) spec.connect_timeout_ms = static_cast<long>(std::min<std::uint64_t>(*timeout, 1u << 30));
    return spec;
}

asio::awaitable<Result<Json>> fetch(PluginPtr plugin, CommandContext ctx) {
    auto spec = read_request(ctx.args);
    if (!spec) co_return std::move(spec).take_error();
    auto scope = check_scope(spec->url);
    if (!scope) co_return std::move(scope).take_error();
    auto client = plugin->client();
    if (!client) co_return std::move(client).take_error();
    auto executor = ctx.app.executor();
    auto request = std::make_shared<PageRequest>(executor);
    co_return Json(plugin->add(executor, std::move(request), ctx.page, std::move(*client), std::move(*spec)));
}

asio::awaitable<Result<Json>> fetch_send(PluginPtr plugin, CommandContext ctx) {
    auto rid = ctx.args.u64("rid");
    if (!rid) co_return std::move(rid).take_error();
    Call request(plugin, *rid);
    if (!request) co_return fail(kCancelled);
    auto head = co_await request->head();
    if (!head) {
        plugin->drop(*rid);
        co_return head;
    }
    Json answer = std::move(*head);
    answer["rid"] = *rid;
    if (!answer["hasBody"].get<bool>()) plugin->drop(*rid);
    co_return answer;
}

asio::awaitable<Result<Json>> fetch_read_body(PluginPtr plugin, CommandContext ctx) {
    auto rid = ctx.args.u64("rid");
    if (!rid) co_return std::move(rid).take_error();
    Call request(plugin, *rid);
    if (!request) co_return fail(kCancelled);
    auto chunk = co_await request->read();
    if (!chunk || (*chunk)["done"].get<bool>()) plugin->drop(*rid);
    co_return chunk;
}

asio::awaitable<Result<Json>> fetch_cancel(PluginPtr plugin, CommandContext ctx) {
    auto rid = ctx.args.u64("rid");
    if (!rid) co_return std::move(rid).take_error();
    plugin->drop(*rid);
    co_return Json(nullptr);
}

}  // namespace

std::function<std::size_t()> register_http_plugin(App& app, CommandRegistry& registry, std::chrono::milliseconds idle_limit,
                                                  std::size_t open_limit) {
    // libcurl is opened and initialised on the first request (util/curl_library.h).
    static const bool initialised = sodium_init() >= 0;
    (void)initialised;
    auto plugin = std::make_shared<HttpPlugin>(idle_limit, open_limit);
    std::weak_ptr<HttpPlugin> weak = plugin;
    app.add_page_gone_sink([weak](std::uint64_t page) {
        if (auto alive = weak.lock()) alive->drop_page(page);
    });
    registry.add_async("plugin:http|fetch", [plugin](CommandContext ctx) { return fetch(plugin, std::move(ctx)); });
    registry.add_async("plugin:http|fetch_send", [plugin](CommandContext ctx) { return fetch_send(plugin, std::move(ctx)); });
    registry.add_async("plugin:http|fetch_read_body", [plugin](CommandContext ctx) { return fetch_read_body(plugin, std::move(ctx)); });
    registry.add_async("plugin:http|fetch_cancel", [plugin](CommandContext ctx) { return fetch_cancel(plugin, std::move(ctx)); });
    return [weak] {
        auto alive = weak.lock();
        return alive ? alive->held() : 0;
    };
}

}  // namespace vt::shell
