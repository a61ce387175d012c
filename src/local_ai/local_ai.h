#pragma once
// The local model service: which Ollama-compatible services answer on this
// machine, starting the installed service, pulling models, and installing the
// runtime from its release archive. Holds no state between calls.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app_events.h"
#include "util/json.h"
#include "util/result.h"

namespace vt {

class App;
class CommandRegistry;

namespace local_ai {

inline constexpr const char* kProgressEvent = events::kLocalAiProgress;

// Addresses and timings; the defaults are the real service's. Tests point them
// at loopback fakes and shorten the start probes.
struct Settings {
    std::string managed_endpoint = "http://127.0.0.1:11434";
    std::string listen_address = "127.0.0.1:11434";
    std::vector<std::pair<std::string, std::string>> probes = {{"Ollama", "http://127.0.0.1:11434"}, {"Vaxo", "http://127.0.0.1:11964"}};
    std::chrono::milliseconds start_probe_interval{500};
    int start_probe_count = 30;
    // Where the latest release's Linux archive and its checksum file are published.
    std::string release_base_url = "https://github.com/ollama/ollama/releases/latest/download";
    // The archive for this machine; empty picks it from the architecture.
    std::string archive_name;
    // A download slower than this many bytes per second for this long is abandoned.
    long low_speed_bytes = 1024;
    std::chrono::seconds low_speed_time{60};
};

struct LocalAIService {
    std::string name;
    bool running = true;
    std::string endpoint;
    std::vector<std::string> models;
    Json to_json() const;
};

struct LocalAIStatus {
    std::vector<LocalAIService> services;
    bool has_binary = false;
    // Why a probed port was not taken for a service: another account holds it.
    std::vector<std::string> refusals;
    Json to_json() const;
};

struct SetupProgress {
    std::string stage;
    double progress = 0;
    std::string message;
    Json to_json() const;
};

// ~/.vaxotrel/local-ai; without a home folder, "Cannot determine home directory".
Result<std::filesystem::path> get_local_ai_dir();

void emit_progress(const App& app, const std::string& stage, const std::string& message, double progress);

boost::asio::awaitable<LocalAIStatus> detect_ollama(Settings settings);
boost::asio::awaitable<bool> is_service_reachable(Settings settings);
boost::asio::awaitable<Result<void>> start_ollama_service(Settings settings);
boost::asio::awaitable<Result<void>> pull_model(std::reference_wrapper<const App> app, Settings settings, std::string model);
boost::asio::awaitable<Result<std::string>> install_ollama(std::reference_wrapper<const App> app, Settings settings);

// Unpacks a gzip-compressed tar archive under `destination`, refusing entries
// that would land outside it.
Result<void> extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination);
Result<std::filesystem::path> find_ollama_binary(const std::filesystem::path& folder);

// The release archive's name for this machine, e.g. "ollama-linux-amd64.tgz".
std::string default_archive_name();
// The digest listed for `file` in a checksum file ("<hex>  [./]name" lines).
std::optional<std::string> digest_for(const std::string& checksums, const std::string& file);
// Lower-case hex SHA-256 of a file.
Result<std::string> sha256_file(const std::filesystem::path& path);

void register_commands(CommandRegistry& registry);

}  // namespace local_ai
}  // namespace vt
