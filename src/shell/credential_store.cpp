#include "shell/credential_store.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "util/atomic_file.h"
#include "util/folders.h"
#include "util/json.h"
#include "util/log.h"

namespace vt::shell {
namespace {

auto logger() { return log::get("vaxo_trel_lib::shell::credentials"); }

constexpr const char* kService = "VaxoTrel";

const SecretSchema* schema() {
    static const SecretSchema s = {
        "app.vaxotrel.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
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
    decltype(&g_error_free) free_error = nullptr;
    std::string load_error;  // why it could not be opened; empty when it was
};

template <class Fn>
void bind(void* library, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(::dlsym(library, name));
}

const SecretApi& secret_api() {
    static const SecretApi api = [] {
        SecretApi loaded;
        // Kept open for the rest of the process.
        void* library = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* why = ::dlerror();
            loaded.load_error = why ? why : "libsecret-1.so.0 could not be opened";
            return loaded;
        }
        bind(library, "secret_password_lookup_sync", loaded.lookup);
        bind(library, "secret_password_store_sync", loaded.store);
        bind(library, "secret_password_clear_sync", loaded.clear);
        bind(library, "secret_password_free", loaded.free_password);
        bind(library, "g_error_free", loaded.free_error);
        if (!loaded.lookup || !loaded.store || !loaded.clear || !loaded.free_password || !loaded.free_error) {
            loaded.load_error = "libsecret-1.so.0 lacks the functions this app uses";
        }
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

}  // namespace

Result<void> check_credential_key(const std::string& key) {
    if (key.empty() || key.size() > 256) return fail("A credential key must be 1 to 256 characters long");
    for (unsigned char c : key) {
        if (c < 0x21 || c > 0x7e) return fail("A credential key may hold only printable ASCII characters");
    }
    return {};
}

CredentialStore::CredentialStore(std::filesystem::path config_dir) : config_dir_(std::move(config_dir)) {}

CredentialStore::Backend CredentialStore::backend() {
    std::lock_guard lock(mutex_);
    return decide();
}

CredentialStore::Backend CredentialStore::decide() {
    if (backend_ != Backend::Undecided) return backend_;
    const SecretApi& api = secret_api();
    std::string why = api.load_error;
    if (why.empty()) {
        // A lookup of a key nobody stores tells whether a Secret Service answers.
        GError* error = nullptr;
        gchar* found = api.lookup(schema(), nullptr, &error, "service", kService, "key", "vaxotrel-probe", nullptr);
        if (found) api.free_password(found);
        if (error) why = take_error(error);
    }
    if (why.empty()) {
        backend_ = Backend::SecretService;
        logger()->info("[credentials] secrets are kept in the Secret Service");
    } else {
        backend_ = Backend::File;
        logger()->info("[credentials] no Secret Service answered ({}); secrets are kept in {} (owner-only)", why,
                       file_path().string());
    }
    return backend_;
}

Result<std::optional<std::string>> CredentialStore::get(const std::string& key) {
    VT_TRY_VOID(check_credential_key(key));
    std::lock_guard lock(mutex_);
    if (decide() == Backend::File) return file_get(key);
    GError* error = nullptr;
    gchar* found = secret_api().lookup(schema(), nullptr, &error, "service", kService, "key", key.c_str(), nullptr);
    if (error) return fail("Failed to read from the credential store: " + take_error(error));
    if (!found) return std::optional<std::string>{};
    std::string value = found;
    secret_api().free_password(found);
    return std::optional<std::string>(std::move(value));
}

Result<void> CredentialStore::set(const std::string& key, const std::string& value) {
    if (value.empty()) return remove(key);
    VT_TRY_VOID(check_credential_key(key));
    std::lock_guard lock(mutex_);
    if (decide() == Backend::File) return file_put(key, value);
    GError* error = nullptr;
    std::string label = std::string(kService) + ": " + key;
    gboolean ok = secret_api().store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr, &error,
                                     "service", kService, "key", key.c_str(), nullptr);
    if (error || !ok) return fail("Failed to write to the credential store: " + take_error(error));
    return {};
}

Result<void> CredentialStore::remove(const std::string& key) {
    VT_TRY_VOID(check_credential_key(key));
    std::lock_guard lock(mutex_);
    if (decide() == Backend::File) return file_put(key, std::nullopt);
    GError* error = nullptr;
    secret_api().clear(schema(), nullptr, &error, "service", kService, "key", key.c_str(), nullptr);
    if (error) return fail("Failed to delete from the credential store: " + take_error(error));
    return {};
}

Result<std::optional<std::string>> CredentialStore::file_get(const std::string& key) {
    std::ifstream in(file_path(), std::ios::binary);
    if (!in) return std::optional<std::string>{};
    std::stringstream text;
    text << in.rdbuf();
    Json entries = Json::parse(text.str(), nullptr, false);
    if (!entries.is_object()) return fail("Failed to read from the credential store: " + file_path().string() + " is damaged");
    auto it = entries.find(key);
    if (it == entries.end() || !it->is_string()) return std::optional<std::string>{};
    return std::optional<std::string>(it->get<std::string>());
}

Result<void> CredentialStore::file_put(const std::string& key, const std::optional<std::string>& value) {
    Json entries = Json::object();
    if (std::ifstream in(file_path(), std::ios::binary); in) {
        std::stringstream text;
        text << in.rdbuf();
        entries = Json::parse(text.str(), nullptr, false);
        // A damaged file is not overwritten: that would lose every other secret.
        if (!entries.is_object()) {
            return fail("Failed to write to the credential store: " + file_path().string() + " is damaged");
        }
    }
    if (value) entries[key] = *value;
    else if (!entries.contains(key)) return {};
    else entries.erase(key);

    if (auto error = util::make_folders(config_dir_, 0700)) {
        return fail("Failed to write to the credential store: " + error.message());
    }
    ::chmod(config_dir_.c_str(), 0700);
    // Owner-only from the first byte; replaced whole, so no other secret is ever lost.
    if (auto error = util::replace_file(file_path(), entries.dump(), 0600)) {
        return fail("Failed to write to the credential store: " + error.message());
    }
    return {};
}

}  // namespace vt::shell
