#include "shell/credential_store.h"

#include <fcntl.h>
// For the search by item paths, which makes no item objects.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "core/app.h"
#include "util/app_folders.h"
#include "util/atomic_file.h"
#include "util/fd.h"
#include "util/json.h"
#include "util/lazy_library.h"
#include "util/log.h"
#include "util/os_error.h"

namespace vt::shell {
namespace {

auto logger() { return log::get("vaxo_trel_lib::shell::credentials"); }

constexpr const char* kService = "VaxoTrel";

// Entries are found by their attributes alone. gnome-keyring keeps only hashed
// attributes of a locked keyring's items, the schema's name not among them, so
// a search that also matched the name would find nothing there: no unlock
// prompt would be shown, and a kept key would read as missing.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "app.vaxotrel.Credential",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &s;
}

// libsecret, and with it GLib and GIO, is opened on the first credential call
// rather than mapped at every start. Only its headers are compiled in.
struct SecretApi {
    decltype(&secret_password_lookup_sync) lookup = nullptr;
    decltype(&secret_password_store_sync) store = nullptr;
    decltype(&secret_password_clear_sync) clear = nullptr;
    decltype(&secret_password_free) free_password = nullptr;
    decltype(&secret_service_get_sync) get_service = nullptr;
    decltype(&secret_service_search_for_dbus_paths_sync) search_paths = nullptr;
    decltype(&secret_attributes_build) build_attributes = nullptr;
    decltype(&g_hash_table_unref) free_attributes = nullptr;
    decltype(&g_strfreev) free_paths = nullptr;
    decltype(&g_error_free) free_error = nullptr;
    decltype(&g_error_matches) error_matches = nullptr;
    decltype(&g_io_error_quark) io_error_quark = nullptr;
    decltype(&g_cancellable_new) new_cancellable = nullptr;
    decltype(&g_cancellable_cancel) cancel = nullptr;
    decltype(&g_object_unref) unref = nullptr;
    std::string load_error;  // why it cannot be used; empty when every function was found
};

const SecretApi& secret_api() {
    static const SecretApi api = [] {
        constexpr const char* kSoname = "libsecret-1.so.0";
        SecretApi loaded;
        auto library = open_library(kSoname);
        if (!library) {
            loaded.load_error = library.error();
            return loaded;
        }
        bind_function(*library, kSoname, "secret_password_lookup_sync", loaded.lookup, loaded.load_error);
        bind_function(*library, kSoname, "secret_password_store_sync", loaded.store, loaded.load_error);
        bind_function(*library, kSoname, "secret_password_clear_sync", loaded.clear, loaded.load_error);
        bind_function(*library, kSoname, "secret_password_free", loaded.free_password, loaded.load_error);
        bind_function(*library, kSoname, "secret_service_get_sync", loaded.get_service, loaded.load_error);
        bind_function(*library, kSoname, "secret_service_search_for_dbus_paths_sync", loaded.search_paths, loaded.load_error);
        bind_function(*library, kSoname, "secret_attributes_build", loaded.build_attributes, loaded.load_error);
        bind_function(*library, kSoname, "g_hash_table_unref", loaded.free_attributes, loaded.load_error);
        bind_function(*library, kSoname, "g_strfreev", loaded.free_paths, loaded.load_error);
        bind_function(*library, kSoname, "g_error_free", loaded.free_error, loaded.load_error);
        bind_function(*library, kSoname, "g_error_matches", loaded.error_matches, loaded.load_error);
        bind_function(*library, kSoname, "g_io_error_quark", loaded.io_error_quark, loaded.load_error);
        bind_function(*library, kSoname, "g_cancellable_new", loaded.new_cancellable, loaded.load_error);
        bind_function(*library, kSoname, "g_cancellable_cancel", loaded.cancel, loaded.load_error);
        bind_function(*library, kSoname, "g_object_unref", loaded.unref, loaded.load_error);
        return loaded;
    }();
    return api;
}

// The text of a GError, freed; never carries a secret value.
std::string take_error(GError* error) {
    std::string message = error && error->message ? error->message : "unknown error";
    if (error) secret_api().free_error(error);
    return message;
}

const char* place_name(CredentialStore::Backend place) { return place == CredentialStore::Backend::SecretService ? "keyring" : "file"; }

// The whole of a file: nullopt when there is none; a failure when one is there
// but cannot be read (out of descriptors, no access, a folder in its place, a
// read error), which must never pass for an empty file.
Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return fail("cannot open " + path.string() + ": " + os_error_text(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail("cannot read " + path.string() + ": " + os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(path.string() + " is not a file");
    std::string text;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("cannot read " + path.string() + ": " + os_error_text(errno));
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(std::move(text));
}

// The record of places: an empty one when there is none or it is damaged (it
// holds no secret); a failure when it is there but cannot be read.
Result<Json> read_places(const std::filesystem::path& path) {
    VT_TRY(auto text, read_whole_file(path));
    if (!text) return Json::object();
    Json places = Json::parse(*text, nullptr, false);
    return places.is_object() ? places : Json::object();
}

std::string limit_text(std::chrono::milliseconds limit) {
    auto count = limit.count();
    if (count % 1000 != 0) return std::to_string(count) + (count == 1 ? " millisecond" : " milliseconds");
    count /= 1000;
    return std::to_string(count) + (count == 1 ? " second" : " seconds");
}

// One Secret Service call's time limit: its cancellable is cancelled when the
// limit passes first, which ends the waiting call (and dismisses an open prompt).
class AnswerDeadline {
public:
    explicit AnswerDeadline(std::chrono::milliseconds limit)
        : limit_(limit), cancellable_(secret_api().new_cancellable()), watch_([this] { watch(); }) {}
    ~AnswerDeadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        watch_.join();
        secret_api().unref(cancellable_);
    }
    AnswerDeadline(const AnswerDeadline&) = delete;
    AnswerDeadline& operator=(const AnswerDeadline&) = delete;

    GCancellable* cancellable() const { return cancellable_; }

    // The call's failure: the limit's own sentence when the Secret Service did
    // not answer in time (ours or the bus's own time-out), else its error text.
    std::string failure(GError* error) {
        bool was_late = late(error);
        std::string text = take_error(error);
        return was_late ? "the Secret Service did not answer within " + limit_text(limit_) : text;
    }
    bool late(GError* error) {
        std::lock_guard lock(mutex_);
        return expired_ || (error && secret_api().error_matches(error, secret_api().io_error_quark(), G_IO_ERROR_TIMED_OUT));
    }

private:
    void watch() {
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, limit_, [this] { return done_; })) return;
        expired_ = true;
        lock.unlock();
        secret_api().cancel(cancellable_);
    }

    std::chrono::milliseconds limit_;
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool expired_ = false;
    std::thread watch_;  // last: starts once the rest is set
};

// Whether the Secret Service keeps an entry for `key`, locked or not. Asks
// nothing to be unlocked, so it shows no prompt.
Result<bool> entry_kept(const std::string& key, std::chrono::milliseconds limit) {
    const SecretApi& api = secret_api();
    AnswerDeadline deadline(limit);
    GError* error = nullptr;
    SecretService* service = api.get_service(SECRET_SERVICE_NONE, deadline.cancellable(), &error);
    if (!service) return fail(deadline.failure(error));
    GHashTable* attributes = api.build_attributes(schema(), "service", kService, "key", key.c_str(), nullptr);
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    api.search_paths(service, schema(), attributes, deadline.cancellable(), &unlocked, &locked, &error);
    api.free_attributes(attributes);
    api.unref(service);
    bool kept = (unlocked && unlocked[0]) || (locked && locked[0]);
    api.free_paths(unlocked);
    api.free_paths(locked);
    if (error) return fail(deadline.failure(error));
    return kept;
}

}  // namespace

Result<void> check_credential_key(const std::string& key) {
    if (key.empty() || key.size() > 256) return fail("A credential key must be 1 to 256 characters long");
    for (unsigned char c : key) {
        if (c < 0x21 || c > 0x7e) return fail("A credential key may hold only printable ASCII characters");
    }
    return {};
}

CredentialStore::CredentialStore(std::filesystem::path config_dir, std::chrono::milliseconds answer_limit)
    : config_dir_(std::move(config_dir)), answer_limit_(answer_limit) {}

std::filesystem::path CredentialStore::file_path() const { return config_dir_ / kCredentialsFallbackFile; }

std::filesystem::path CredentialStore::places_path() const { return config_dir_ / kCredentialPlacesFile; }

CredentialStore::Backend CredentialStore::kept_in(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto read = read_places(places_path());
    if (!read) {
        logger()->warn("[credentials] could not read where the key {} is kept: {}", key, read.error());
        return Backend::Undecided;
    }
    Json& places = *read;
    auto it = places.find(key);
    if (it == places.end() || !it->is_string()) return Backend::Undecided;
    if (*it == place_name(Backend::SecretService)) return Backend::SecretService;
    if (*it == place_name(Backend::File)) return Backend::File;
    return Backend::Undecided;
}

void CredentialStore::record_place(const std::string& key, Backend place) {
    auto read = read_places(places_path());
    // Rewritten from what it holds only: an unreadable record is left as it is.
    if (!read) {
        logger()->warn("[credentials] could not note where the key {} is kept: {}", key, read.error());
        return;
    }
    Json& places = *read;
    if (place == Backend::Undecided) {
        if (!places.contains(key)) return;
        places.erase(key);
    } else {
        places[key] = place_name(place);
    }
    std::string why;
    if (auto error = util::make_owner_only_folder(config_dir_, util::Existing::Narrowed)) why = error.message();
    else if (auto written = util::replace_file(places_path(), places.dump(), 0600)) why = written.message();
    if (!why.empty()) logger()->warn("[credentials] could not note where the key {} is kept: {}", key, why);
}

CredentialStore::Backend CredentialStore::backend() {
    std::lock_guard lock(mutex_);
    auto decided = decide();
    return decided ? *decided : Backend::Undecided;
}

Result<CredentialStore::Backend> CredentialStore::decide() {
    if (backend_ != Backend::Undecided) return backend_;
    const SecretApi& api = secret_api();
    std::string why = api.load_error;
    if (why.empty()) {
        // A lookup of a key nobody stores tells whether a Secret Service answers.
        AnswerDeadline deadline(answer_limit_);
        GError* error = nullptr;
        gchar* found = api.lookup(schema(), deadline.cancellable(), &error, "service", kService, "key", "vaxotrel-probe", nullptr);
        if (found) api.free_password(found);
        if (error) {
            // One that is there but slow stays undecided: the next call asks again.
            if (deadline.late(error)) return fail(deadline.failure(error));
            why = take_error(error);
        }
    }
    if (why.empty()) {
        backend_ = Backend::SecretService;
        logger()->info("[credentials] secrets are kept in the Secret Service");
    } else {
        backend_ = Backend::File;
        logger()->info("[credentials] no Secret Service answered ({}); secrets are kept in {} (owner-only)", why, file_path().string());
    }
    return backend_;
}

Result<std::optional<std::string>> CredentialStore::get(const std::string& key) {
    VT_TRY_VOID(check_credential_key(key));
    std::lock_guard lock(mutex_);
    auto backend = decide();
    if (!backend) return fail("Failed to read from the credential store: " + backend.error());
    if (*backend == Backend::File) return file_get(key);
    AnswerDeadline deadline(answer_limit_);
    GError* error = nullptr;
    gchar* found = secret_api().lookup(schema(), deadline.cancellable(), &error, "service", kService, "key", key.c_str(), nullptr);
    if (error) return fail("Failed to read from the credential store: " + deadline.failure(error));
    if (!found) {
        // A lookup asks a locked keyring to unlock; when its prompt is cancelled
        // (or cannot be shown) the lookup finds nothing, as for a missing key.
        auto kept = entry_kept(key, answer_limit_);
        if (!kept) return fail("Failed to read from the credential store: " + kept.error());
        if (*kept) return fail(kKeyringLocked);
        return std::optional<std::string>{};
    }
    std::string value = found;
    secret_api().free_password(found);
    return std::optional<std::string>(std::move(value));
}

Result<void> CredentialStore::set(const std::string& key, const std::string& value) {
    if (value.empty()) return remove(key);
    VT_TRY_VOID(check_credential_key(key));
    std::lock_guard lock(mutex_);
    auto backend = decide();
    if (!backend) return fail("Failed to write to the credential store: " + backend.error());
    if (*backend == Backend::File) {
        VT_TRY_VOID(file_put(key, value));
        record_place(key, Backend::File);
        return {};
    }
    AnswerDeadline deadline(answer_limit_);
    GError* error = nullptr;
    std::string label = std::string(kService) + ": " + key;
    gboolean ok = secret_api().store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), deadline.cancellable(), &error,
                                     "service", kService, "key", key.c_str(), nullptr);
    if (error || !ok) return fail("Failed to write to the credential store: " + deadline.failure(error));
    record_place(key, Backend::SecretService);
    return {};
}

Result<void> CredentialStore::remove(const std::string& key) {
    VT_TRY_VOID(check_credential_key(key));
    std::lock_guard lock(mutex_);
    auto backend = decide();
    if (!backend) return fail("Failed to delete from the credential store: " + backend.error());
    if (*backend == Backend::File) {
        VT_TRY_VOID(file_put(key, std::nullopt));
        record_place(key, Backend::Undecided);
        return {};
    }
    AnswerDeadline deadline(answer_limit_);
    GError* error = nullptr;
    secret_api().clear(schema(), deadline.cancellable(), &error, "service", kService, "key", key.c_str(), nullptr);
    if (error) return fail("Failed to delete from the credential store: " + deadline.failure(error));
    record_place(key, Backend::Undecided);
    return {};
}

Result<Json> CredentialStore::file_entries() const {
    auto text = read_whole_file(file_path());
    if (!text) return std::move(text).take_error();
    if (!*text) return Json::object();
    Json entries = Json::parse(**text, nullptr, false);
    if (!entries.is_object()) return fail(file_path().string() + " is damaged");
    return entries;
}

Result<std::optional<std::string>> CredentialStore::file_get(const std::string& key) {
    auto entries = file_entries();
    if (!entries) return fail("Failed to read from the credential store: " + entries.error());
    auto it = entries->find(key);
    if (it == entries->end() || !it->is_string()) return std::optional<std::string>{};
    return std::optional<std::string>(it->get<std::string>());
}

Result<void> CredentialStore::file_put(const std::string& key, const std::optional<std::string>& value) {
    // A file that cannot be read whole is never rewritten: that would lose every other secret.
    auto read = file_entries();
    if (!read) return fail("Failed to write to the credential store: " + read.error());
    Json& entries = *read;
    if (value) entries[key] = *value;
    else if (!entries.contains(key)) return {};
    else entries.erase(key);

    if (auto error = util::make_owner_only_folder(config_dir_, util::Existing::Narrowed)) {
        return fail("Failed to write to the credential store: " + error.message());
    }
    // Owner-only from the first byte; replaced whole, so no other secret is ever lost.
    if (auto error = util::replace_file(file_path(), entries.dump(), 0600)) {
        return fail("Failed to write to the credential store: " + error.message());
    }
    return {};
}

}  // namespace vt::shell
