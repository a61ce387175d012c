#include "container_runtime/container_runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <system_error>

#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "core/command_registry.h"
#include "util/child_process.h"
#include "util/log.h"
#include "util/text_trim.h"
#include "util/utf8.h"
#include "util/web_headers.h"

namespace vt::container_runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using policies::mount::MountAllowlist;

namespace {

std::string trimmed(const std::string& bytes) { return std::string(text::trim(utf8::lossy(bytes))); }

// The non-empty components of a path, so a trailing separator changes nothing.
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    for (const auto& part : fs::path(std::string(path))) {
        std::string p = part.string();
        if (!p.empty()) out.push_back(p);
    }
    return out;
}

// The part of `path` below `base` ("" when equal), or nullopt when outside it.
std::optional<std::vector<std::string>> rest_under(std::string_view path, std::string_view base) {
    auto p = components(path);
    auto b = components(base);
    if (p.size() < b.size() || !std::equal(b.begin(), b.end(), p.begin())) return std::nullopt;
    return std::vector<std::string>(p.begin() + static_cast<std::ptrdiff_t>(b.size()), p.end());
}

std::string join(std::string_view base, const std::vector<std::string>& rest) {
    fs::path out{std::string(base)};
    for (const auto& part : rest) out /= part;
    return utf8::lossy(out.string());
}

std::optional<std::string> canonical(std::string_view path) {
    std::error_code ec;
    auto c = fs::canonical(fs::path(std::string(path)), ec);
    if (ec) return std::nullopt;
    return c.string();
}

// Engine commands of the lifecycle: standard input closed, output collected, no time-out.
asio::awaitable<Result<Output>> run_engine(std::string runtime_bin, std::vector<std::string> args) {
    RunOptions options;
    options.executable = std::move(runtime_bin);
    options.arguments = std::move(args);
    options.stdin_data = std::string();
    co_return co_await run(std::move(options));
}

std::vector<std::string> exec_arguments(const std::string& workdir, const std::string& name, std::string script) {
    return {"exec", "--workdir", workdir, name, "sh", "-lc", std::move(script)};
}

std::vector<std::string> tee_arguments(const std::string& name, const std::string& path) { return {"exec", "-i", name, "tee", "--", path}; }

// The file a program runs from, told apart by device and inode.
struct ProgramFile {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const ProgramFile&) const = default;
};

std::optional<ProgramFile> file_identity(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(path.c_str(), X_OK) != 0) {
        return std::nullopt;
    }
    return ProgramFile{info.st_dev, info.st_ino};
}

// The file that starting `program` runs: a path as it is, a bare name looked up in
// the search path as the child's start looks it up (an empty entry is the current
// folder; without PATH, "/bin:/usr/bin"). Nothing when it is not found.
std::optional<ProgramFile> program_file(const std::string& program) {
    if (program.find('/') != std::string::npos) return file_identity(program);
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/bin:/usr/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        auto end = std::min(dirs.find(':', start), dirs.size());
        std::string dir(dirs.substr(start, end - start));
        if (auto file = file_identity((dir.empty() ? std::string(".") : dir) + "/" + program)) return file;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

Json ContainerMount::to_json() const {
    Json j;
    j["host_path"] = host_path;
    j["container_path"] = container_path;
    j["readonly"] = readonly;
    return j;
}

Json ContainerInfo::to_json() const {
    Json j;
    j["container_name"] = container_name;
    j["runtime_bin"] = runtime_bin;
    j["workspace_host"] = workspace_host;
    j["workspace_container"] = workspace_container;
    j["mounts"] = Json::array();
    for (const auto& m : mounts) j["mounts"].push_back(m.to_json());
    j["image"] = image;
    return j;
}

Json BotStartupEvent::to_json() const {
    Json j;
    j["bot_id"] = bot_id;
    j["stage"] = stage;
    j["progress"] = optional_json(progress);
    j["message"] = message;
    j["status"] = status;
    return j;
}

std::vector<std::string> runtime_candidates() {
    std::vector<std::string> list;
    for (const char* c : {"/Applications/Docker.app/Contents/Resources/bin/docker", "/opt/homebrew/bin/docker", "/usr/local/bin/docker",
                          "/Applications/Podman Desktop.app/Contents/Resources/resources/podman/bin/podman", "/opt/homebrew/bin/podman",
                          "/usr/local/bin/podman", "docker", "podman"}) {
        push_runtime_candidate(list, c);
    }
    return list;
}

void push_runtime_candidate(std::vector<std::string>& list, std::string candidate) {
    if (std::find(list.begin(), list.end(), candidate) == list.end()) list.push_back(std::move(candidate));
}

std::string runtime_display_name(std::string_view runtime_bin) {
    std::string text(runtime_bin);
    std::replace(text.begin(), text.end(), '\\', '/');
    std::string name = text;
    auto slash = text.find_last_of('/');
    std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
    if (!last.empty() && last != "." && last != ".." && utf8::is_valid(last)) name = last;
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
    for (auto& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

bool is_podman_runtime(std::string_view runtime_bin) { return runtime_display_name(runtime_bin) == "podman"; }

// A Podman run by an ordinary user is always rootless.
bool wants_keep_id(std::string_view runtime_bin) { return is_podman_runtime(runtime_bin) && ::geteuid() != 0; }

std::string container_name_for(std::string_view bot_id) {
    // Count Unicode scalar values, not bytes, so a multi-byte character is never split.
    std::size_t bytes = 0;
    int chars = 0;
    while (bytes < bot_id.size() && chars < 12) {
        auto lead = static_cast<unsigned char>(bot_id[bytes]);
        std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        bytes = std::min(bot_id.size(), bytes + len);
        ++chars;
    }
    return std::string(kContainerPrefix) + std::string(bot_id.substr(0, bytes));
}

std::vector<std::string> build_start_args(std::string_view runtime_bin, std::string_view bot_id, std::string_view container_name,
                                          std::string_view workspace_host, const std::vector<ContainerMount>& mounts,
                                          std::string_view image, bool network_enabled) {
    std::vector<std::string> args = {"run",
                                     "-d",
                                     "--rm",
                                     "--name",
                                     std::string(container_name),
                                     "--label",
                                     kManagedLabel,
                                     "--label",
                                     "vaxo-trel.bot_id=" + std::string(bot_id),
                                     "--cap-drop",
                                     "ALL",
                                     "--security-opt",
                                     "no-new-privileges",
                                     "--pids-limit",
                                     kPidsLimit,
                                     "--user",
                                     std::to_string(::geteuid()) + ":" + std::to_string(::getegid()),
                                     "-e",
                                     std::string("HOME=") + kContainerWorkspace,
                                     "--tmpfs",
                                     "/tmp:rw,noexec,nosuid,nodev",
                                     "--tmpfs",
                                     "/run:rw,noexec,nosuid,nodev",
                                     "-w",
                                     kContainerWorkspace};
    if (!network_enabled) {
        args.push_back("--network");
        args.push_back("none");
    }
    if (wants_keep_id(runtime_bin)) args.push_back("--userns=keep-id");
    args.push_back("-v");
    args.push_back(std::string(workspace_host) + ":" + kContainerWorkspace);
    for (const auto& m : mounts) {
        args.push_back("-v");
        args.push_back(m.host_path + ":" + m.container_path + (m.readonly ? ":ro" : ""));
    }
    args.push_back(std::string(image));
    args.push_back("sleep");
    args.push_back("infinity");
    return args;
}

std::vector<ContainerMount> build_mounts_from_allowlist(const MountAllowlist& allowlist, std::string_view workspace_path) {
    std::string workspace = canonical(workspace_path).value_or(std::string(workspace_path));
    std::vector<ContainerMount> mounts;
    for (const auto& root : allowlist.allowed_roots) {
        if (root.path == "*") continue;
        auto path = canonical(root.path);
        if (!path) continue;
        if (rest_under(workspace, *path) || rest_under(*path, workspace)) continue;
        std::string text = utf8::lossy(*path);
        mounts.push_back(ContainerMount{text, text, !root.read_write});
    }
    return mounts;
}

std::string rebase_path(std::string_view host_path, std::string_view workspace_host, const std::vector<ContainerMount>& mounts) {
    if (auto rest = rest_under(host_path, workspace_host)) return join(kContainerWorkspace, *rest);
    for (const auto& m : mounts) {
        if (auto rest = rest_under(host_path, m.host_path)) return join(m.container_path, *rest);
    }
    return std::string(host_path);
}

std::string assemble_exec_output(std::string_view out, std::string_view err) {
    std::string text = utf8::lossy(out);
    if (!err.empty()) {
        if (!text.empty()) text += "\n";
        text += "[stderr]\n";
        text += utf8::lossy(err);
    }
    if (text.size() > kOutputCap) {
        text.resize(utf8::floor_char_boundary(text, kOutputCap));
        text += "\n\n[output truncated at 100KB]";
    } else if (text.empty()) {
        text = "(no output)";
    }
    return text;
}

std::string read_file_script(std::optional<std::uint64_t> start_line, std::optional<std::uint64_t> end_line) {
    if (!start_line) return "cat -n -- \"$1\"";
    if (!end_line) return "cat -n -- \"$1\" | tail -n +" + std::to_string(*start_line);
    return "cat -n -- \"$1\" | sed -n '" + std::to_string(*start_line) + "," + std::to_string(*end_line) + "p'";
}

std::optional<std::string> NetworkHelperResponse::header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> build_network_helper_args(std::string_view container_name) {
    std::vector<std::string> args = {"run",
                                     "--rm",
                                     "-i",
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
    args.push_back("-K");
    args.push_back("-");
    return args;
}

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
    config_value(out, "connect-timeout", "15");
    config_value(out, "max-time", "15");
    config_value(out, "max-filesize", std::to_string(max_size));
    return out;
}

}  // namespace

std::string build_fetch_helper_config(const std::string& url, const std::string& host, std::uint16_t port,
                                      const std::vector<asio::ip::address>& addresses) {
    std::string out = helper_config_head(kHelperFetchLimit);
    config_value(out, "range", "0-" + std::to_string(kHelperFetchLimit - 1));
    config_value(out, "header", std::string("Accept: ") + kWebAccept);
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
    parser.eager(false);
    parser.header_limit(static_cast<std::uint32_t>(head.size()));
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    parser.put(asio::buffer(head), ec);
    if (ec || !parser.is_header_done()) return std::nullopt;
    const auto& fields = parser.get();
    if (fields.begin() == fields.end()) return std::nullopt;
    std::string name = utf8::lossy(fields.begin()->name_string());
    for (auto& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return std::pair(std::move(name), utf8::lossy(fields.begin()->value()));
}

}  // namespace

Result<NetworkHelperResponse> parse_http_response(std::string_view bytes) {
    std::size_t head_end = bytes.find("\r\n\r\n");
    std::size_t body_start = head_end + 4;
    if (head_end == std::string_view::npos) {
        head_end = bytes.find("\n\n");
        if (head_end == std::string_view::npos) return fail("Web helper returned an invalid HTTP response");
        body_start = head_end + 2;
    }
    std::string_view head = bytes.substr(0, head_end);
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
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
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return invalid();
    std::uint32_t status = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return invalid();
        status = status * 10 + static_cast<std::uint32_t>(c - '0');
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
        if (auto read = read_header_field(field)) response.headers[read->first] = std::move(read->second);
    }
    response.body = std::string(bytes.substr(body_start));
    return response;
}

ContainerRuntime::ContainerRuntime(App* app, std::vector<std::string> candidates) : app_(app), candidates_(std::move(candidates)) {}

asio::awaitable<std::optional<std::string>> ContainerRuntime::resolve_runtime_bin() {
    auto guard = co_await runtime_mutex_.lock();
    if (cached_runtime_bin_) co_return cached_runtime_bin_;
    // The programs that already failed "info" in this round, each under the name it
    // was run by: a bare name that the search path leads to one of them is the
    // same program run the same way, and would only fail again.
    std::vector<std::pair<ProgramFile, std::string>> failed;
    for (const auto& candidate : candidates_) {
        if (fs::path(candidate).is_absolute()) {
            std::error_code ec;
            if (!fs::exists(candidate, ec) || ec) continue;
        }
        auto file = program_file(candidate);
        auto name = runtime_display_name(candidate);
        if (file && std::find(failed.begin(), failed.end(), std::pair(*file, name)) != failed.end()) continue;
        if (file) failed.emplace_back(*file, name);
        RunOptions options;
        options.executable = candidate;
        options.arguments = {"info"};
        auto out = co_await run(std::move(options));
        if (!out || !out->status.success()) continue;
        cached_runtime_bin_ = candidate;
        co_return cached_runtime_bin_;
    }
    co_return std::nullopt;
}

asio::awaitable<Result<void>> ContainerRuntime::cleanup_stale_containers() {
    auto bin = co_await resolve_runtime_bin();
    if (!bin) co_return Result<void>{};
    std::vector<std::string> args1{"ps", "-aq", "--filter", std::string("label=") + kManagedLabel};
    auto listed = co_await run_engine(*bin, std::move(args1));
    if (!listed) co_return fail("Failed to list stale containers: " + listed.error());
    if (!listed->status.success()) co_return fail("Failed to list stale containers: " + trimmed(listed->stderr_data));
    std::vector<std::string> args(1, "rm");
    args.push_back("-f");
    std::string text = utf8::lossy(listed->stdout_data);
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string id(text::trim(std::string_view(text).substr(pos, end - pos)));
        if (!id.empty()) args.push_back(id);
        pos = end + 1;
    }
    if (args.size() == 2) co_return Result<void>{};
    auto removed = co_await run_engine(*bin, std::move(args));
    if (!removed) co_return fail("Failed to clean up stale containers: " + removed.error());
    if (!removed->status.success()) {
        co_return fail("Failed to clean up stale containers: " + trimmed(removed->stderr_data));
    }
    co_return Result<void>{};
}

void ContainerRuntime::close_start_gate() {
    std::lock_guard lock(gate_mutex_);
    gate_open_ = false;
}

void ContainerRuntime::open_start_gate() {
    std::vector<GateWaiter> waiters;
    {
        std::lock_guard lock(gate_mutex_);
        gate_open_ = true;
        waiters.swap(gate_waiters_);
    }
    for (auto& w : waiters) asio::post(w.executor, [h = std::move(w.handler)]() mutable { std::move(h)(); });
}

asio::awaitable<void> ContainerRuntime::wait_for_start_gate() {
    auto executor = co_await asio::this_coro::executor;
    // Named and moved in: GCC 12 destroys a capturing lambda temporary that is
    // an argument of an awaited call twice (here the copied executor).
    auto initiate = [this, executor](auto handler) {
        std::unique_lock lock(gate_mutex_);
        if (gate_open_) {
            lock.unlock();
            asio::post(executor, std::move(handler));
            return;
        }
        gate_waiters_.push_back(GateWaiter{executor, std::move(handler)});
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate), asio::use_awaitable);
}

void ContainerRuntime::emit_startup_event(const std::string& bot_id, const std::string& stage, std::optional<double> progress,
                                          const std::string& message, const std::string& status) const {
    if (!app_) return;
    app_->emit(kStartupEvent, BotStartupEvent{bot_id, stage, progress, message, status}.to_json());
}

asio::awaitable<Result<void>> ContainerRuntime::ensure_image_available(std::string runtime_bin, std::string image, std::string bot_id,
                                                                       std::string stage, std::string message) {
    auto failed = [&](std::string sentence) {
        emit_startup_event(bot_id, "error", std::nullopt, sentence, "failed");
        return fail(sentence);
    };
    std::vector<std::string> args2{"image", "inspect", image};
    auto inspected = co_await run_engine(runtime_bin, std::move(args2));
    if (!inspected) co_return failed("Failed to inspect image '" + image + "': " + inspected.error());
    if (inspected->status.success()) co_return Result<void>{};
    emit_startup_event(bot_id, stage, std::nullopt, message, "running");
    std::vector<std::string> args3{"pull", image};
    auto pulled = co_await run_engine(runtime_bin, std::move(args3));
    if (!pulled) co_return failed("Failed to pull " + image + ": " + pulled.error());
    if (!pulled->status.success()) {
        std::string detail = trimmed(pulled->stderr_data);
        if (detail.empty()) detail = trimmed(pulled->stdout_data);
        co_return failed("Failed to pull " + image + ": " + detail);
    }
    co_return Result<void>{};
}

asio::awaitable<Result<ContainerInfo>> ContainerRuntime::start_container(std::string bot_id, std::string workspace_path,
                                                                         MountAllowlist allowlist, std::optional<std::string> image,
                                                                         bool network_enabled, bool web_access_enabled,
                                                                         std::vector<ContainerMount> mounts) {
    auto workspace = policies::mount::validate_workspace(workspace_path, allowlist);
    if (!workspace) co_return fail(workspace.error());
    co_await wait_for_start_gate();
    emit_startup_event(bot_id, "prepare", 0.1, "Checking container image.", "running");
    auto failed = [&](std::string sentence) {
        emit_startup_event(bot_id, "error", std::nullopt, sentence, "failed");
        return fail(sentence);
    };
    auto bin = co_await resolve_runtime_bin();
    if (!bin) co_return failed(bot_commands::kNoContainerRuntimeError);
    std::string name = container_name_for(bot_id);
    std::string chosen = image.value_or(kDefaultImage);
    VT_CO_TRY_VOID(co_await ensure_image_available(*bin, chosen, bot_id, "pull-image", "Pulling container image."));
    if (network_enabled && web_access_enabled) {
        VT_CO_TRY_VOID(co_await ensure_image_available(*bin, kWebHelperImage, bot_id, "pull-web-helper", "Pulling web access image."));
    }
    std::vector<std::string> args4{"rm", "-f", name};
    auto removed = co_await run_engine(*bin, std::move(args4));
    if (!removed) co_return failed("Failed to clean up container name '" + name + "': " + removed.error());
    if (!removed->status.success()) {
        std::string err = utf8::lossy(removed->stderr_data);
        if (err.find("No such container") == std::string::npos && err.find("no such container") == std::string::npos) {
            co_return failed("Failed to clean up container name '" + name + "': " + trimmed(removed->stderr_data));
        }
    }
    emit_startup_event(bot_id, "start", 0.85, "Starting container.", "running");
    auto started = co_await run_engine(*bin, build_start_args(*bin, bot_id, name, *workspace, mounts, chosen, network_enabled));
    if (!started) co_return failed("Failed to start container: " + started.error());
    if (!started->status.success()) co_return failed("Container start failed: " + trimmed(started->stderr_data));
    ContainerInfo info{name, *bin, *workspace, kContainerWorkspace, std::move(mounts), chosen};
    {
        std::lock_guard lock(containers_mutex_);
        containers_[bot_id] = info;
    }
    emit_startup_event(bot_id, "ready", 1.0, "Container is ready.", "completed");
    co_return info;
}

asio::awaitable<Result<void>> ContainerRuntime::stop_container(std::string bot_id) {
    std::optional<ContainerInfo> info;
    {
        std::lock_guard lock(containers_mutex_);
        auto it = containers_.find(bot_id);
        if (it != containers_.end()) {
            info = std::move(it->second);
            containers_.erase(it);
        }
    }
    if (!info) co_return Result<void>{};
    std::vector<std::string> args5{"rm", "-f", info->container_name};
    auto removed = co_await run_engine(info->runtime_bin, std::move(args5));
    if (!removed) co_return fail("Failed to stop container: " + removed.error());
    if (!removed->status.success()) co_return fail("Failed to stop container: " + trimmed(removed->stderr_data));
    co_return Result<void>{};
}

std::optional<ContainerInfo> ContainerRuntime::container_of(const std::string& bot_id) const {
    std::lock_guard lock(containers_mutex_);
    auto it = containers_.find(bot_id);
    if (it == containers_.end()) return std::nullopt;
    return it->second;
}

namespace {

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
    child->close_stdin();

    auto first = co_await (collect_helper(*child) || sleep_ms(timeout));
    if (first.index() == 1) {
        child->kill();
        co_await child->wait();
        co_return fail(timed_out);
    }
    HelperOutput output = std::get<0>(std::move(first));
    if (!output.status.success()) {
        std::string detail = trimmed(output.err);
        auto start = detail.find_first_not_of('"');
        auto end = detail.find_last_not_of('"');
        detail = start == std::string::npos ? std::string() : detail.substr(start, end - start + 1);
        co_return fail("Web helper failed: " + detail);
    }
    co_return parse_http_response(output.out);
}

asio::awaitable<Result<NetworkHelperResponse>> ContainerRuntime::web_fetch_once(std::string bot_id, std::string url, std::string host,
                                                                                std::uint16_t port,
                                                                                std::vector<asio::ip::address> addresses) {
    std::string config = build_fetch_helper_config(url, host, port, addresses);
    std::optional<std::uint64_t> timeout = kHelperTimeoutMs;
    co_return co_await run_network_helper(std::move(bot_id), std::move(config), timeout);
}

asio::awaitable<Result<NetworkHelperResponse>> ContainerRuntime::web_search(std::string bot_id, std::string endpoint, std::string api_key,
                                                                            std::string body) {
    std::string config = build_search_helper_config(endpoint, api_key, body, kHelperSearchLimit);
    std::optional<std::uint64_t> timeout = kHelperTimeoutMs;
    co_return co_await run_network_helper(std::move(bot_id), std::move(config), timeout);
}

asio::awaitable<Result<ToolResult>> ContainerRuntime::exec_script(ContainerInfo info, std::string script,
                                                                  std::vector<std::string> positional, std::optional<std::string> cwd,
                                                                  std::uint64_t timeout_ms) {
    std::string workdir = cwd ? rebase_path(*cwd, info.workspace_host, info.mounts) : info.workspace_container;
    RunOptions options;
    options.executable = info.runtime_bin;
    options.arguments = exec_arguments(workdir, info.container_name, std::move(script));
    if (!positional.empty()) {
        // "$0" of the script, then the values it reads as "$1"...
        options.arguments.push_back("sh");
        for (auto& p : positional) options.arguments.push_back(std::move(p));
    }
    options.stdin_data = std::string();
    options.timeout = std::chrono::milliseconds(timeout_ms);
    auto out = co_await run(std::move(options));
    if (!out) co_return fail("Failed to exec in container: " + out.error());
    if (out->timed_out) co_return ToolResult::failure("Command timed out after " + std::to_string(timeout_ms) + "ms");
    co_return ToolResult{out->status.success(), assemble_exec_output(out->stdout_data, out->stderr_data)};
}

asio::awaitable<Result<ToolResult>> ContainerRuntime::exec_command(std::string bot_id, std::string command, std::optional<std::string> cwd,
                                                                   std::optional<std::uint64_t> timeout_ms) {
    auto info = container_of(bot_id);
    if (!info) co_return fail("No container for bot '" + bot_id + "'");
    co_return co_await exec_script(std::move(*info), std::move(command), std::vector<std::string>(), std::move(cwd),
                                   timeout_ms.value_or(kDefaultExecTimeoutMs));
}

asio::awaitable<Result<ToolResult>> ContainerRuntime::read_file(std::string bot_id, std::string path,
                                                                std::optional<std::uint64_t> start_line,
                                                                std::optional<std::uint64_t> end_line) {
    auto info = container_of(bot_id);
    if (!info) co_return fail("No container for bot '" + bot_id + "'");
    std::string inside = rebase_path(path, info->workspace_host, info->mounts);
    // The path is an argument of the script, never part of its text.
    std::vector<std::string> positional(1, inside);
    co_return co_await exec_script(std::move(*info), read_file_script(start_line, end_line), std::move(positional), std::nullopt,
                                   kReadTimeoutMs);
}

asio::awaitable<Result<ToolResult>> ContainerRuntime::write_file(std::string bot_id, std::string path, std::string content) {
    auto info = container_of(bot_id);
    if (!info) co_return fail("No container for bot '" + bot_id + "'");
    std::string inside = rebase_path(path, info->workspace_host, info->mounts);
    std::string parent = utf8::lossy(fs::path(inside).parent_path().string());
    if (!parent.empty()) {
        std::vector<std::string> args6{"exec", info->container_name, "mkdir", "-p", "--", parent};
        auto made = co_await run_engine(info->runtime_bin, std::move(args6));
        if (made && !made->status.success()) {
            co_return ToolResult::failure("Failed to create parent directory: " + trimmed(made->stderr_data));
        }
    }
    RunOptions options;
    options.executable = info->runtime_bin;
    options.arguments = tee_arguments(info->container_name, inside);
    std::size_t size = content.size();
    options.stdin_data = std::move(content);
    auto out = co_await run(std::move(options));
    if (!out) co_return fail("Failed to write file in container: " + out.error());
    if (!out->status.success()) co_return ToolResult::failure("Write failed: " + trimmed(out->stderr_data));
    co_return ToolResult::ok("Successfully wrote " + std::to_string(size) + " bytes to " + inside);
}

asio::awaitable<Result<void>> ContainerRuntime::start(std::string bot_id, std::string workspace_path, bool network_enabled,
                                                      bool web_access_enabled) {
    if (!app_ || !app_->has_state<policies::mount::MountPolicyState>()) {
        co_return fail("Mount policy is not available");
    }
    auto allowlist = app_->state<policies::mount::MountPolicyState>().current_allowlist();
    auto mounts = build_mounts_from_allowlist(allowlist, workspace_path);
    VT_CO_TRY(auto info, co_await start_container(std::move(bot_id), std::move(workspace_path), std::move(allowlist), std::nullopt,
                                                  network_enabled, web_access_enabled, std::move(mounts)));
    (void)info;
    co_return Result<void>{};
}

asio::awaitable<Result<void>> ContainerRuntime::stop(std::string bot_id) { co_return co_await stop_container(std::move(bot_id)); }

asio::awaitable<void> run_startup_cleanup(std::shared_ptr<ContainerRuntime> runtime) {
    if (!runtime->claim_startup_cleanup()) co_return;
    auto result = co_await runtime->cleanup_stale_containers();
    // The setup step's own task: its warning carries the start-up's target.
    if (!result) log::get("vaxo_trel_lib")->warn("[container] failed to clean up stale containers: {}", result.error());
    runtime->open_start_gate();
}

namespace {

asio::awaitable<Result<Json>> detect_container_runtime_command(CommandContext ctx) {
    auto runtime = ctx.app.state_ptr<ContainerRuntime>();
    auto bin = co_await runtime->resolve_runtime_bin();
    co_return bin ? Json(runtime_display_name(*bin)) : Json(nullptr);
}

asio::awaitable<Result<Json>> start_container_command(CommandContext ctx) {
    VT_CO_TRY(auto bot_id, ctx.args.text("botId"));
    VT_CO_TRY(auto workspace, ctx.args.path("workspacePath"));
    VT_CO_TRY(auto image, ctx.args.optional_text("image"));
    VT_CO_TRY(auto network, ctx.args.optional_boolean("networkEnabled"));
    auto runtime = ctx.app.state_ptr<ContainerRuntime>();
    auto allowlist = ctx.app.state<policies::mount::MountPolicyState>().current_allowlist();
    auto mounts = build_mounts_from_allowlist(allowlist, workspace);
    VT_CO_TRY(auto info,
              co_await runtime->start_container(bot_id, workspace, allowlist, image, network.value_or(false), false, std::move(mounts)));
    co_return info.to_json();
}

asio::awaitable<Result<Json>> stop_container_command(CommandContext ctx) {
    VT_CO_TRY(auto bot_id, ctx.args.text("botId"));
    auto runtime = ctx.app.state_ptr<ContainerRuntime>();
    VT_CO_TRY_VOID(co_await runtime->stop_container(bot_id));
    co_return Json(nullptr);
}

asio::awaitable<Result<Json>> container_exec_command(CommandContext ctx) {
    VT_CO_TRY(auto bot_id, ctx.args.text("botId"));
    VT_CO_TRY(auto command, ctx.args.text("command"));
    VT_CO_TRY(auto cwd, ctx.args.optional_path("cwd"));
    VT_CO_TRY(auto timeout, ctx.args.optional_u64("timeoutMs"));
    auto runtime = ctx.app.state_ptr<ContainerRuntime>();
    VT_CO_TRY(auto result, co_await runtime->exec_command(bot_id, command, cwd, timeout));
    co_return result.to_json();
}

ToolResult access_denied(const std::string& path) {
    return ToolResult::failure("Access denied: path '" + path + "' is blocked for security reasons");
}

asio::awaitable<Result<Json>> container_read_file_command(CommandContext ctx) {
    VT_CO_TRY(auto bot_id, ctx.args.text("botId"));
    VT_CO_TRY(auto path, ctx.args.path("path"));
    VT_CO_TRY(auto start_line, ctx.args.optional_u64("startLine"));
    VT_CO_TRY(auto end_line, ctx.args.optional_u64("endLine"));
    auto allowlist = ctx.app.state<policies::mount::MountPolicyState>().current_allowlist();
    if (policies::mount::is_path_blocked_by_policy(path, allowlist)) co_return access_denied(path).to_json();
    auto runtime = ctx.app.state_ptr<ContainerRuntime>();
    VT_CO_TRY(auto result, co_await runtime->read_file(bot_id, path, start_line, end_line));
    co_return result.to_json();
}

asio::awaitable<Result<Json>> container_write_file_command(CommandContext ctx) {
    VT_CO_TRY(auto bot_id, ctx.args.text("botId"));
    VT_CO_TRY(auto path, ctx.args.path("path"));
    VT_CO_TRY(auto content, ctx.args.text("content"));
    auto allowlist = ctx.app.state<policies::mount::MountPolicyState>().current_allowlist();
    if (policies::mount::is_path_blocked_by_policy(path, allowlist)) co_return access_denied(path).to_json();
    auto runtime = ctx.app.state_ptr<ContainerRuntime>();
    VT_CO_TRY(auto result, co_await runtime->write_file(bot_id, path, content));
    co_return result.to_json();
}

}  // namespace

void register_commands(CommandRegistry& registry) {
    registry.add_async("detect_container_runtime", detect_container_runtime_command);
    registry.add_async("start_container", start_container_command);
    registry.add_async("stop_container", stop_container_command);
    registry.add_async("container_exec", container_exec_command);
    registry.add_async("container_read_file", container_read_file_command);
    registry.add_async("container_write_file", container_write_file_command);
}

}  // namespace vt::container_runtime
