/*
 * Drives the local model service over loopback HTTP. It probes the configured endpoints for
 * answering services and their models, and starts the runtime's serve process detached, polling
 * until it answers. It streams a model pull, turning the newline-delimited JSON progress into app
 * events, and it downloads, checks and unpacks the runtime release into the local AI folder. Every
 * request to the service uses proxy-free, own-account loopback options, and a listener held by
 * another account comes back as a refusal rather than as a missing service. Each call takes its
 * Settings by value and keeps nothing between calls. Start uses the installed executable only once
 * install has put it in place, and otherwise runs the bare name.
 */
#include "local_ai/local_ai.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/app.h"
#include "core/command_registry.h"
#include "util/app_folders.h"
#include "util/child_process.h"
#include "util/os_error.h"
#include "util/detached_task.h"
#include "util/http_client.h"
#include "util/json_strict.h"
#include "util/utf8.h"

namespace vt::local_ai {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::awaitable;

Json LocalAIService::to_json() const {
    Json j;
    j["name"] = name;
    j["running"] = running;
    j["endpoint"] = endpoint;
    j["models"] = models;
    return j;
}

// Nests each service's own JSON under "services", so the reply to the detect command carries the
// refusal texts beside the services that answered.
Json LocalAIStatus::to_json() const {
    Json list = Json::array();
    for (const auto& s : services) list.push_back(s.to_json());
    Json j;
    j["services"] = std::move(list);
    j["has_binary"] = has_binary;
    j["refusals"] = refusals;
    return j;
}

// Payload of each kProgressEvent; progress is a fraction from 0 to 1, not a percent, so a message
// reading 42% goes out with 0.42.
Json SetupProgress::to_json() const {
    Json j;
    j["stage"] = stage;
    j["progress"] = progress;
    j["message"] = message;
    return j;
}

namespace {

// Only the timeout is set here; install passes zero and sets low-speed limits on top, while
// service calls pass a fixed budget.
http::ClientOptions client_options(std::chrono::milliseconds timeout) {
    http::ClientOptions options;
    options.timeout = timeout;
    return options;
}

// A client of the loopback service: it goes there directly, and only to a
// listener of the user's own account, since any account may listen on a
// loopback port and would get the prompts and files sent to it.
http::ClientOptions service_options(std::chrono::milliseconds timeout) {
    http::ClientOptions options = client_options(timeout);
    options.use_environment_proxy = false;
    options.own_loopback_servers_only = true;
    return options;
}

// Whether a request's failure is the refusal of a listener that is not the user's own.
bool is_owner_refusal(const std::string& error) {
    // The match is on the client's error text: a message strictly longer than this suffix (so
    // something, such as the port, precedes it), or one that starts with the "Cannot tell" prefix,
    // since rfind at position 0 is a prefix test.
    constexpr std::string_view kHeld = " is held by another account on this computer";
    return (error.size() > kHeld.size() && error.compare(error.size() - kHeld.size(), kHeld.size(), kHeld) == 0) ||
           error.rfind("Cannot tell which account holds port", 0) == 0;
}

// Builds a request with no headers or body; callers fill those in afterwards where they need them.
http::Request request(std::string method, std::string url) {
    http::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    return r;
}

// What a probe of the managed service found: an answer, none, or a refusal (the error).
awaitable<Result<bool>> probe_managed(std::string endpoint) {
    auto client = http::Client::create(service_options(std::chrono::seconds(2)));
    if (!client) co_return false;
    auto response = co_await client->send(request("GET", endpoint + "/api/tags"));
    if (!response && is_owner_refusal(response.error())) co_return fail(response.error());
    // Any HTTP answer counts as running, whatever its status, unlike ping_service, which needs a
    // 2xx. A transport failure that is not an ownership refusal reads as no service.
    co_return response.ok();
}

// The executable name is looked for both directly in the local AI folder and inside the unpacked
// tree; the archive file is only a download target and is removed after extraction.
constexpr const char* kExecutableName = "ollama";
constexpr const char* kArchiveFile = "ollama-download.tgz";
constexpr const char* kChecksumFile = "sha256sum.txt";

// True when the file system can report metadata for `path`, following links.
bool exists_following_links(const fs::path& path) {
    // stat follows links, so the executable link that install creates counts only while its target
    // still exists.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Truncates rather than rounds, so 0.999 shows as 99 and only a full 1.0 shows as 100.
unsigned percent_of(double fraction) { return static_cast<unsigned>(fraction * 100.0); }

// Message plus the numeric code in brackets, so two failures with similar wording can still be
// told apart in the text shown to the user.
std::string error_text(const std::error_code& ec) { return ec.message() + " (os error " + std::to_string(ec.value()) + ")"; }

awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    // The timer runs on the calling coroutine's executor, so the wait suspends the coroutine
    // without blocking the thread.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// Keeps a started service's handle until it ends, so it is reaped and never killed.
awaitable<void> reap_when_done(std::shared_ptr<ChildProcess> child) { co_await child->wait(); }

// The service at `endpoint` when it answers; nothing when it does not; the
// refusal when another account holds its port.
awaitable<Result<std::optional<LocalAIService>>> ping_service(std::string name, std::string endpoint) {
    auto client = http::Client::create(service_options(std::chrono::seconds(3)));
    if (!client) co_return std::nullopt;
    auto response = co_await client->send(request("GET", endpoint + "/api/tags"));
    if (!response && is_owner_refusal(response.error())) co_return fail(response.error());
    // A transport failure or a non-2xx status means no service at this endpoint, not an error.
    if (!response || response->status() < 200 || response->status() > 299) co_return std::nullopt;
    auto body = co_await response->read_all();
    if (!body) co_return std::nullopt;
    auto read = read_json(*body);
    // A body that is not JSON drops the endpoint. JSON without a "models" array still yields a
    // running service, only with an empty model list, and entries lacking a string "name" are
    // skipped.
    if (!read) co_return std::nullopt;
    Json decoded = std::move(*read);
    LocalAIService service{std::move(name), true, std::move(endpoint), {}};
    if (decoded.is_object() && decoded.contains("models") && decoded["models"].is_array()) {
        for (const auto& model : decoded["models"]) {
            if (model.is_object() && model.contains("name") && model["name"].is_string()) {
                service.models.push_back(model["name"].get<std::string>());
            }
        }
    }
    co_return service;
}

// Writes all of `data` to `fd`; 0 or the error number.
int write_all(int fd, const std::string& data) {
    // Loops because write may accept only part of the data. EINTR retries the same slice, and a
    // zero-byte write is reported as EIO so the loop cannot spin forever.
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

Result<fs::path> get_local_ai_dir() { return util::local_ai_folder(); }

// Wraps the values in SetupProgress; callers pass the fraction, and the percent appears only in
// their message text.
void emit_progress(const App& app, const std::string& stage, const std::string& message, double progress) {
    app.emit(kProgressEvent, SetupProgress{stage, progress, message}.to_json());
}

awaitable<LocalAIStatus> detect_ollama(Settings settings) {
    LocalAIStatus status;
    // Endpoints are probed one after another in the configured order. A refusal goes into refusals
    // and leaves the endpoint out of services, so no endpoint is listed in both.
    for (const auto& [name, endpoint] : settings.probes) {
        auto service = co_await ping_service(name, endpoint);
        if (!service) status.refusals.push_back(service.error());
        else if (*service) status.services.push_back(std::move(**service));
    }
    auto dir = get_local_ai_dir();
    // has_binary is false both when the folder cannot be found and when the executable (or its
    // link target) is absent.
    status.has_binary = dir && exists_following_links(*dir / kExecutableName);
    co_return status;
}

awaitable<bool> is_service_reachable(Settings settings) {
    auto answered = co_await probe_managed(settings.managed_endpoint);
    // Any error, including an ownership refusal, is reported as not reachable.
    co_return answered.ok() && *answered;
}

awaitable<Result<void>> start_ollama_service(Settings settings) {
    // Another account's listener is not taken for the service, and none of ours could start beside it.
    VT_CO_TRY(const bool running, co_await probe_managed(settings.managed_endpoint));
    // An answer on the managed endpoint means the service is already up, so nothing is spawned.
    if (running) co_return Result<void>{};
    // Without a home folder there is no installed runtime: the one on PATH runs.
    auto dir = get_local_ai_dir();
    // Without a folder, these paths stay empty and are never used. The models folder is created
    // but its result is ignored, so the spawn goes ahead even if that fails.
    const fs::path installed = dir ? *dir / kExecutableName : fs::path();
    const bool use_installed = dir && exists_following_links(installed);
    const fs::path models = dir ? *dir / "models" : fs::path();
    if (dir) (void)util::make_owner_only_folder(models, util::Existing::Kept);

    SpawnOptions options;
    // The installed executable when it exists, else the bare name for the spawn to resolve.
    options.executable = use_installed ? installed.string() : std::string(kExecutableName);
    options.arguments = {"serve"};
    // The listen address comes from Settings, so tests can move both it and managed_endpoint onto
    // another port together.
    options.environment = {{"OLLAMA_FLASH_ATTENTION", "1"}, {"OLLAMA_HOST", settings.listen_address}};
    // The installed runtime finds its libraries beside its own executable.
    if (use_installed) options.environment.emplace_back("OLLAMA_MODELS", utf8::lossy(models.string()));
    // Its own process group and outlives_app keep the service running after the app exits. Its
    // output is discarded, so nothing fills an unread pipe.
    options.own_process_group = true;
    options.outlives_app = true;
    options.stdin_mode = Stdio::inherit;
    options.stdout_mode = Stdio::null;
    options.stderr_mode = Stdio::null;
    auto executor = co_await asio::this_coro::executor;
    auto child = ChildProcess::spawn(executor, options);
    if (!child) co_return fail("Failed to start Local AI: " + child.error());
    // The service outlives this call and the app; it is only reaped when it ends.
    asio::co_spawn(executor, reap_when_done(std::shared_ptr<ChildProcess>(std::move(*child))), detached_logged("local AI reaper"));

    // With the defaults, 30 probes 500 ms apart give the service about 15 seconds. Each sleep
    // comes before its probe, so the first check is half a second after the spawn. A refusal
    // during polling ends the start with that refusal.
    for (int attempt = 0; attempt < settings.start_probe_count; ++attempt) {
        co_await sleep_for(settings.start_probe_interval);
        VT_CO_TRY(const bool started, co_await probe_managed(settings.managed_endpoint));
        if (started) co_return Result<void>{};
    }
    co_return fail("Ollama service did not start within 15 seconds");
}

// Streams the pull with an hour's budget, emitting a progress event for every line that carries
// both counters.
awaitable<Result<void>> pull_model(std::reference_wrapper<const App> app, Settings settings, std::string model) {
    emit_progress(app, "pull", "Pulling " + model + "...", 0);
    VT_CO_TRY(auto client, http::Client::create(service_options(std::chrono::seconds(3600))));
    Json body;
    body["name"] = model;
    body["stream"] = true;
    auto pull = request("POST", settings.managed_endpoint + "/api/pull");
    pull.headers = {{"Content-Type", "application/json"}};
    pull.body = body.dump();
    auto response = co_await client.send(std::move(pull));
    if (!response) co_return fail("Pull request failed: " + response.error());
    std::string buffer;
    for (;;) {
        auto chunk = co_await response->next_chunk();
        if (!chunk) co_return fail("Stream error: " + chunk.error());
        // When the stream ends, success is returned even if no "success" line arrived.
        if (!*chunk) co_return Result<void>{};
        buffer += **chunk;
        std::size_t newline;
        // Only complete lines are handled; a line split across chunks stays in buffer until its
        // newline arrives.
        while ((newline = buffer.find('\n')) != std::string::npos) {
            std::string line = utf8::lossy(std::string_view(buffer).substr(0, newline));
            buffer.erase(0, newline + 1);
            // Surrounding whitespace is trimmed and blank lines are skipped before parsing.
            auto first = line.find_first_not_of(" \t\r\n\f\v");
            if (first == std::string::npos) continue;
            line = line.substr(first, line.find_last_not_of(" \t\r\n\f\v") - first + 1);
            auto read = read_json(line);
            // Lines that are not JSON objects are ignored rather than failing the pull.
            if (!read || !read->is_object()) continue;
            Json value = std::move(*read);
            if (value.contains("status") && value["status"] == "success") {
                emit_progress(app, "pull", model + " ready!", 1);
                co_return Result<void>{};
            }
            // Accepts only non-negative integers; a float, a negative value or a string counts as
            // absent.
            auto counter = [&](const char* key) -> std::optional<std::uint64_t> {
                if (!value.contains(key)) return std::nullopt;
                const Json& v = value[key];
                if (v.is_number_unsigned()) return v.get<std::uint64_t>();
                if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
                return std::nullopt;
            };
            auto completed = counter("completed");
            auto total = counter("total");
            // For example, completed 250 of total 1000 emits 0.25 and "25%". A zero or missing
            // total emits nothing, which avoids a division by zero.
            if (completed && total && *total != 0) {
                double fraction = static_cast<double>(*completed) / static_cast<double>(*total);
                emit_progress(app, "pull", "Pulling " + model + "... " + std::to_string(percent_of(fraction)) + "%", fraction);
            }
        }
    }
}

namespace {

// Depth-first walk without following links; folders that cannot be read are passed over.
std::optional<fs::path> walk_for(const fs::path& folder, const std::string& name) {
    // Uses symlink_status, so links are neither matched nor descended into. The first match in
    // directory iteration order wins.
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error while stepping through a folder abandons only that folder; its parent carries
        // on with its own remaining entries.
        if (ec) return std::nullopt;
        const fs::path path = it->path();
        auto status = fs::symlink_status(path, ec);
        if (ec) continue;
        if (fs::is_regular_file(status) && utf8::lossy(path.filename().string()) == name) return path;
        if (fs::is_directory(status)) {
            if (auto found = walk_for(path, name)) return found;
        }
    }
    return std::nullopt;
}

}  // namespace

// Because links are never matched, the executable link that install creates is never returned
// itself; only a regular file named like the executable is.
Result<fs::path> find_ollama_binary(const fs::path& folder) {
    if (auto found = walk_for(folder, kExecutableName)) return *found;
    return fail(std::string("Could not find ") + kExecutableName + " in extracted archive");
}

awaitable<Result<std::string>> install_ollama(std::reference_wrapper<const App> app, Settings settings) {
    // Steps in order: folder, early return if installed, checksum listing, archive download,
    // flush, digest check, extraction, link and permissions.
    VT_CO_TRY(const fs::path dir, get_local_ai_dir());
    // The app's own: owner-only, also where an earlier version left it open.
    if (auto made = util::make_owner_only_folder(dir, util::Existing::Narrowed))
        co_return fail("Failed to create directory: " + error_text(made));
    std::error_code ec;
    const fs::path executable = dir / kExecutableName;
    // An executable already present (through its link) is reused without any download.
    if (exists_following_links(executable)) co_return utf8::lossy(executable.string());

    emit_progress(app, "download", "Downloading Local AI...", 0);
    const std::string archive_name = settings.archive_name.empty() ? default_archive_name() : settings.archive_name;
    // A zero timeout is passed here; a stalled download is ended by the low-speed limit instead.
    auto options = client_options(std::chrono::milliseconds(0));
    options.follow_redirects = true;
    options.low_speed_limit = settings.low_speed_bytes;
    options.low_speed_time = settings.low_speed_time;
    VT_CO_TRY(auto client, http::Client::create(std::move(options)));
    // The digest published with the release, fetched before anything is written.
    auto sums_request = request("GET", settings.release_base_url + "/" + kChecksumFile);
    auto sums = co_await client.send(std::move(sums_request));
    if (!sums) co_return fail("Download failed: " + sums.error());
    if (sums->status() < 200 || sums->status() > 299) {
        co_return fail("Checksum download failed with HTTP status " + std::to_string(sums->status()));
    }
    VT_CO_TRY(auto sums_text, co_await sums->read_all());
    // The digest is taken from the listing before the archive is fetched, so a release without a
    // listed digest downloads nothing.
    auto expected = digest_for(sums_text, archive_name);
    if (!expected) co_return fail("No published SHA-256 digest for " + archive_name);

    auto archive_request = request("GET", settings.release_base_url + "/" + archive_name);
    auto response = co_await client.send(std::move(archive_request));
    if (!response) co_return fail("Download failed: " + response.error());
    if (response->status() < 200 || response->status() > 299) {
        co_return fail("Download failed with HTTP status " + std::to_string(response->status()));
    }
    std::uint64_t total = 0;
    // A missing or unparsable Content-Length leaves total at 0, which suppresses the percent
    // events below.
    if (auto length = response->head().header("Content-Length")) total = std::strtoull(length->c_str(), nullptr, 10);
    const fs::path archive = dir / kArchiveFile;
    // O_TRUNC overwrites any archive left by an earlier attempt.
    const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) co_return fail("Failed to create temp file: " + os_error_text(errno));
    std::uint64_t received = 0;
    Result<void> written;
    for (;;) {
        auto chunk = co_await response->next_chunk();
        if (!chunk) {
            written = fail("Download error: " + chunk.error());
            break;
        }
        if (!*chunk) break;
        received += (*chunk)->size();
        if (int error = write_all(fd, **chunk)) {
            written = fail("Write error: " + os_error_text(error));
            break;
        }
        if (total != 0) {
            double fraction = static_cast<double>(received) / static_cast<double>(total);
            emit_progress(app, "download", "Downloading... " + std::to_string(percent_of(fraction)) + "%", fraction);
        }
    }
    // fsync runs only when every chunk was written. The descriptor is closed on every path before
    // the first failure is returned.
    if (written) {
        if (::fsync(fd) != 0) written = fail("Flush error: " + os_error_text(errno));
    }
    ::close(fd);
    VT_CO_TRY_VOID(written);

    VT_CO_TRY(auto actual, sha256_file(archive));
    // A mismatch removes the archive, so it is never unpacked.
    if (actual != *expected) {
        fs::remove(archive, ec);
        co_return fail("The downloaded archive does not match its published SHA-256 digest");
    }
    emit_progress(app, "extract", "Extracting...", 0.5);
    VT_CO_TRY_VOID(extract_archive(archive, dir));
    fs::remove(archive, ec);
    VT_CO_TRY(auto found, find_ollama_binary(dir));
    // For example, a binary found at dir/x/ollama gets the relative link target x/ollama, which
    // keeps working if the whole folder moves.
    if (found != executable) {
        // The runtime finds its libraries relative to its own folder: link to it
        // where it was unpacked rather than moving it away from them.
        fs::create_symlink(fs::relative(found, dir), executable, ec);
        if (ec) co_return fail("Failed to move binary: " + error_text(ec));
    }
    // The permissions call follows the link, so the mode is set on the unpacked binary itself.
    fs::permissions(executable, fs::perms(0755), fs::perm_options::replace, ec);
    if (ec) co_return fail("Failed to set permissions: " + error_text(ec));
    emit_progress(app, "install", "Local AI installed", 1);
    co_return utf8::lossy(executable.string());
}

namespace {

// The release host; the environment may name another one (a mirror, or a
// loopback stand-in under test).
Settings install_settings() {
    Settings settings;
    // Only a non-empty value replaces the base URL; every other setting keeps its default.
    if (const char* base = std::getenv("VT_LOCAL_AI_RELEASE_BASE"); base && *base) settings.release_base_url = base;
    return settings;
}

}  // namespace

// Each command builds default Settings per call, and only install reads the environment. Start and
// pull return JSON null on success; install returns the executable path, and pull needs a "model"
// text argument.
void register_commands(CommandRegistry& registry) {
    registry.add_async("detect_local_ai", [](CommandContext) -> awaitable<Result<Json>> {
        const Settings settings;
        LocalAIStatus status = co_await detect_ollama(settings);
        co_return status.to_json();
    });
    registry.add_async("start_local_ai", [](CommandContext) -> awaitable<Result<Json>> {
        const Settings settings;
        VT_CO_TRY_VOID(co_await start_ollama_service(settings));
        co_return Json(nullptr);
    });
    registry.add_async("pull_local_ai_model", [](CommandContext ctx) -> awaitable<Result<Json>> {
        VT_CO_TRY(auto model, ctx.args.text("model"));
        const Settings settings;
        VT_CO_TRY_VOID(co_await pull_model(ctx.app, settings, std::move(model)));
        co_return Json(nullptr);
    });
    registry.add_async("install_local_ai", [](CommandContext ctx) -> awaitable<Result<Json>> {
        const Settings settings = install_settings();
        VT_CO_TRY(auto path, co_await install_ollama(ctx.app, settings));
        co_return Json(path);
    });
}

}  // namespace vt::local_ai
