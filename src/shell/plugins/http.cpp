// HTTP plugin: the page's fetch. A request runs on a thread of its own (so many
// streams never wait on one another); the page takes the response head, then
// the body chunk by chunk, and may cancel at any point.
//
//   plugin:http|fetch {method, url, headers:[[name,value]...], body (base64), connectTimeout} -> rid
//   plugin:http|fetch_send {rid}       -> {status, statusText, url, headers, hasBody}
//   plugin:http|fetch_read_body {rid}  -> {data (base64), done}
//   plugin:http|fetch_cancel {rid}

#include "util/base64.h"

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/command_registry.h"
#include "shell/plugins/plugins.h"
#include "util/curl_library.h"
#include "util/log.h"

namespace vt::shell {
namespace {

namespace asio = boost::asio;
using Notify = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

constexpr const char* kCancelled = "Request cancelled";
// Body bytes held for the page before the transfer waits for it to read.
constexpr std::size_t kMaxBuffered = 8u << 20;
constexpr int kMaxRedirects = 10;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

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
        p.scheme = lower(take(CURLUPART_SCHEME));
        p.host = lower(take(CURLUPART_HOST));
        p.port = take(CURLUPART_PORT, CURLU_DEFAULT_PORT);
        std::string explicit_port = take(CURLUPART_PORT);
        p.display = p.scheme + "://" + p.host + (explicit_port.empty() ? "" : ":" + explicit_port) + take(CURLUPART_PATH);
        parts = std::move(p);
    }
    curl_url_cleanup(handle);
    return parts;
}

// The grants allow any https URL and any http URL, with or without a port.
Result<UrlParts> check_scope(const std::string& url) {
    VT_TRY_VOID(http::require_curl());
    auto parts = parse_url(url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) {
        std::string shown = parts ? parts->display : std::string("the given address");
        return fail("url not allowed on the configured scope: " + shown);
    }
    return *parts;
}

using util::base64_encode;

std::optional<std::string> base64_decode(const std::string& text) { return util::base64_decode(text, " \r\n"); }

const char* standard_reason(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 529: return "Site Overloaded";
        default: return "";
    }
}

bool has_null_body(long status) {
    return status == 101 || status == 103 || status == 204 || status == 205 || status == 304;
}

struct RequestSpec {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<long> connect_timeout_ms;
};

// One request and its response, shared by the transfer thread and the page's calls.
class Transfer {
public:
    Transfer(asio::any_io_executor executor, RequestSpec spec) : spec_(std::move(spec)), notify_(executor, 1) {}

    void run();

    void cancel() {
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
        }
        space_.notify_all();
        wake();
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
        for (;;) {
            std::string data;
            bool done = false;
            {
                std::lock_guard lock(mutex_);
                if (cancelled_) co_return fail(kCancelled);
                if (!chunks_.empty()) {
                    while (!chunks_.empty() && data.size() < (1u << 20)) {
                        data += chunks_.front();
                        chunks_.pop_front();
                    }
                    buffered_ -= data.size();
                } else if (error_) {
                    co_return fail(*error_);
                } else if (finished_) {
                    done = true;
                }
            }
            if (!data.empty()) {
                space_.notify_all();
                Json chunk;
                chunk["data"] = base64_encode(data);
                chunk["done"] = false;
                co_return chunk;
            }
            if (done) {
                Json chunk;
                chunk["data"] = "";
                chunk["done"] = true;
                co_return chunk;
            }
            co_await wait();
        }
    }

    bool over() {
        std::lock_guard lock(mutex_);
        return finished_ || error_.has_value();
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
        wake();
    }

    static size_t on_header(char* data, size_t size, size_t count, void* self);
    static size_t on_body(char* data, size_t size, size_t count, void* self);
    static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    RequestSpec spec_;
    Notify notify_;
    std::mutex mutex_;
    std::condition_variable space_;
    bool cancelled_ = false;
    bool head_ready_ = false;
    bool finished_ = false;
    std::optional<std::string> error_;
    Json head_;
    std::deque<std::string> chunks_;
    std::size_t buffered_ = 0;

    // Per hop, touched by the transfer thread only.
    long status_ = 0;
    std::string reason_;
    std::vector<std::pair<std::string, std::string>> response_headers_;
    bool redirecting_ = false;
    CURL* easy_ = nullptr;
};

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line: an interim or a redirect response ended before it.
        self->response_headers_.clear();
        self->reason_.clear();
        auto sp = line.find(' ');
        self->status_ = sp == std::string::npos ? 0 : std::strtol(line.c_str() + sp + 1, nullptr, 10);
        auto sp2 = sp == std::string::npos ? std::string::npos : line.find(' ', sp + 1);
        if (sp2 != std::string::npos) self->reason_ = line.substr(sp2 + 1);
        return size * count;
    }
    if (line.empty()) {
        if (self->status_ >= 100 && self->status_ < 200 && self->status_ != 101) return size * count;
        bool redirect = self->status_ == 301 || self->status_ == 302 || self->status_ == 303 || self->status_ == 307 ||
                        self->status_ == 308;
        bool has_location = std::any_of(self->response_headers_.begin(), self->response_headers_.end(),
                                         [](const auto& h) { return lower(h.first) == "location"; });
        self->redirecting_ = redirect && has_location;
        if (self->redirecting_) return size * count;
        char* effective = nullptr;
        curl_easy_getinfo(self->easy_, CURLINFO_EFFECTIVE_URL, &effective);
        Json head;
        head["status"] = self->status_;
        head["statusText"] = self->reason_.empty() ? standard_reason(self->status_) : self->reason_;
        head["url"] = effective ? effective : self->spec_.url;
        Json headers = Json::array();
        for (const auto& [name, value] : self->response_headers_) headers.push_back(Json::array({name, value}));
        head["headers"] = std::move(headers);
        head["hasBody"] = !has_null_body(self->status_) && self->spec_.method != "HEAD";
        {
            std::lock_guard lock(self->mutex_);
            self->head_ = std::move(head);
            self->head_ready_ = true;
        }
        self->wake();
        return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        auto first = value.find_first_not_of(" \t");
        value = first == std::string::npos ? std::string() : value.substr(first);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        self->response_headers_.emplace_back(lower(line.substr(0, colon)), value);
    }
    return size * count;
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    size_t n = size * count;
    if (self->redirecting_ || n == 0) return n;
    {
        std::unique_lock lock(self->mutex_);
        // Hold the connection while the page has not read what came before.
        self->space_.wait(lock, [self] { return self->cancelled_ || self->buffered_ < kMaxBuffered; });
        if (self->cancelled_) return 0;
        self->chunks_.emplace_back(data, n);
        self->buffered_ += n;
    }
    self->wake();
    return n;
}

int Transfer::on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Transfer*>(self_ptr);
    std::lock_guard lock(self->mutex_);
    return self->cancelled_ ? 1 : 0;
}

// Why a transfer failed, in words; never the request's headers or body.
std::string failure_reason(CURL* easy, CURLcode code, const char* detail) {
    long os_error = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
    if (code == CURLE_OPERATION_TIMEDOUT) return "operation timed out";
    if (code == CURLE_COULDNT_CONNECT && os_error != 0) {
        return std::string(std::strerror(static_cast<int>(os_error))) + " (os error " + std::to_string(os_error) + ")";
    }
    std::string text = detail && *detail ? detail : curl_easy_strerror(code);
    return text;
}

void Transfer::run() {
    std::string url = spec_.url;
    std::string method = spec_.method;
    std::string body = spec_.body;
    auto headers = spec_.headers;
    for (int hop = 0;; ++hop) {
        easy_ = curl_easy_init();
        if (!easy_) return fail_with("error sending request for url (" + parse_url(url)->display + "): out of memory");
        char detail[CURL_ERROR_SIZE] = {0};
        curl_slist* list = nullptr;
        bool has_content_type = false;
        for (const auto& [name, value] : headers) {
            if (lower(name) == "content-type") has_content_type = true;
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            list = curl_slist_append(list, line.c_str());
        }
        // Send only the headers the page set: no form content type, no "Expect".
        if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
        list = curl_slist_append(list, "Expect:");
        status_ = 0;
        redirecting_ = false;
        response_headers_.clear();

        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, detail);
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
        curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
        if (spec_.connect_timeout_ms) curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, *spec_.connect_timeout_ms);
        if (method == "HEAD") {
            curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
        } else if (method != "GET" || !body.empty()) {
            curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
            if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
                curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
                curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data());
            }
        }

        CURLcode code = curl_easy_perform(easy_);
        long status = status_;
        char* next = nullptr;
        std::string next_url;
        if (code == CURLE_OK && redirecting_ && curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &next) == CURLE_OK &&
            next) {
            next_url = next;
        }
        std::string reason = code == CURLE_OK ? "" : failure_reason(easy_, code, detail);
        curl_easy_cleanup(easy_);
        easy_ = nullptr;
        curl_slist_free_all(list);

        bool cancelled;
        bool head_ready;
        {
            std::lock_guard lock(mutex_);
            cancelled = cancelled_;
            head_ready = head_ready_;
        }
        std::string shown = parse_url(url) ? parse_url(url)->display : url;
        if (cancelled) return fail_with(kCancelled);
        if (code != CURLE_OK) {
            if (head_ready) return fail_with("error decoding response body: " + reason);
            return fail_with("error sending request for url (" + shown + "): " + reason);
        }
        if (next_url.empty()) {
            {
                std::lock_guard lock(mutex_);
                finished_ = true;
                if (!head_ready_) error_ = "error sending request for url (" + shown + "): no response";
            }
            wake();
            return;
        }
        if (hop + 1 >= kMaxRedirects) return fail_with("error following redirect for url (" + shown + "): too many redirects");
        auto target = check_scope(next_url);
        if (!target) return fail_with(target.error());
        auto from = parse_url(url);
        // Credentials go only where the caller sent them, never to another origin.
        if (!from || from->scheme != target->scheme || from->host != target->host || from->port != target->port) {
            std::erase_if(headers, [](const auto& h) {
                auto n = lower(h.first);
                return n == "authorization" || n == "x-api-key" || n == "cookie" || n == "proxy-authorization";
            });
        }
        // 303 (and 301/302 after a POST) continue as a GET without the body.
        if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
            method = "GET";
            body.clear();
            std::erase_if(headers, [](const auto& h) {
                auto n = lower(h.first);
                return n == "content-type" || n == "content-length" || n == "content-encoding";
            });
        }
        url = next_url;
    }
}

// The plugin's table of live transfers, by resource id.
class HttpPlugin {
public:
    // Ends every transfer and joins its thread (the process never gets here;
    // a test's registry does).
    ~HttpPlugin() {
        std::vector<Entry> all;
        {
            std::lock_guard lock(mutex_);
            for (auto& [rid, entry] : entries_) all.push_back(std::move(entry));
            entries_.clear();
            for (auto& entry : finished_) all.push_back(std::move(entry));
            finished_.clear();
        }
        for (auto& entry : all) entry.transfer->cancel();
        for (auto& entry : all) {
            if (entry.thread.joinable()) entry.thread.join();
        }
    }

    std::uint64_t start(asio::any_io_executor executor, RequestSpec spec) {
        auto transfer = std::make_shared<Transfer>(executor, std::move(spec));
        std::lock_guard lock(mutex_);
        reap();
        std::uint64_t rid = next_rid_++;
        entries_[rid] = Entry{transfer, std::thread([transfer] { transfer->run(); })};
        return rid;
    }

    std::shared_ptr<Transfer> find(std::uint64_t rid) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(rid);
        return it == entries_.end() ? nullptr : it->second.transfer;
    }

    void forget(std::uint64_t rid) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(rid);
        if (it == entries_.end()) return;
        it->second.transfer->cancel();
        // The thread ends on its own once it sees the cancel; reaped later.
        finished_.push_back(std::move(it->second));
        entries_.erase(it);
    }

private:
    struct Entry {
        std::shared_ptr<Transfer> transfer;
        std::thread thread;
    };

    // Joins the threads of transfers that have ended.
    void reap() {
        std::erase_if(finished_, [](Entry& e) {
            if (!e.transfer->over()) return false;
            if (e.thread.joinable()) e.thread.join();
            return true;
        });
    }

    std::mutex mutex_;
    std::map<std::uint64_t, Entry> entries_;
    std::vector<Entry> finished_;
    std::uint64_t next_rid_ = 1;

};

using PluginPtr = std::shared_ptr<HttpPlugin>;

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
            bool bad = name.empty() || name.find_first_of(":\r\n \t") != std::string::npos ||
                       value.find_first_of("\r\n") != std::string::npos;
            if (bad) return args.invalid("headers", "invalid header name or value");
            spec.headers.emplace_back(std::move(name), std::move(value));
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

asio::awaitable<Result<Json>> fetch(PluginPtr plugin, CommandContext& ctx) {
    auto spec = read_request(ctx.args);
    if (!spec) co_return std::move(spec).take_error();
    auto scope = check_scope(spec->url);
    if (!scope) co_return std::move(scope).take_error();
    co_return Json(plugin->start(ctx.app.executor(), std::move(*spec)));
}

asio::awaitable<Result<Json>> fetch_send(PluginPtr plugin, CommandContext& ctx) {
    auto rid = ctx.args.u64("rid");
    if (!rid) co_return std::move(rid).take_error();
    auto transfer = plugin->find(*rid);
    if (!transfer) co_return fail(kCancelled);
    auto head = co_await transfer->head();
    if (!head) {
        plugin->forget(*rid);
        co_return head;
    }
    Json answer = std::move(*head);
    answer["rid"] = *rid;
    if (!answer["hasBody"].get<bool>()) plugin->forget(*rid);
    co_return answer;
}

asio::awaitable<Result<Json>> fetch_read_body(PluginPtr plugin, CommandContext& ctx) {
    auto rid = ctx.args.u64("rid");
    if (!rid) co_return std::move(rid).take_error();
    auto transfer = plugin->find(*rid);
    if (!transfer) co_return fail(kCancelled);
    auto chunk = co_await transfer->read();
    if (!chunk || (*chunk)["done"].get<bool>()) plugin->forget(*rid);
    co_return chunk;
}

asio::awaitable<Result<Json>> fetch_cancel(PluginPtr plugin, CommandContext& ctx) {
    auto rid = ctx.args.u64("rid");
    if (!rid) co_return std::move(rid).take_error();
    if (auto transfer = plugin->find(*rid)) transfer->cancel();
    co_return Json(nullptr);
}

}  // namespace

void register_http_plugin(CommandRegistry& registry) {
    // libcurl is opened and initialised on the first request (util/curl_library.h).
    static const bool initialised = sodium_init() >= 0;
    (void)initialised;
    auto plugin = std::make_shared<HttpPlugin>();
    registry.add_async("plugin:http|fetch", [plugin](CommandContext& ctx) { return fetch(plugin, ctx); });
    registry.add_async("plugin:http|fetch_send", [plugin](CommandContext& ctx) { return fetch_send(plugin, ctx); });
    registry.add_async("plugin:http|fetch_read_body",
                       [plugin](CommandContext& ctx) { return fetch_read_body(plugin, ctx); });
    registry.add_async("plugin:http|fetch_cancel", [plugin](CommandContext& ctx) { return fetch_cancel(plugin, ctx); });
}

}  // namespace vt::shell
