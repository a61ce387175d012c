/*
 * Serves four updater commands that share one state. check reads the JSON manifest from the
 * configured endpoint and, when it names a newer version with a package for this platform, records
 * that offer under a fresh numeric handle. download fetches that package and keeps it only after
 * its minisign signature, its signed version and its signed file name all match. install replaces
 * the executable with the kept package, and download_and_install does both in one call. Settings
 * come from the supplied provider on first use, and one mutex guards the handle map but is never
 * held across a download.
 */
#include "shell/plugins/updater.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string_view>

#include "shell/app_config.h"
#include "util/atomic_file.h"
#include "util/http_client.h"
#include "util/json_strict.h"
#include "util/log.h"
#include "util/log_safe.h"
#include "util/url.h"

namespace vt::shell {
namespace {

namespace asio = boost::asio;

auto logger() { return log::get("vaxo_trel_lib::shell::updater"); }

// 1u << 20 is 1,048,576 bytes for a manifest and 512u << 20 is 536,870,912 bytes for a package;
// download fails as soon as a body would pass its limit.
constexpr std::size_t kMaxManifest = 1u << 20;
constexpr std::size_t kMaxPackage = 512u << 20;

// Update downloads go over HTTPS; plain HTTP only to this machine's loopback.
Result<void> check_update_url(const std::string& url) {
    // An address that fails to parse yields an empty scheme and host and so reaches the error;
    // https needs only a non-empty host, while http needs the host to equal one of the three
    // loopback spellings exactly as written.
    auto parsed = Url::parse(url);
    std::string scheme = parsed ? parsed->scheme() : std::string();
    std::string host = parsed ? parsed->host().value_or("") : std::string();
    bool loopback = host == "127.0.0.1" || host == "[::1]" || host == "localhost";
    if (scheme == "https" && !host.empty()) return {};
    if (scheme == "http" && loopback) return {};
    return fail("Update address must use https: " + url);
}

// One GET on the shared client, the body kept whole up to `limit` bytes.
asio::awaitable<Result<std::string>> download(std::string url, std::size_t limit) {
    // The address is checked again here, so every fetch, the manifest endpoint included, meets the
    // same scheme rule before any connection is made.
    VT_CO_TRY_VOID(check_update_url(url));
    http::ClientOptions options;
    options.user_agent = "vaxo-trel/" + app_config().version;
    options.follow_redirects = true;
    options.max_redirects = 5;
    // A redirect never leaves HTTPS.
    options.redirect_protocols = "https";
    options.connect_timeout = std::chrono::seconds(30);
    options.low_speed_limit = 1;
    options.low_speed_time = std::chrono::seconds(60);
    auto client = http::Client::create(std::move(options));
    if (!client) co_return std::move(client).take_error();
    http::Request request;
    request.url = url;
    auto response = co_await client->send(std::move(request));
    if (!response) co_return fail("Failed to download " + url + ": " + response.error());
    const int status = response->status();
    // A status outside 200 to 299 fails before any of the body is read.
    if (status < 200 || status > 299) co_return fail("Failed to download " + url + ": status " + std::to_string(status));
    std::string body;
    // Starts as an engaged, empty result so it can be inspected after the loop; each read gives a
    // chunk, an empty optional at the end of the body, or an error.
    Result<std::optional<std::string>> next = std::optional<std::string>();
    for (;;) {
        next = co_await response->next_chunk();
        if (!next || !next.value()) break;
        // The size is tested before appending, so the body never holds more than limit bytes; with
        // the manifest limit, a 1,048,000-byte body followed by a 1,000-byte chunk fails.
        if (body.size() + next.value()->size() > limit) co_return fail("Failed to download " + url + ": the answer is too large");
        body += *next.value();
    }
    // Both ways out of the loop arrive here: a failed chunk read is reported, while the end of the
    // body leaves next engaged and falls through.
    if (!next) co_return fail("Failed to download " + url + ": " + next.error());
    co_return body;
}

// One offer made by check: the version without its leading v, plus the platform's package address
// and signature text exactly as the manifest gave them.
struct PendingUpdate {
    std::string version;
    std::string url;
    std::string signature;
    // The package once downloaded and verified, until it is installed.
    std::shared_ptr<const std::string> package;
};

// Shared by all four command handlers through the shared_ptr each lambda holds; settings is filled
// once through provide, and pending and next_rid are touched only under mutex.
struct UpdaterState {
    std::function<UpdaterSettings()> provide;
    std::once_flag once;
    UpdaterSettings settings;
    std::mutex mutex;
    std::map<std::uint64_t, PendingUpdate> pending;
    // Handles start at 1 and only grow, so a handle never names a second offer while the state
    // lives.
    std::uint64_t next_rid = 1;
};

// With no configured platform the key comes from uname, e.g. machine x86_64 gives linux-x86_64,
// which must match a key under the manifest's platforms object.
std::string platform_key(const UpdaterSettings& settings) {
    if (!settings.platform.empty()) return settings.platform;
    utsname name{};
    ::uname(&name);
    return std::string("linux-") + name.machine;
}

std::filesystem::path target_executable(const UpdaterSettings& settings) {
    if (!settings.executable.empty()) return settings.executable;
    std::error_code ec;
    // Once the running file has been replaced or unlinked, the link reads with a " (deleted)"
    // suffix; cutting it lets a later install still target the original path.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::string path = exe.string();
    const std::string deleted = " (deleted)";
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return path;
}

// Writes the package beside the program and renames it over the program, so
// the program is either the old one or the whole new one.
Result<void> install(const std::filesystem::path& target, const std::string& package) {
    // Mode 0755 keeps the new file executable by everyone and writable by its owner.
    if (auto error = util::replace_file(target, package, 0755)) {
        return fail("Failed to install the update: " + error.message());
    }
    return {};
}

// Settings are read on first use: the compiled-in context is validated after registration.
const UpdaterSettings& settings_of(UpdaterState& state) {
    // Concurrent first commands wait for the single call to provide; the returned reference then
    // stays valid because settings is never written again.
    std::call_once(state.once, [&state] { state.settings = state.provide(); });
    return state.settings;
}

asio::awaitable<Result<Json>> check(std::shared_ptr<UpdaterState> state, CommandContext) {
    const auto& settings = settings_of(*state);
    // Without a key no package could be verified, so nothing is offered at all.
    if (settings.pubkey.empty()) co_return fail("The updater has no public key configured");
    auto text = co_await download(settings.endpoint, kMaxManifest);
    if (!text) co_return std::move(text).take_error();
    auto read = read_json(*text);
    Json manifest = read ? std::move(*read) : Json();
    if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string()) {
        co_return fail("The update manifest is not valid");
    }
    std::string version = manifest["version"].get<std::string>();
    // A tag such as v0.2.0 becomes 0.2.0 before comparison and is recorded in that form, which is
    // the form the signed comment must contain.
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
    // The package address is checked now so that an offer download would refuse is never recorded.
    auto url_ok = check_update_url((*platform)["url"].get<std::string>());
    if (!url_ok) co_return std::move(url_ok).take_error();
    Json answer;
    {
        std::lock_guard lock(state->mutex);
        // The handle is taken and the offer stored in one locked step, so concurrent checks get
        // distinct handles; every check adds a new entry, even for the same version.
        std::uint64_t rid = state->next_rid++;
        state->pending[rid] = {version, (*platform)["url"].get<std::string>(), (*platform)["signature"].get<std::string>(), nullptr};
        answer["rid"] = rid;
    }
    answer["version"] = version;
    answer["currentVersion"] = settings.current_version;
    // pub_date and notes are passed through only when they are strings; otherwise the answer
    // carries null.
    answer["date"] = manifest.contains("pub_date") && manifest["pub_date"].is_string() ? manifest["pub_date"] : Json(nullptr);
    answer["body"] = manifest.contains("notes") && manifest["notes"].is_string() ? manifest["notes"] : Json(nullptr);
    co_return answer;
}

// The offered update of the call's handle.
Result<PendingUpdate> offered(UpdaterState& state, const Args& args) {
    // Returns a copy taken under the lock, so callers await downloads without holding the mutex;
    // the copied package pointer shares the kept bytes.
    VT_TRY(auto rid, args.u64("rid"));
    std::lock_guard lock(state.mutex);
    auto it = state.pending.find(rid);
    if (it == state.pending.end()) return fail("No update with this handle was offered");
    return it->second;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether `version` stands in `text` whole, as in "file:vaxo-trel_0.2.0_amd64",
// "vaxo-trel-0.2.0.tar.gz" or "version v0.2.0", and not as a piece of another
// version: "10.2.0", "0.2.01", "1.0.2.0", "0.2.0-rc.1", "0.2.0+7", "1.0.0-0.2.0".
bool names_version(std::string_view text, std::string_view version) {
    if (version.empty()) return false;
    // Each occurrence is tried in turn, since a piece of another version may come before the
    // standalone one.
    for (std::size_t at = text.find(version); at != std::string_view::npos; at = text.find(version, at + 1)) {
        const std::size_t end = at + version.size();
        bool starts = true;
        if (at > 0) {
            const char c = text[at - 1];
            const char before = at > 1 ? text[at - 2] : ' ';
            if (is_digit(c) || c == '.') starts = false;
            else if (c == '-' || c == '+') starts = !is_digit(before);
            else if (c == 'v' || c == 'V') starts = !is_digit(before) && !is_letter(before);
            else if (is_letter(c)) starts = false;
        }
        bool ends = true;
        if (end < text.size()) {
            const char c = text[end];
            if (is_digit(c) || is_letter(c) || c == '-' || c == '+') ends = false;
            else if (c == '.') ends = end + 1 == text.size() || !is_digit(text[end + 1]);
        }
        if (starts && ends) return true;
    }
    return false;
}

// -1 marks a character that is not a hexadecimal digit.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The file name of the package as the manifest offers it: the last segment of
// the address's path, percent-decoded; empty when the path ends in "/".
std::string package_file_name(const std::string& url) {
    auto parsed = Url::parse(url);
    if (!parsed) return "";
    std::string path = parsed->path_and_query();
    // With no '?' find gives npos, and min keeps the whole path.
    path.resize(std::min(path.size(), path.find('?')));
    // With no '/' rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken.
    const std::string segment = path.substr(path.rfind('/') + 1);
    std::string name;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        // Only a well-formed %XX is decoded, e.g. vaxo%2Dtrel becomes vaxo-trel; a stray or
        // truncated % is kept as it stands.
        if (segment[i] == '%' && i + 2 < segment.size() && hex_value(segment[i + 1]) >= 0 && hex_value(segment[i + 2]) >= 0) {
            name.push_back(static_cast<char>(hex_value(segment[i + 1]) * 16 + hex_value(segment[i + 2])));
            i += 2;
        } else {
            name.push_back(segment[i]);
        }
    }
    return name;
}

// Whether one of the comment's tab-separated fields is "file:" and `name`, as
// in minisign's own "timestamp:1700000000<TAB>file:vaxo-trel_0.2.0_amd64".
bool names_file(std::string_view comment, std::string_view name) {
    if (name.empty()) return false;
    // start may equal the size so that a trailing empty field is still examined; after the last
    // field start passes the size and the loop ends.
    for (std::size_t start = 0; start <= comment.size();) {
        const std::size_t end = std::min(comment.size(), comment.find('\t', start));
        const std::string_view field = comment.substr(start, end - start);
        // The whole rest of the field must equal the name, so file:vaxo-trel_0.2.0_amd64.tar does
        // not match vaxo-trel_0.2.0_amd64.
        if (field.starts_with("file:") && field.substr(5) == name) return true;
        start = end + 1;
    }
    return false;
}

// The package of the update, downloaded and checked: nothing is kept or
// replaced unless it is what the key holder signed as the version offered, in
// the file offered.
asio::awaitable<Result<std::string>> fetch_verified(std::shared_ptr<UpdaterState> state, PendingUpdate update) {
    auto package = co_await download(update.url, kMaxPackage);
    if (!package) co_return std::move(package).take_error();
    // The signature is checked against the whole body before its comment is read; minisign signs
    // the trusted comment with the same key, which is what makes the checks below meaningful.
    auto verified = verify_minisign(*package, update.signature, settings_of(*state).pubkey);
    if (!verified) co_return std::move(verified).take_error();
    // Every release the key ever signed verifies; its signed comment says which
    // release it is. One that does not name the offered version is refused, so
    // an older package offered under a newer number cannot roll the program back.
    auto signature = parse_minisign_signature(update.signature);
    if (!signature || !names_version(signature->trusted_comment, update.version)) {
        co_return fail("The update package is not signed as version " + update.version);
    }
    // Each build of a release (another architecture's, another kind of
    // package) is signed under its own file name: one offered under another
    // build's name is refused.
    const std::string file = package_file_name(update.url);
    if (!names_file(signature->trusted_comment, file)) {
        co_return fail("The update package is not signed as the file " + (file.empty() ? update.url : file));
    }
    co_return std::move(*package);
}

Result<void> install_package(UpdaterState& state, const PendingUpdate& update, const std::string& package) {
    // Writes the package bytes over the configured executable or, when none is set, over the
    // running program's path.
    VT_TRY_VOID(install(target_executable(settings_of(state)), package));
    logger()->info("[updater] installed version {}", util::log_safe(update.version));
    return {};
}

// Fetches and installs in one call; the offer stays in pending afterwards.
asio::awaitable<Result<Json>> download_and_install(std::shared_ptr<UpdaterState> state, CommandContext ctx) {
    auto update = offered(*state, ctx.args);
    if (!update) co_return std::move(update).take_error();
    auto package = co_await fetch_verified(state, *update);
    if (!package) co_return std::move(package).take_error();
    auto installed = install_package(*state, *update, *package);
    if (!installed) co_return std::move(installed).take_error();
    co_return Json(nullptr);
}

// Downloads and verifies the package; `install` then puts it in place.
asio::awaitable<Result<Json>> download_only(std::shared_ptr<UpdaterState> state, CommandContext ctx) {
    // The handle is read here as well as in offered, because it is needed again to store the
    // package after the download.
    auto rid = ctx.args.u64("rid");
    if (!rid) co_return std::move(rid).take_error();
    auto update = offered(*state, ctx.args);
    if (!update) co_return std::move(update).take_error();
    auto package = co_await fetch_verified(state, *update);
    if (!package) co_return std::move(package).take_error();
    std::lock_guard lock(state->mutex);
    // Looked up again after the download: if the offer was erased meanwhile, the package is
    // dropped and the call still succeeds; a repeated download replaces the kept package.
    auto it = state->pending.find(*rid);
    if (it != state->pending.end()) it->second.package = std::make_shared<const std::string>(std::move(*package));
    co_return Json(nullptr);
}

asio::awaitable<Result<Json>> install_downloaded(std::shared_ptr<UpdaterState> state, CommandContext ctx) {
    auto rid = ctx.args.u64("rid");
    if (!rid) co_return std::move(rid).take_error();
    auto update = offered(*state, ctx.args);
    if (!update) co_return std::move(update).take_error();
    // Needs an earlier successful download under the same handle.
    if (!update->package) co_return fail("The update has not been downloaded");
    auto installed = install_package(*state, *update, *update->package);
    if (!installed) co_return std::move(installed).take_error();
    std::lock_guard lock(state->mutex);
    // Erased only after a successful install, so a failed install can be retried with the same
    // handle.
    state->pending.erase(*rid);
    co_return Json(nullptr);
}

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;
};

std::optional<SemVer> parse_semver(std::string_view v) {
    // is_semver turns away malformed text first, so the parsing below expects three dot-separated
    // numeric parts.
    if (!is_semver(v)) return std::nullopt;
    auto plus = v.find('+');
    // Build metadata after '+' plays no part in precedence, so 1.0.0+7 compares equal to 1.0.0.
    if (plus != std::string_view::npos) v = v.substr(0, plus);
    SemVer out;
    auto dash = v.find('-');
    std::string_view core = v.substr(0, dash);
    std::string_view pre = dash == std::string_view::npos ? std::string_view() : v.substr(dash + 1);
    // Each part is the text up to the next dot; 1.20.3 gives 1, 20 and 3.
    std::uint64_t* parts[] = {&out.major, &out.minor, &out.patch};
    std::size_t start = 0;
    for (auto* part : parts) {
        std::size_t end = core.find('.', start);
        if (end == std::string_view::npos) end = core.size();
        *part = std::strtoull(std::string(core.substr(start, end - start)).c_str(), nullptr, 10);
        start = end + 1;
    }
    // rc.1 splits into rc and 1; with no pre-release the list stays empty.
    while (!pre.empty()) {
        auto dot = pre.find('.');
        out.pre.emplace_back(pre.substr(0, dot));
        if (dot == std::string_view::npos) break;
        pre = pre.substr(dot + 1);
    }
    return out;
}

bool numeric(const std::string& s) {
    // Taking unsigned char keeps isdigit defined for bytes above 127.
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
        // Two numeric identifiers compare by length first, then as text, so 2 precedes 10; a
        // numeric identifier precedes an alphanumeric one, and two alphanumeric ones compare as
        // text.
        int c = nx && ny ? cmp(x.size(), y.size()) : 0;
        if (nx && ny && c == 0) c = cmp(x, y);
        else if (nx != ny) c = nx ? -1 : 1;
        else if (!nx) c = cmp(x, y);
        if (c) return c;
    }
    // When the shared identifiers are equal, the longer list is greater: alpha precedes alpha.1.
    return cmp(a->pre.size(), b->pre.size());
}

void register_updater_plugin(CommandRegistry& registry, std::function<UpdaterSettings()> settings) {
    // The state lives as long as any registered handler holds it; the settings provider is not
    // called here but on the first command that needs it.
    auto state = std::make_shared<UpdaterState>();
    state->provide = std::move(settings);
    registry.add_async("plugin:updater|check", [state](CommandContext ctx) { return check(state, std::move(ctx)); });
    registry.add_async("plugin:updater|download", [state](CommandContext ctx) { return download_only(state, std::move(ctx)); });
    registry.add_async("plugin:updater|install", [state](CommandContext ctx) { return install_downloaded(state, std::move(ctx)); });
    registry.add_async("plugin:updater|download_and_install",
                       [state](CommandContext ctx) { return download_and_install(state, std::move(ctx)); });
}

}  // namespace vt::shell
