/*
 * Runs a one-shot helper container that shares a bot container's network to fetch a URL or call a
 * search endpoint, and turns its output into a status, header fields and a body. The builders make
 * the engine's run arguments and a curl configuration text that the helper reads from standard
 * input. run_network_helper starts the engine, writes that text and closes standard input, then
 * gathers standard output, standard error and the exit status, and hands the output to
 * parse_http_response. web_fetch_once and web_search only build their configuration and call
 * run_network_helper.
 */
#include "container_runtime/network_helper.h"

#include <cctype>
#include <functional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "container_runtime/container_runtime.h"
#include "container_runtime/engine_output.h"
#include "util/child_process.h"
#include "util/utf8.h"
#include "util/web_headers.h"

namespace vt::container_runtime {

namespace asio = boost::asio;

// parse_http_response stores each name lower-cased, so a name asked with capitals, such as
// "Content-Type", finds nothing.
std::optional<std::string> NetworkHelperResponse::header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

// "container:<name>" joins the bot container's network namespace, so the request leaves from the
// bot's network; the second label ties the helper to that container's name.
std::vector<std::string> build_network_helper_args(std::string_view container_name) {
    std::vector<std::string> args = {"run",
                                     "--rm",
                                     "-i",
                                     "--label",
                                     kHelperLabel,
                                     "--label",
                                     std::string(kHelperForLabel) + "=" + std::string(container_name),
                                     "--network",
                                     "container:" + std::string(container_name),
                                     "--cap-drop",
                                     "ALL",
                                     "--security-opt",
                                     "no-new-privileges",
                                     "--pids-limit",
                                     kHelperPidsLimit,
                                     "--read-only",
                                     "--tmpfs",
                                     "/tmp:rw,noexec,nosuid,nodev",
                                     "--user",
                                     kHelperUser};
    // No "--userns=keep-id": the helper mounts nothing, and in a user namespace
    // of its own rootless Podman cannot mount /sys over the bot's network.
    args.push_back(kWebHelperImage);
    // The arguments after the image go to it: "-K -" reads the configuration from standard input,
    // which run_network_helper writes and then closes.
    args.push_back("-K");
    args.push_back("-");
    return args;
}

// Only backslash, double quote and newline are escaped, as a quoted curl configuration value
// needs; for example `say "hi"` becomes `say \"hi\"`.
std::string escape_curl_config_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// Writes a bare switch, such as "silent = true".
void config_flag(std::string& out, std::string_view key) {
    out += key;
    out += " = true\n";
}

// A quoted value, escaped so no outside text can end the value or the line.
void config_value(std::string& out, std::string_view key, std::string_view value) {
    out += key;
    out += " = \"";
    out += escape_curl_config_value(value);
    out += "\"\n";
}

// Quiet but with errors, the response head before the body, decoded encodings,
// 15 seconds in all, and the URL taken literally ("[" and "{" are no globs).
std::string helper_config_head(std::size_t max_size) {
    std::string out;
    config_flag(out, "silent");
    config_flag(out, "show-error");
    config_flag(out, "include");
    config_flag(out, "compressed");
    config_flag(out, "globoff");
    // No proxy the engine passes into the container: one would resolve the checked name anew.
    config_value(out, "noproxy", "*");
    // Both curl limits are 15 seconds; run_network_helper's own timeout is separate and also
    // bounds the engine's start.
    config_value(out, "connect-timeout", "15");
    config_value(out, "max-time", "15");
    // curl gives up on a body larger than `max_size` instead of storing it.
    config_value(out, "max-filesize", std::to_string(max_size));
    return out;
}

}  // namespace

std::string build_fetch_helper_config(const std::string& url, const std::string& host, std::uint16_t port,
                                      const std::vector<asio::ip::address>& addresses) {
    std::string out = helper_config_head(kHelperFetchLimit);
    // Asks only for the first kHelperFetchLimit bytes; with a limit of 1000 the value is "0-999".
    config_value(out, "range", "0-" + std::to_string(kHelperFetchLimit - 1));
    config_value(out, "header", std::string("Accept: ") + kWebAccept);
    // With no addresses curl resolves the host itself.
    if (!addresses.empty()) {
        // curl must connect where the host's address check looked, not resolve anew.
        std::string entry = host + ":" + std::to_string(port) + ":";
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            if (i > 0) entry += ",";
            entry += addresses[i].is_v6() ? "[" + addresses[i].to_string() + "]" : addresses[i].to_string();
        }
        config_value(out, "resolve", entry);
    }
    config_value(out, "url", url);
    return out;
}

std::string build_search_helper_config(std::string_view url, std::string_view api_key, std::string_view body, std::size_t max_size) {
    std::string out = helper_config_head(max_size);
    config_value(out, "header", "Accept: application/json");
    config_value(out, "header", "Content-Type: application/json");
    // The key goes through config_value, so a quote or newline in it cannot end the value or add a
    // line.
    config_value(out, "header", "Authorization: Bearer " + std::string(api_key));
    config_value(out, "request", "POST");
    config_value(out, "data", body);
    config_value(out, "url", url);
    return out;
}

namespace {

// One header field (a line and the folded lines that continue it) as Boost.Beast's
// parser reads it: the name lower-cased, the value with its folds joined by spaces.
// Nothing when the lines are not a well-formed field.
std::optional<std::pair<std::string, std::string>> read_header_field(std::string_view lines) {
    namespace http = boost::beast::http;
    // The status line is read apart; a plain one carries the field here.
    std::string head = "HTTP/1.1 200 OK\r\n";
    head.append(lines);
    head += "\r\n\r\n";
    http::response_parser<http::empty_body> parser;
    // Not eager, so the parser stops after the head; the header limit is the text's own size, so
    // only a malformed field is refused.
    parser.eager(false);
    parser.header_limit(static_cast<std::uint32_t>(head.size()));
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    parser.put(asio::buffer(head), ec);
    if (ec || !parser.is_header_done()) return std::nullopt;
    const auto& fields = parser.get();
    // Lines that parse to no field at all give nothing.
    if (fields.begin() == fields.end()) return std::nullopt;
    std::string name = utf8::lossy(fields.begin()->name_string());
    // Lower-cases ASCII letters only.
    for (auto& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return std::pair(std::move(name), utf8::lossy(fields.begin()->value()));
}

}  // namespace

Result<NetworkHelperResponse> parse_http_response(std::string_view bytes) {
    std::size_t head_end = bytes.find("\r\n\r\n");
    // Set before the check and set again when the head ends in bare newlines; the body is
    // everything after the blank line.
    std::size_t body_start = head_end + 4;
    if (head_end == std::string_view::npos) {
        head_end = bytes.find("\n\n");
        if (head_end == std::string_view::npos) return fail("Web helper returned an invalid HTTP response");
        body_start = head_end + 2;
    }
    std::string_view head = bytes.substr(0, head_end);
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    // Splits the head on LF and drops a trailing CR, so both line endings give the same lines.
    while (pos < head.size()) {
        auto end = head.find('\n', pos);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        pos = end + 1;
    }
    if (lines.empty()) return fail("Web helper response was missing a status line");
    // curl writes the status line of every protocol version ("HTTP/2 200"), so it is
    // read here; the fields below go through Beast's parser.
    const std::string status_line = utf8::lossy(lines.front());
    std::vector<std::string> parts;
    {
        std::size_t i = 0;
        // Takes the first two whitespace-separated words: "HTTP/2 200 OK" gives "HTTP/2" and
        // "200"; the reason text is ignored.
        while (i < status_line.size() && parts.size() < 2) {
            while (i < status_line.size() && std::isspace(static_cast<unsigned char>(status_line[i]))) ++i;
            std::size_t start = i;
            while (i < status_line.size() && !std::isspace(static_cast<unsigned char>(status_line[i]))) ++i;
            if (i > start) parts.push_back(status_line.substr(start, i - start));
        }
    }
    auto invalid = [&] { return fail("Invalid HTTP status line: " + status_line); };
    if (parts.size() < 2) return invalid();
    std::string_view digits = parts[1];
    // A leading '+' is accepted; any other non-digit is refused.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return invalid();
    std::uint32_t status = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return invalid();
        status = status * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so the value never passes 655359 and cannot wrap; "200" goes
        // 2, 20, 200.
        if (status > 65535) return invalid();
    }
    NetworkHelperResponse response;
    response.status = static_cast<std::uint16_t>(status);
    // Each field with the folded lines that follow it; a line that is no field
    // (no name, or a name that is no token) is passed over.
    for (std::size_t i = 1; i < lines.size();) {
        std::string field(lines[i]);
        for (++i; i < lines.size() && !lines[i].empty() && (lines[i].front() == ' ' || lines[i].front() == '\t'); ++i) {
            field += "\r\n";
            field += lines[i];
        }
        // A later field with the same name replaces the earlier value.
        if (auto read = read_header_field(field)) response.headers[read->first] = std::move(read->second);
    }
    // The body is kept byte for byte, not decoded as text.
    response.body = std::string(bytes.substr(body_start));
    return response;
}

namespace {

// The error is ignored so that a wait cancelled by the other branch of `||` ends quietly.
asio::awaitable<void> sleep_ms(std::uint64_t ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(ms));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

struct HelperOutput {
    std::string out;
    std::string err;
    ExitStatus status;
};

// Reading both pipes while waiting keeps the child from stalling on a full pipe; `&&` finishes
// only when all three finish. The child is passed by reference and must outlive the coroutine.
asio::awaitable<HelperOutput> collect_helper(std::reference_wrapper<ChildProcess> child) {
    using namespace asio::experimental::awaitable_operators;
    auto [out, err, status] = co_await (child.get().read_all() && child.get().read_all_stderr() && child.get().wait());
    HelperOutput output;
    output.out = std::move(out);
    output.err = std::move(err);
    output.status = status;
    co_return output;
}

}  // namespace

asio::awaitable<Result<NetworkHelperResponse>> ContainerRuntime::run_network_helper(std::string bot_id, std::string config,
                                                                                    std::optional<std::uint64_t> timeout_ms) {
    using namespace asio::experimental::awaitable_operators;
    auto info = container_of(bot_id);
    if (!info) co_return fail("No container for bot '" + bot_id + "'");
    // The write and the collection each get the whole timeout, so a call can take up to twice it.
    const std::uint64_t timeout = timeout_ms.value_or(kHelperTimeoutMs);
    std::string timed_out = "Web helper timed out after " + std::to_string(timeout) + "ms";
    SpawnOptions options;
    options.executable = info->runtime_bin;
    options.arguments = build_network_helper_args(info->container_name);
    auto executor = co_await asio::this_coro::executor;
    auto spawned = ChildProcess::spawn(executor, options);
    if (!spawned) co_return fail("Failed to start web helper container: " + spawned.error());
    std::unique_ptr<ChildProcess> child = std::move(spawned).value();

    // An engine that never reads its input must not hold the caller forever.
    auto wrote = co_await (child->write(std::move(config)) || sleep_ms(timeout));
    // Index 1 means the timer finished first and `||` cancelled the write; the child is killed and
    // waited for before returning.
    if (wrote.index() == 1) {
        child->kill();
        co_await child->wait();
        co_return fail(timed_out);
    }
    auto& write_result = std::get<0>(wrote);
    if (!write_result) {
        child->kill();
        co_await child->wait();
        co_return fail("Failed to write helper config: " + write_result.error());
    }
    // Closing standard input ends the configuration, so the helper can start its request.
    child->close_stdin();

    auto first = co_await (collect_helper(*child) || sleep_ms(timeout));
    if (first.index() == 1) {
        child->kill();
        co_await child->wait();
        co_return fail(timed_out);
    }
    HelperOutput output = std::get<0>(std::move(first));
    // Only a failed exit fails here; a completed HTTP error such as 404 comes back as a response
    // with that status.
    if (!output.status.success()) {
        std::string detail = trimmed(output.err);
        auto start = detail.find_first_not_of('"');
        auto end = detail.find_last_not_of('"');
        // Trims quotes at both ends: "\"bad\"" gives "bad", and text of only quotes gives an empty
        // detail.
        detail = start == std::string::npos ? std::string() : detail.substr(start, end - start + 1);
        co_return fail("Web helper failed: " + detail);
    }
    co_return parse_http_response(output.out);
}

asio::awaitable<Result<NetworkHelperResponse>> ContainerRuntime::web_fetch_once(std::string bot_id, std::string url, std::string host,
                                                                                std::uint16_t port,
                                                                                std::vector<asio::ip::address> addresses) {
    // One attempt, connecting only to the checked `addresses` for `host` and `port`.
    std::string config = build_fetch_helper_config(url, host, port, addresses);
    std::optional<std::uint64_t> timeout = kHelperTimeoutMs;
    co_return co_await run_network_helper(std::move(bot_id), std::move(config), timeout);
}

asio::awaitable<Result<NetworkHelperResponse>> ContainerRuntime::web_search(std::string bot_id, std::string endpoint, std::string api_key,
                                                                            std::string body) {
    // The response body may be at most kHelperSearchLimit bytes.
    std::string config = build_search_helper_config(endpoint, api_key, body, kHelperSearchLimit);
    std::optional<std::uint64_t> timeout = kHelperTimeoutMs;
    co_return co_await run_network_helper(std::move(bot_id), std::move(config), timeout);
}

}  // namespace vt::container_runtime
