#pragma once
// The user's secrets (API keys, bot tokens, the search key) by a namespaced key.
// Kept in the Secret Service when one answers on the session bus; otherwise in
// an owner-only file of the configuration folder. Which store serves is decided
// on first use and logged once. Values never reach a log line or an error text.
// Where each key went is recorded apart (kCredentialPlacesFile, no values), so a
// key that cannot be read later can be told apart from one never stored.
// Each request to the Secret Service waits (also for a prompt it shows, such as
// the password of a new keyring) at most `answer_limit`; then the call fails.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/json.h"
#include "util/result.h"

namespace vt {
class App;
}

namespace vt::shell {

// The record of where each key was kept, next to the fallback file.
inline constexpr const char* kCredentialPlacesFile = "credential-places.json";

class CredentialStore {
public:
    // The failure of `get` for a key kept in a keyring that stayed locked: its
    // unlock prompt was cancelled, or none could be shown.
    static constexpr const char* kKeyringLocked =
        "Failed to read from the credential store: the system keyring is locked (its unlock prompt was cancelled or could not be "
        "shown)";

    enum class Backend { Undecided, SecretService, File };

    // Long enough for a user to type a new keyring's password.
    static constexpr std::chrono::milliseconds kDefaultAnswerLimit = std::chrono::minutes(3);

    // `config_dir` holds the fallback file (kCredentialsFallbackFile).
    explicit CredentialStore(std::filesystem::path config_dir, std::chrono::milliseconds answer_limit = kDefaultAnswerLimit);

    Result<std::optional<std::string>> get(const std::string& key);
    // An empty value removes the entry.
    Result<void> set(const std::string& key, const std::string& value);
    Result<void> remove(const std::string& key);

    Backend backend();
    std::filesystem::path file_path() const;
    std::filesystem::path places_path() const;

    // Where `key` was kept when last stored (SecretService or File), as recorded
    // by `set`; Undecided when no store holds a record of it.
    Backend kept_in(const std::string& key);

private:
    // The backend, deciding it on first use. A Secret Service that is there but
    // does not answer in time is a failure, not a reason to use the file.
    Result<Backend> decide();
    // Every entry of the fallback file; none when there is no file. One that is
    // there but cannot be read whole (or is damaged) is a failure.
    Result<Json> file_entries() const;
    Result<std::optional<std::string>> file_get(const std::string& key);
    Result<void> file_put(const std::string& key, const std::optional<std::string>& value);
    // Notes (or with Undecided, forgets) where `key` is kept; a failure is logged, as
    // the secret itself is already stored or removed.
    void record_place(const std::string& key, Backend place);

    std::filesystem::path config_dir_;
    std::chrono::milliseconds answer_limit_;
    std::mutex mutex_;
    Backend backend_ = Backend::Undecided;
};

// The process's one credential store, registered with the app on first use.
std::shared_ptr<CredentialStore> app_credential_store(App& app);

// A key is 1 to 256 printable ASCII characters.
Result<void> check_credential_key(const std::string& key);

}  // namespace vt::shell
