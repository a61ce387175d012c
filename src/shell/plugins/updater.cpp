#include "shell/plugins/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shell/app_config.h"
#include "util/curl_library.h"
#include "util/json_strict.h"
#include "util/log.h"

namespace vt::shell {
namespace {

namespace asio = boost::asio;

auto logger() { return log::get("vaxo_trel_lib::shell::updater"); }

constexpr std::size_t kMaxManifest = 1u << 20;
constexpr std::size_t kMaxPackage = 512u << 20;

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::optional<std::string> base64_decode(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \r\n\t",
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(start, end - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// A minisign file given as its text or as Base64 of its text.
std::string file_text(const std::string& given) {
    if (given.find('\n') != std::string::npos) return given;
    auto decoded = base64_decode(given);
    if (decoded && decoded->find("untrusted comment:") != std::string::npos) return *decoded;
    return given;
}

// Update downloads go over HTTPS; plain HTTP only to this machine's loopback.
Result<void> check_update_url(const std::string& url) {
    VT_TRY_VOID(http::require_curl());
    CURLU* handle = curl_url();
    std::string scheme, host;
    if (handle && curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* part = nullptr;
        if (curl_url_get(handle, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) scheme = lower(part);
        curl_free(part);
        part = nullptr;
        if (curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) host = lower(part);
        curl_free(part);
    }
    curl_url_cleanup(handle);
    bool loopback = host == "127.0.0.1" || host == "[::1]" || host == "localhost";
    if (scheme == "https" && !host.empty()) return {};
    if (scheme == "http" && loopback) return {};
    return fail("Update address must use https: " + url);
}

size_t collect(char* data, size_t size, size_t count, void* out_ptr) {
    auto* out = static_cast<std::pair<std::string, std::size_t>*>(out_ptr);
    if (out->first.size() + size * count > out->second) return 0;
    out->first.append(data, size * count);
    return size * count;
}

// One blocking GET; runs on a thread of its own.
Result<std::string> download(const std::string& url, std::size_t limit) {
    VT_TRY_VOID(check_update_url(url));
    CURL* easy = curl_easy_init();
    if (!easy) return fail("Failed to download " + url + ": out of memory");
    std::pair<std::string, std::size_t> body{std::string(), limit};
    char detail[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, ("vaxo-trel/" + app_config().version).c_str());
    CURLcode code = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    if (code == CURLE_WRITE_ERROR) return fail("Failed to download " + url + ": the answer is too large");
    if (code != CURLE_OK) return fail("Failed to download " + url + ": " + (*detail ? detail : curl_easy_strerror(code)));
    if (status < 200 || status > 299) return fail("Failed to download " + url + ": status " + std::to_string(status));
    return std::move(body.first);
}

// Runs `download` on a thread and waits for it without holding a runtime thread.
asio::awaitable<Result<std::string>> download_async(asio::any_io_executor executor, std::string url, std::size_t limit) {
    // Payload: whether it worked, and the body or the failure text.
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, bool, std::string)>;
    auto channel = std::make_shared<Channel>(executor, 1);
    std::thread([channel, url, limit] {
        auto result = download(url, limit);
        bool ok = result.ok();
        channel->try_send(boost::system::error_code{}, ok, ok ? std::move(result).value() : result.error());
    }).detach();
    boost::system::error_code ec;
    auto [ok, text] = co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("Failed to download " + url + ": " + ec.message());
    if (!ok) co_return fail(std::move(text));
    co_return std::move(text);
}

struct PendingUpdate {
    std::string version;
    std::string url;
    std::string signature;
};

struct UpdaterState {
    std::function<UpdaterSettings()> provide;
    std::once_flag once;
    UpdaterSettings settings;
    std::mutex mutex;
    std::map<std::uint64_t, PendingUpdate> pending;
    std::uint64_t next_rid = 1;
};

std::string platform_key(const UpdaterSettings& settings) {
    if (!settings.platform.empty()) return settings.platform;
    utsname name{};
    ::uname(&name);
    return std::string("linux-") + name.machine;
}

std::filesystem::path target_executable(const UpdaterSettings& settings) {
    if (!settings.executable.empty()) return settings.executable;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::string path = exe.string();
    const std::string deleted = " (deleted)";
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return path;
}

// Writes the package beside the program and renames it over the program, so
// the program is either the old one or the whole new one.
Result<void> install(const std::filesystem::path& target, const std::string& package) {
    std::string tmp = target.string() + ".update-" + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_EXCL, 0755);
    if (fd < 0) return fail("Failed to install the update: " + std::string(std::strerror(errno)));
    std::size_t done = 0;
    int err = 0;
    while (done < package.size()) {
        ssize_t n = ::write(fd, package.data() + done, package.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = errno ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (!err && ::fchmod(fd, 0755) != 0) err = errno;
    if (!err && ::fsync(fd) != 0) err = errno;
    ::close(fd);
    if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        return fail("Failed to install the update: " + std::string(std::strerror(err)));
    }
    return {};
}

// Settings are read on first use: the compiled-in context is validated after registration.
const UpdaterSettings& settings_of(UpdaterState& state) {
    std::call_once(state.once, [&state] { state.settings = state.provide(); });
    return state.settings;
}

asio::awaitable<Result<Json>> check(std::shared_ptr<UpdaterState> state, CommandContext& ctx) {
    const auto& settings = settings_of(*state);
    if (settings.pubkey.empty()) co_return fail("The updater has no public key configured");
    auto text = co_await download_async(ctx.app.executor(), settings.endpoint, kMaxManifest);
    if (!text) co_return std::move(text).take_error();
    auto read = read_json(*text);
    Json manifest = read ? std::move(*read) : Json();
    if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string()) {
        co_return fail("The update manifest is not valid");
    }
    std::string version = manifest["version"].get<std::string>();
    if (!version.empty() && version[0] == 'v') version.erase(0, 1);
    auto order = compare_versions(version, settings.current_version);
    if (!order) co_return fail("The update manifest names no valid version: " + version);
    // Only a newer version is offered.
    if (*order <= 0) co_return Json(nullptr);
    std::string key = platform_key(settings);
    const Json* platform = nullptr;
    if (manifest.contains("platforms") && manifest["platforms"].is_object() && manifest["platforms"].contains(key)) {
        platform = &manifest["platforms"][key];
    }
    if (!platform || !platform->is_object() || !platform->contains("url") || !(*platform)["url"].is_string() ||
        !platform->contains("signature") || !(*platform)["signature"].is_string()) {
        co_return fail("The update manifest has no package for " + key);
    }
    auto url_ok = check_update_url((*platform)["url"].get<std::string>());
    if (!url_ok) co_return std::move(url_ok).take_error();
    Json answer;
    {
        std::lock_guard lock(state->mutex);
        std::uint64_t rid = state->next_rid++;
        state->pending[rid] = {version, (*platform)["url"].get<std::string>(), (*platform)["signature"].get<std::string>()};
        answer["rid"] = rid;
    }
    answer["version"] = version;
    answer["currentVersion"] = settings.current_version;
    answer["date"] = manifest.contains("pub_date") && manifest["pub_date"].is_string() ? manifest["pub_date"] : Json(nullptr);
    answer["body"] = manifest.contains("notes") && manifest["notes"].is_string() ? manifest["notes"] : Json(nullptr);
    co_return answer;
}

asio::awaitable<Result<Json>> download_and_install(std::shared_ptr<UpdaterState> state, CommandContext& ctx) {
    auto rid = ctx.args.u64("rid");
    if (!rid) co_return std::move(rid).take_error();
    PendingUpdate update;
    {
        std::lock_guard lock(state->mutex);
        auto it = state->pending.find(*rid);
        if (it == state->pending.end()) co_return fail("No update with this handle was offered");
        update = it->second;
    }
    auto package = co_await download_async(ctx.app.executor(), update.url, kMaxPackage);
    if (!package) co_return std::move(package).take_error();
    // Nothing is replaced unless the package is what the key holder signed.
    auto verified = verify_minisign(*package, update.signature, settings_of(*state).pubkey);
    if (!verified) co_return std::move(verified).take_error();
    auto installed = install(target_executable(settings_of(*state)), *package);
    if (!installed) co_return std::move(installed).take_error();
    logger()->info("[updater] installed version {}", update.version);
    co_return Json(nullptr);
}

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;
};

std::optional<SemVer> parse_semver(std::string_view v) {
    if (!is_semver(v)) return std::nullopt;
    auto plus = v.find('+');
    if (plus != std::string_view::npos) v = v.substr(0, plus);
    SemVer out;
    auto dash = v.find('-');
    std::string_view core = v.substr(0, dash);
    std::string_view pre = dash == std::string_view::npos ? std::string_view() : v.substr(dash + 1);
    std::uint64_t* parts[] = {&out.major, &out.minor, &out.patch};
    std::size_t start = 0;
    for (auto* part : parts) {
        std::size_t end = core.find('.', start);
        if (end == std::string_view::npos) end = core.size();
        *part = std::strtoull(std::string(core.substr(start, end - start)).c_str(), nullptr, 10);
        start = end + 1;
    }
    while (!pre.empty()) {
        auto dot = pre.find('.');
        out.pre.emplace_back(pre.substr(0, dot));
        if (dot == std::string_view::npos) break;
        pre = pre.substr(dot + 1);
    }
    return out;
}

bool numeric(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

std::optional<int> compare_versions(std::string_view a_text, std::string_view b_text) {
    auto a = parse_semver(a_text);
    auto b = parse_semver(b_text);
    if (!a || !b) return std::nullopt;
    auto cmp = [](auto x, auto y) { return x < y ? -1 : x > y ? 1 : 0; };
    if (int c = cmp(a->major, b->major)) return c;
    if (int c = cmp(a->minor, b->minor)) return c;
    if (int c = cmp(a->patch, b->patch)) return c;
    // A pre-release comes before its release.
    if (a->pre.empty() || b->pre.empty()) return cmp(a->pre.empty(), b->pre.empty());
    for (std::size_t i = 0; i < std::min(a->pre.size(), b->pre.size()); ++i) {
        const auto& x = a->pre[i];
        const auto& y = b->pre[i];
        bool nx = numeric(x), ny = numeric(y);
        int c = nx && ny ? cmp(x.size(), y.size()) : 0;
        if (nx && ny && c == 0) c = cmp(x, y);
        else if (nx != ny) c = nx ? -1 : 1;
        else if (!nx) c = cmp(x, y);
        if (c) return c;
    }
    return cmp(a->pre.size(), b->pre.size());
}

Result<void> verify_minisign(std::string_view data, const std::string& signature, const std::string& pubkey) {
    if (sodium_init() < 0) return fail("The update signature could not be checked");
    auto key_lines = lines_of(file_text(pubkey));
    std::optional<std::string> key;
    for (const auto& line : key_lines) {
        if (line.rfind("untrusted comment:", 0) != 0) key = base64_decode(line);
    }
    if (!key || key->size() != 42 || key->substr(0, 2) != "Ed") return fail("The updater's public key is not valid");
    const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);

    auto sig_lines = lines_of(file_text(signature));
    if (sig_lines.size() < 4 || sig_lines[0].rfind("untrusted comment:", 0) != 0 ||
        sig_lines[2].rfind("trusted comment: ", 0) != 0) {
        return fail("The update signature is not valid");
    }
    auto sig = base64_decode(sig_lines[1]);
    auto global = base64_decode(sig_lines[3]);
    if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) {
        return fail("The update signature is not valid");
    }
    std::string algorithm = sig->substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED") return fail("The update signature is not valid");
    if (sig->substr(2, 8) != key->substr(2, 8)) return fail("The update was signed with another key");
    const auto* signature_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

    std::string message(data);
    if (algorithm == "ED") {
        // The pre-hashed form signs the BLAKE2b-512 digest of the file.
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        message.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    if (crypto_sign_verify_detached(signature_bytes, reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size(), pk) != 0) {
        return fail("The update package's signature does not match");
    }
    // The trusted comment is signed together with the signature.
    std::string trusted = sig->substr(10, 64) + sig_lines[2].substr(std::strlen("trusted comment: "));
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(trusted.data()), trusted.size(), pk) != 0) {
        return fail("The update signature's trusted comment does not match");
    }
    return {};
}

void register_updater_plugin(CommandRegistry& registry, std::function<UpdaterSettings()> settings) {
    auto state = std::make_shared<UpdaterState>();
    state->provide = std::move(settings);
    registry.add_async("plugin:updater|check", [state](CommandContext& ctx) { return check(state, ctx); });
    registry.add_async("plugin:updater|download_and_install",
                       [state](CommandContext& ctx) { return download_and_install(state, ctx); });
}

}  // namespace vt::shell
