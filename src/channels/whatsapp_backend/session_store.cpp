/*
 * Keeps one channel's whole WhatsApp protocol state in memory and mirrors it to a single sealed
 * row of the app's SQLite database. Opening runs on a blocking pool. It prepares the folder, the
 * connection and the schema, then unseals and decodes any stored snapshot into a
 * PersistedBackendState and the next device number. Every change then goes through mutate. mutate
 * edits state_ under state_mutex_, copies it, and writes the encoded, sealed copy as an upsert
 * while holding write_mutex_. Reads go through read under the same state lock and never touch the
 * database.
 */
#include "channels/whatsapp_backend/session_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>

#include "channels/whatsapp_backend/snapshot_codec.h"
#include "shell/credential_store.h"
#include "util/blocking.h"
#include "util/app_folders.h"
#include "util/sqlite_file.h"

namespace vt::channels::whatsapp_backend {

namespace asio = boost::asio;
using asio::awaitable;

// Prefixes shared by the store's error texts, so callers can tell file, codec and SQLite failures
// apart by their message.
std::string io_error(const std::string& text) { return "I/O error: " + text; }
std::string serialization_error(const std::string& text) { return "Serialization/deserialization error: " + text; }
std::string database_error(const std::string& text) { return "Database operation error: " + text; }

namespace {

// One row per channel id, overwritten on each persist.
constexpr const char* kCreateSnapshots = R"(
CREATE TABLE IF NOT EXISTS whatsapp_session_snapshots (
    channel_id TEXT PRIMARY KEY,
    snapshot_blob BLOB NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
)
)";

// Append-only: every debug snapshot adds a row under a fresh id, and nothing here removes any.
constexpr const char* kCreateDebugSnapshots = R"(
CREATE TABLE IF NOT EXISTS whatsapp_session_debug_snapshots (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    channel_id TEXT NOT NULL,
    name TEXT NOT NULL,
    snapshot_blob BLOB NOT NULL,
    extra_content BLOB,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
)
)";

// A second write for the same channel id replaces its blob and refreshes updated_at, so the table
// keeps only the latest snapshot.
constexpr const char* kUpsertSnapshot = R"(
            INSERT INTO whatsapp_session_snapshots (channel_id, snapshot_blob, updated_at)
            VALUES (?, ?, datetime('now'))
            ON CONFLICT(channel_id) DO UPDATE SET
                snapshot_blob = excluded.snapshot_blob,
                updated_at = datetime('now')
            )";

constexpr const char* kInsertDebugSnapshot = R"(
            INSERT INTO whatsapp_session_debug_snapshots (channel_id, name, snapshot_blob, extra_content)
            VALUES (?, ?, ?, ?)
            )";

// A prepared statement, finalised when it goes out of scope.
class Statement {
public:
    // Preparation errors are not thrown. They stay in rc_, so callers must check prepared() before
    // binding or stepping.
    Statement(sqlite3* db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Result<void> prepared() const {
        if (rc_ != SQLITE_OK) return fail(database_error(sqlite3_errmsg(db_)));
        return {};
    }
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the bound string may go away before
    // step.
    void bind_text(int i, const std::string& s) { sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT); }
    void bind_blob(int i, const std::string& b) {
        // A zero-length blob, not NULL, for empty bytes.
        if (b.empty()) sqlite3_bind_zeroblob(stmt_, i, 0);
        else sqlite3_bind_blob(stmt_, i, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
    }
    void bind_null(int i) { sqlite3_bind_null(stmt_, i); }
    // SQLITE_ROW, SQLITE_DONE or an error.
    Result<bool> step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        return fail(database_error(sqlite3_errmsg(db_)));
    }
    sqlite3_stmt* get() { return stmt_; }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

// Runs one or more statements with no row callback. The error text comes from SQLite's own
// message, which is freed here, or else from the connection's last error.
Result<void> exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        return fail(database_error(text));
    }
    return {};
}

}  // namespace

// The store's one connection to the application database.
class SessionDatabase {
public:
    // Owns the connection: the destructor closes it, and copying is deleted so only one owner ever
    // closes it.
    explicit SessionDatabase(sqlite3* db) : db_(db) {}
    ~SessionDatabase() { sqlite3_close_v2(db_); }
    SessionDatabase(const SessionDatabase&) = delete;
    SessionDatabase& operator=(const SessionDatabase&) = delete;

    static Result<std::shared_ptr<SessionDatabase>> open(const std::filesystem::path& path) {
        // The front end's connection shares the file.
        auto opened = util::open_owner_only_sqlite(path);
        if (!opened.db) return fail(database_error(opened.error));
        sqlite3* db = opened.db;
        auto out = std::make_shared<SessionDatabase>(db);
        VT_TRY_VOID(exec(db, "PRAGMA foreign_keys = ON"));
        // WAL mode lets the other connection to the file go on reading while this one writes.
        VT_TRY_VOID(exec(db, "PRAGMA journal_mode = WAL"));
        return out;
    }

    // Every use of the connection is serialised by one std::mutex. work runs on a pool thread
    // holding it, so it must finish without waiting on the coroutine side.
    template <class F>
    auto with(F work) {
        std::lock_guard lock(mutex_);
        return work(db_);
    }

private:
    std::mutex mutex_;
    sqlite3* db_;
};

namespace {

// Drops the table when it exists but has no required_column, so that ensure_schema then recreates
// it empty. For example, an older whatsapp_session_snapshots without snapshot_blob loses all its
// rows. A table that doesn't exist gives table_info no rows and is left alone.
Result<void> reset_table_if_legacy(sqlite3* db, const std::string& table, const std::string& required_column) {
    Statement info(db, ("PRAGMA table_info(" + table + ")").c_str());
    VT_TRY_VOID(info.prepared());
    bool any_row = false;
    for (;;) {
        VT_TRY(bool row, info.step());
        if (!row) break;
        any_row = true;
        // Column 1 of table_info is "name".
        if (sqlite3_column_type(info.get(), 1) != SQLITE_TEXT) continue;
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(info.get(), 1));
        // Takes the length from sqlite3_column_bytes, not from the terminating zero.
        std::string name(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(info.get(), 1)));
        if (name == required_column) return {};
    }
    // No rows means no table, so there is nothing to drop.
    if (!any_row) return {};
    return exec(db, "DROP TABLE IF EXISTS " + table);
}

// The legacy checks must come before CREATE TABLE IF NOT EXISTS; otherwise an old table would be
// kept with its old columns.
Result<void> ensure_schema(sqlite3* db) {
    VT_TRY_VOID(reset_table_if_legacy(db, "whatsapp_session_snapshots", "snapshot_blob"));
    VT_TRY_VOID(reset_table_if_legacy(db, "whatsapp_session_debug_snapshots", "snapshot_blob"));
    VT_TRY_VOID(exec(db, kCreateSnapshots));
    return exec(db, kCreateDebugSnapshots);
}

Result<std::optional<std::string>> load_blob(sqlite3* db, const std::string& channel_id) {
    Statement select(db, "SELECT snapshot_blob FROM whatsapp_session_snapshots WHERE channel_id = ?");
    VT_TRY_VOID(select.prepared());
    select.bind_text(1, channel_id);
    VT_TRY(bool row, select.step());
    // No row for this channel: an empty optional, which open treats as a fresh session.
    if (!row) return std::optional<std::string>{};
    const int type = sqlite3_column_type(select.get(), 0);
    // TEXT is accepted alongside BLOB; INTEGER, REAL and NULL values are rejected.
    if (type != SQLITE_BLOB && type != SQLITE_TEXT) return fail(database_error("snapshot_blob is not a blob"));
    const void* data = sqlite3_column_blob(select.get(), 0);
    const int size = sqlite3_column_bytes(select.get(), 0);
    return std::optional<std::string>(std::string(static_cast<const char*>(data), static_cast<std::size_t>(size)));
}

// counter starts at 1, the value a channel without a stored snapshot keeps.
struct Opened {
    std::shared_ptr<SessionDatabase> db;
    SealKey key{};
    PersistedBackendState state;
    std::int32_t counter = 1;
};

struct OpenNow {
    std::filesystem::path path;
    std::string channel_id;
    std::shared_ptr<shell::CredentialStore> credentials;

    Result<Opened> operator()() const {
        // Openings run one at a time in the process: two channels started at
        // once on a new file would otherwise race to switch it to WAL and to
        // create the tables, and one of them would fail with a locked database.
        static std::mutex opening_mutex;
        std::lock_guard opening(opening_mutex);
        Opened out;
        // A bare file name has an empty parent, and then no folder is created or tightened.
        const auto folder = path.parent_path();
        if (!folder.empty()) {
            // Session keys live here: the folder is the owner's alone.
            if (auto error = util::make_owner_only_folder(folder, util::Existing::Kept)) return fail(io_error(error.message()));
        }
        VT_TRY(out.db, SessionDatabase::open(path));
        // The schema is ensured before the select, so load_blob always finds its table.
        auto schema = out.db->with([](sqlite3* db) { return ensure_schema(db); });
        if (!schema) return std::move(schema).take_error();
        auto blob = out.db->with([&](sqlite3* db) { return load_blob(db, channel_id); });
        if (!blob) return std::move(blob).take_error();
        // The key is fetched or created even when no blob exists, so the first persist can already
        // seal.
        auto key = load_or_create_seal_key(*credentials);
        if (!key) return fail(serialization_error("sealing key unavailable: " + key.error()));
        out.key = *key;
        if (*blob) {
            // Unsealing or decoding failures fail the whole open; a stored snapshot that can't be
            // read is never replaced with an empty state here.
            auto plain = open_snapshot(out.key, **blob);
            if (!plain) return fail(serialization_error(plain.error()));
            auto decoded = decode_snapshot(*plain);
            if (!decoded) return fail(serialization_error(decoded.error()));
            out.state = std::move(decoded->state);
            // The stored next device number comes back with the state and is raised to at least 1
            // by open.
            out.counter = decoded->next_device_id;
        }
        return out;
    }
};

// Writes one sealed blob as the channel's snapshot row; run on the store's pool thread.
struct UpsertNow {
    std::shared_ptr<SessionDatabase> db;
    std::string channel_id;
    std::string blob;

    Result<void> operator()() const {
        return db->with([&](sqlite3* conn) -> Result<void> {
            Statement upsert(conn, kUpsertSnapshot);
            VT_TRY_VOID(upsert.prepared());
            upsert.bind_text(1, channel_id);
            upsert.bind_blob(2, blob);
            // An upsert returns no rows, so the step result only matters for its error.
            VT_TRY(bool row, upsert.step());
            (void)row;
            return {};
        });
    }
};

struct InsertDebugNow {
    std::shared_ptr<SessionDatabase> db;
    std::string channel_id;
    std::string name;
    std::string blob;
    std::optional<Bytes> extra;

    Result<void> operator()() const {
        return db->with([&](sqlite3* conn) -> Result<void> {
            Statement insert(conn, kInsertDebugSnapshot);
            VT_TRY_VOID(insert.prepared());
            insert.bind_text(1, channel_id);
            insert.bind_text(2, name);
            insert.bind_blob(3, blob);
            // A missing extra becomes SQL NULL, while a present but empty one becomes a
            // zero-length blob through bind_blob.
            if (extra) insert.bind_blob(4, *extra);
            else insert.bind_null(4);
            VT_TRY(bool row, insert.step());
            (void)row;
            return {};
        });
    }
};

// The store's share of the blocking pool; never destroyed, as the pool.
BlockingShare& store_share() {
    static auto* share = new BlockingShare(kSessionStoreThreads);
    return *share;
}

// Plain functions, not coroutines: GCC 12 (docs/ARCHITECTURE.md).
awaitable<Result<Opened>> open_on_pool(std::filesystem::path path, std::string channel_id,
                                       std::shared_ptr<shell::CredentialStore> credentials) {
    // Each functor owns moved copies of all its inputs, so nothing it uses refers to the calling
    // coroutine's frame while the pool thread runs.
    return run_blocking(store_share(), OpenNow{std::move(path), std::move(channel_id), std::move(credentials)});
}

awaitable<Result<void>> upsert_on_pool(std::shared_ptr<SessionDatabase> db, std::string channel_id, std::string blob) {
    return run_blocking(store_share(), UpsertNow{std::move(db), std::move(channel_id), std::move(blob)});
}

awaitable<Result<void>> insert_debug_on_pool(std::shared_ptr<SessionDatabase> db, std::string channel_id, std::string name,
                                             std::string blob, std::optional<Bytes> extra) {
    return run_blocking(store_share(),
                        InsertDebugNow{std::move(db), std::move(channel_id), std::move(name), std::move(blob), std::move(extra)});
}

// Whole seconds, truncated: for example, 1999 ms after the epoch gives 1.
std::int64_t unix_seconds_now() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms / 1000;
}

// Removes entries strictly older than cutoff and returns how many went. With cutoff 100, an entry
// at time 99 is removed and one at exactly 100 is kept.
template <class M>
std::uint32_t remove_older_than(M& map, std::int64_t cutoff, std::int64_t (*time_of)(const typename M::mapped_type&)) {
    const auto before = map.size();
    std::erase_if(map, [&](const auto& entry) { return time_of(entry.second) < cutoff; });
    return static_cast<std::uint32_t>(before - map.size());
}

}  // namespace

// Fetches the whole record only to test whether it is present.
awaitable<bool> SignalStore::has_session(std::string address) {
    auto record = co_await get_session(std::move(address));
    co_return record.has_value();
}

// Each item is its own mutate and snapshot write. If the third of five fails, the first two stay
// stored and persisted, and the last two are never tried.
awaitable<Result<void>> SignalStore::store_prekeys(std::vector<std::pair<std::uint32_t, Bytes>> items, bool uploaded) {
    for (auto& [id, record] : items) {
        auto stored = co_await store_prekey(id, std::move(record), uploaded);
        if (!stored) co_return stored;
    }
    co_return Result<void>{};
}

// The blocking open runs on the store's pool; this coroutine only wraps its result in a shared
// backend.
awaitable<Result<std::shared_ptr<AppDbBackedMemoryBackend>>> AppDbBackedMemoryBackend::open(
    std::filesystem::path database, std::string channel_id, std::shared_ptr<shell::CredentialStore> credentials,
    ClientRecordMakers makers) {
    auto opening = open_on_pool(std::move(database), channel_id, std::move(credentials));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::move(opened).take_error();
    // A stored counter of 0 or below is raised to 1, so create_device never hands out a number
    // below 1.
    const std::int32_t counter = opened->counter > 1 ? opened->counter : 1;
    co_return std::make_shared<AppDbBackedMemoryBackend>(Private{}, std::move(opened->db), std::move(channel_id), opened->key,
                                                         std::move(opened->state), counter, std::move(makers));
}

// Taking Private means only code that can name that tag, as open does, can construct a backend.
AppDbBackedMemoryBackend::AppDbBackedMemoryBackend(Private, std::shared_ptr<SessionDatabase> db, std::string channel_id, SealKey key,
                                                   PersistedBackendState state, std::int32_t next_device_id, ClientRecordMakers makers)
    : db_(std::move(db)),
      channel_id_(std::move(channel_id)),
      key_(key),
      makers_(std::move(makers)),
      state_(std::move(state)),
      next_device_id_(next_device_id) {}

// Overwrites the sealing key's bytes before the memory is released.
AppDbBackedMemoryBackend::~AppDbBackedMemoryBackend() { std::fill(key_.begin(), key_.end(), 0); }

// Encodes the given copy together with the counter, then seals it with key_; the result is what
// both snapshot tables store.
Result<std::string> AppDbBackedMemoryBackend::sealed_blob(const PersistedBackendState& copy, std::int32_t counter) const {
    auto encoded = encode_snapshot(copy, counter);
    if (!encoded) return fail(serialization_error(encoded.error()));
    return seal_snapshot(key_, *encoded);
}

// Takes the state copy by value, so a later change to state_ cannot alter what this call writes.
awaitable<Result<void>> AppDbBackedMemoryBackend::persist_snapshot(PersistedBackendState copy, std::int32_t counter) {
    auto blob = sealed_blob(copy, counter);
    if (!blob) co_return std::move(blob).take_error();
    auto writing = upsert_on_pool(db_, channel_id_, std::move(*blob));
    co_return co_await std::move(writing);
}

// Applies change to state_, then writes a sealed copy of the whole state. The change is made in
// memory before the write, and a failed write does not undo it: the caller sees the error, but
// state_ and later reads already hold the change.
template <class F>
awaitable<Result<std::invoke_result_t<F&, PersistedBackendState&>>> AppDbBackedMemoryBackend::mutate(F change) {
    using R = std::invoke_result_t<F&, PersistedBackendState&>;
    auto state_guard = co_await state_mutex_.lock();
    if constexpr (std::is_void_v<R>) {
        change(state_);
        PersistedBackendState copy = state_;
        // The counter is read under the state lock, so the row pairs this state with the device
        // number current at that moment.
        const std::int32_t counter = next_device_id_.load();
        // write_mutex_ is acquired while the state guard is still held, and only then is the state
        // guard released. So a later mutate can neither copy before this one nor write before it,
        // and the last row written matches the newest state.
        auto write_guard = co_await write_mutex_.lock();
        state_guard.release();
        co_return co_await persist_snapshot(std::move(copy), counter);
    } else {
        R value = change(state_);
        PersistedBackendState copy = state_;
        const std::int32_t counter = next_device_id_.load();
        auto write_guard = co_await write_mutex_.lock();
        state_guard.release();
        auto written = co_await persist_snapshot(std::move(copy), counter);
        if (!written) co_return std::move(written).take_error();
        // The value is handed back only after the write succeeded; a failed write returns just the
        // error.
        co_return std::move(value);
    }
}

// Runs lookup against a const view of state_ under the same lock as mutate. Nothing is read from
// the database after open.
template <class F>
awaitable<std::invoke_result_t<F&, const PersistedBackendState&>> AppDbBackedMemoryBackend::read(F lookup) {
    auto guard = co_await state_mutex_.lock();
    co_return lookup(static_cast<const PersistedBackendState&>(state_));
}

namespace {

// Returns a copy, never a reference, because the lookup's result leaves the state lock when read
// returns.
template <class M, class K>
std::optional<typename M::mapped_type> find_copy(const M& map, const K& key) {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

}  // namespace

// ---- Signal store ----

awaitable<Result<void>> AppDbBackedMemoryBackend::put_identity(std::string address, IdentityKey key) {
    // The lambda captures the parameters by reference; they live in this coroutine's frame until
    // mutate, awaited here, completes.
    auto change = [&](PersistedBackendState& s) { s.identities[address] = key; };
    co_return co_await mutate(change);
}

awaitable<std::optional<IdentityKey>> AppDbBackedMemoryBackend::load_identity(std::string address) {
    auto lookup = [&](const PersistedBackendState& s) { return find_copy(s.identities, address); };
    co_return co_await read(lookup);
}

awaitable<Result<void>> AppDbBackedMemoryBackend::delete_identity(std::string address) {
    auto change = [&](PersistedBackendState& s) { s.identities.erase(address); };
    co_return co_await mutate(change);
}

awaitable<std::optional<Bytes>> AppDbBackedMemoryBackend::get_session(std::string address) {
    auto lookup = [&](const PersistedBackendState& s) { return find_copy(s.sessions, address); };
    co_return co_await read(lookup);
}

awaitable<Result<void>> AppDbBackedMemoryBackend::put_session(std::string address, Bytes record) {
    auto change = [&](PersistedBackendState& s) { s.sessions[address] = record; };
    co_return co_await mutate(change);
}

awaitable<Result<void>> AppDbBackedMemoryBackend::delete_session(std::string address) {
    auto change = [&](PersistedBackendState& s) { s.sessions.erase(address); };
    co_return co_await mutate(change);
}

awaitable<Result<void>> AppDbBackedMemoryBackend::store_prekey(std::uint32_t id, Bytes record, bool uploaded) {
    // Storing an id again replaces both the record and its uploaded flag.
    auto change = [&](PersistedBackendState& s) { s.prekeys[id] = PreKeyEntry{record, uploaded}; };
    co_return co_await mutate(change);
}

awaitable<std::optional<Bytes>> AppDbBackedMemoryBackend::load_prekey(std::uint32_t id) {
    auto lookup = [&](const PersistedBackendState& s) -> std::optional<Bytes> {
        auto it = s.prekeys.find(id);
        if (it == s.prekeys.end()) return std::nullopt;
        return it->second.record;
    };
    co_return co_await read(lookup);
}

awaitable<Result<void>> AppDbBackedMemoryBackend::remove_prekey(std::uint32_t id) {
    auto change = [&](PersistedBackendState& s) { s.prekeys.erase(id); };
    co_return co_await mutate(change);
}

// Scans every prekey and answers 0 when none are stored.
awaitable<std::uint32_t> AppDbBackedMemoryBackend::get_max_prekey_id() {
    auto lookup = [](const PersistedBackendState& s) {
        std::uint32_t highest = 0;
        for (const auto& [id, entry] : s.prekeys) highest = std::max(highest, id);
        return highest;
    };
    co_return co_await read(lookup);
}

awaitable<Result<void>> AppDbBackedMemoryBackend::store_signed_prekey(std::uint32_t id, Bytes record) {
    auto change = [&](PersistedBackendState& s) { s.signed_prekeys[id] = record; };
    co_return co_await mutate(change);
}

awaitable<std::optional<Bytes>> AppDbBackedMemoryBackend::load_signed_prekey(std::uint32_t id) {
    auto lookup = [&](const PersistedBackendState& s) { return find_copy(s.signed_prekeys, id); };
    co_return co_await read(lookup);
}

awaitable<std::vector<std::pair<std::uint32_t, Bytes>>> AppDbBackedMemoryBackend::load_all_signed_prekeys() {
    auto lookup = [](const PersistedBackendState& s) {
        // The order is that of the unordered map, not of the ids.
        return std::vector<std::pair<std::uint32_t, Bytes>>(s.signed_prekeys.begin(), s.signed_prekeys.end());
    };
    co_return co_await read(lookup);
}

awaitable<Result<void>> AppDbBackedMemoryBackend::remove_signed_prekey(std::uint32_t id) {
    auto change = [&](PersistedBackendState& s) { s.signed_prekeys.erase(id); };
    co_return co_await mutate(change);
}

awaitable<Result<void>> AppDbBackedMemoryBackend::put_sender_key(std::string name, Bytes record) {
    auto change = [&](PersistedBackendState& s) { s.sender_keys[name] = record; };
    co_return co_await mutate(change);
}

awaitable<std::optional<Bytes>> AppDbBackedMemoryBackend::get_sender_key(std::string name) {
    auto lookup = [&](const PersistedBackendState& s) { return find_copy(s.sender_keys, name); };
    co_return co_await read(lookup);
}

awaitable<Result<void>> AppDbBackedMemoryBackend::delete_sender_key(std::string name) {
    auto change = [&](PersistedBackendState& s) { s.sender_keys.erase(name); };
    co_return co_await mutate(change);
}

// ---- App-state store ----

awaitable<std::optional<AppStateSyncKey>> AppDbBackedMemoryBackend::get_sync_key(Bytes id) {
    auto lookup = [&](const PersistedBackendState& s) { return find_copy(s.sync_keys, id); };
    co_return co_await read(lookup);
}

awaitable<Result<void>> AppDbBackedMemoryBackend::set_sync_key(Bytes id, AppStateSyncKey key) {
    auto change = [&](PersistedBackendState& s) {
        s.sync_keys[id] = key;
        // The id just written becomes the latest even when it replaces an existing key, so
        // "latest" means last written, not newest timestamp.
        s.latest_sync_key_id = id;
    };
    co_return co_await mutate(change);
}

awaitable<HashState> AppDbBackedMemoryBackend::get_version(std::string collection) {
    auto lookup = [&](const PersistedBackendState& s) { return find_copy(s.app_state_versions, collection); };
    auto stored = co_await read(lookup);
    if (stored) co_return std::move(*stored);
    // The default is returned without being stored, so a later set_version is the first write for
    // this collection.
    co_return makers_.default_hash_state ? makers_.default_hash_state() : HashState{};
}

awaitable<Result<void>> AppDbBackedMemoryBackend::set_version(std::string collection, HashState state) {
    auto change = [&](PersistedBackendState& s) { s.app_state_versions[collection] = state; };
    co_return co_await mutate(change);
}

awaitable<Result<void>> AppDbBackedMemoryBackend::put_mutation_macs(std::string collection, std::uint64_t,
                                                                    std::vector<std::pair<Bytes, Bytes>> items) {
    auto change = [&](PersistedBackendState& s) {
        // A later item with the same index MAC overwrites an earlier one within the same call.
        for (const auto& [index_mac, value_mac] : items) s.mutation_macs[{collection, index_mac}] = value_mac;
    };
    co_return co_await mutate(change);
}

awaitable<std::optional<Bytes>> AppDbBackedMemoryBackend::get_mutation_mac(std::string collection, Bytes index_mac) {
    auto key = std::make_pair(std::move(collection), std::move(index_mac));
    auto lookup = [&](const PersistedBackendState& s) { return find_copy(s.mutation_macs, key); };
    co_return co_await read(lookup);
}

awaitable<Result<void>> AppDbBackedMemoryBackend::delete_mutation_macs(std::string collection, std::vector<Bytes> index_macs) {
    auto change = [&](PersistedBackendState& s) {
        // Unknown MACs are skipped, yet the whole snapshot is still rewritten, as after every
        // mutate, even when nothing changed.
        for (const auto& index_mac : index_macs) s.mutation_macs.erase({collection, index_mac});
    };
    co_return co_await mutate(change);
}

awaitable<std::optional<Bytes>> AppDbBackedMemoryBackend::get_latest_sync_key_id() {
    auto lookup = [](const PersistedBackendState& s) { return s.latest_sync_key_id; };
    co_return co_await read(lookup);
}

// ---- Protocol store ----

awaitable<std::vector<JidAddress>> AppDbBackedMemoryBackend::get_skdm_recipients(std::string group) {
    auto lookup = [&](const PersistedBackendState& s) { return find_copy(s.skdm_recipients, group).value_or(std::vector<JidAddress>{}); };
    co_return co_await read(lookup);
}

awaitable<Result<void>> AppDbBackedMemoryBackend::add_skdm_recipients(std::string group, std::vector<JidAddress> devices) {
    auto change = [&](PersistedBackendState& s) {
        auto& list = s.skdm_recipients[group];
        for (const auto& device : devices) {
            // A linear search keeps the list free of duplicates and preserves the order of first
            // insertion.
            if (std::find(list.begin(), list.end(), device) == list.end()) list.push_back(device);
        }
    };
    co_return co_await mutate(change);
}

awaitable<Result<void>> AppDbBackedMemoryBackend::clear_skdm_recipients(std::string group) {
    auto change = [&](PersistedBackendState& s) { s.skdm_recipients.erase(group); };
    co_return co_await mutate(change);
}

awaitable<std::optional<LidMapping>> AppDbBackedMemoryBackend::get_lid_mapping(std::string lid) {
    auto lookup = [&](const PersistedBackendState& s) { return find_copy(s.lid_mappings, lid); };
    co_return co_await read(lookup);
}

awaitable<std::optional<LidMapping>> AppDbBackedMemoryBackend::get_pn_mapping(std::string phone_number) {
    auto lookup = [&](const PersistedBackendState& s) -> std::optional<LidMapping> {
        auto lid = s.pn_to_lid.find(phone_number);
        if (lid == s.pn_to_lid.end()) return std::nullopt;
        return find_copy(s.lid_mappings, lid->second);
    };
    co_return co_await read(lookup);
}

awaitable<Result<void>> AppDbBackedMemoryBackend::put_lid_mapping(LidMapping mapping) {
    // Keeps the reverse index in step. Say L was mapped to P1 and now maps to P2: the P1 entry is
    // erased and P2 now points to L. If P2 earlier pointed to another lid, that entry is
    // overwritten while that lid's own mapping is left as it was.
    auto change = [&](PersistedBackendState& s) {
        auto earlier = s.lid_mappings.find(mapping.lid);
        if (earlier != s.lid_mappings.end() && earlier->second.phone_number != mapping.phone_number) {
            s.pn_to_lid.erase(earlier->second.phone_number);
        }
        s.pn_to_lid[mapping.phone_number] = mapping.lid;
        s.lid_mappings[mapping.lid] = mapping;
    };
    co_return co_await mutate(change);
}

awaitable<std::vector<LidMapping>> AppDbBackedMemoryBackend::get_all_lid_mappings() {
    auto lookup = [](const PersistedBackendState& s) {
        std::vector<LidMapping> out;
        out.reserve(s.lid_mappings.size());
        for (const auto& [lid, mapping] : s.lid_mappings) out.push_back(mapping);
        return out;
    };
    co_return co_await read(lookup);
}

awaitable<Result<void>> AppDbBackedMemoryBackend::save_base_key(std::string address, std::string message_id, Bytes key) {
    auto change = [&](PersistedBackendState& s) { s.base_keys[{address, message_id}] = key; };
    co_return co_await mutate(change);
}

awaitable<bool> AppDbBackedMemoryBackend::has_same_base_key(std::string address, std::string message_id, Bytes key) {
    // Built before the lambda because base_keys is keyed by the (address, message id) pair.
    auto pair = std::make_pair(std::move(address), std::move(message_id));
    auto lookup = [&](const PersistedBackendState& s) {
        auto it = s.base_keys.find(pair);
        // The stored key and the given one are compared byte for byte.
        return it != s.base_keys.end() && it->second == key;
    };
    co_return co_await read(lookup);
}

awaitable<Result<void>> AppDbBackedMemoryBackend::delete_base_key(std::string address, std::string message_id) {
    auto change = [&](PersistedBackendState& s) { s.base_keys.erase({address, message_id}); };
    co_return co_await mutate(change);
}

awaitable<Result<void>> AppDbBackedMemoryBackend::update_device_list(DeviceListRecord record) {
    // The whole record for record.user is replaced, not merged with the earlier device list.
    auto change = [&](PersistedBackendState& s) { s.device_lists[record.user] = record; };
    co_return co_await mutate(change);
}

awaitable<std::optional<DeviceListRecord>> AppDbBackedMemoryBackend::get_devices(std::string user) {
    auto lookup = [&](const PersistedBackendState& s) { return find_copy(s.device_lists, user); };
    co_return co_await read(lookup);
}

awaitable<Result<void>> AppDbBackedMemoryBackend::mark_forget_sender_key(std::string group, std::string participant) {
    auto change = [&](PersistedBackendState& s) {
        auto& list = s.forget_marks[group];
        if (std::find(list.begin(), list.end(), participant) == list.end()) list.push_back(participant);
    };
    co_return co_await mutate(change);
}

awaitable<Result<std::vector<std::string>>> AppDbBackedMemoryBackend::consume_forget_marks(std::string group) {
    auto change = [&](PersistedBackendState& s) {
        std::vector<std::string> out;
        // extract removes the group's entry as it moves the list out; an unknown group gives an
        // empty list but still writes a snapshot.
        if (auto node = s.forget_marks.extract(group)) out = std::move(node.mapped());
        return out;
    };
    co_return co_await mutate(change);
}

awaitable<std::optional<TcTokenEntry>> AppDbBackedMemoryBackend::get_tc_token(std::string jid) {
    auto lookup = [&](const PersistedBackendState& s) { return find_copy(s.tc_tokens, jid); };
    co_return co_await read(lookup);
}

awaitable<Result<void>> AppDbBackedMemoryBackend::put_tc_token(std::string jid, TcTokenEntry entry) {
    auto change = [&](PersistedBackendState& s) { s.tc_tokens[jid] = entry; };
    co_return co_await mutate(change);
}

awaitable<Result<void>> AppDbBackedMemoryBackend::delete_tc_token(std::string jid) {
    auto change = [&](PersistedBackendState& s) { s.tc_tokens.erase(jid); };
    co_return co_await mutate(change);
}

awaitable<std::vector<std::string>> AppDbBackedMemoryBackend::get_all_tc_token_jids() {
    auto lookup = [](const PersistedBackendState& s) {
        std::vector<std::string> out;
        out.reserve(s.tc_tokens.size());
        for (const auto& [jid, entry] : s.tc_tokens) out.push_back(jid);
        return out;
    };
    co_return co_await read(lookup);
}

awaitable<Result<std::uint32_t>> AppDbBackedMemoryBackend::delete_expired_tc_tokens(std::int64_t cutoff) {
    auto change = [&](PersistedBackendState& s) {
        // The unary + turns the captureless lambda into the plain function pointer that
        // remove_older_than takes.
        return remove_older_than(
            s.tc_tokens, cutoff, +[](const TcTokenEntry& e) { return e.token_timestamp; });
    };
    co_return co_await mutate(change);
}

awaitable<Result<void>> AppDbBackedMemoryBackend::store_sent_message(std::string chat, std::string message_id, Bytes payload) {
    // Stamped here with system-clock seconds, so cutoffs for delete_expired_sent_messages must be
    // Unix seconds; a second store under the same key replaces payload and time.
    auto change = [&](PersistedBackendState& s) { s.sent_messages[{chat, message_id}] = SentMessageEntry{payload, unix_seconds_now()}; };
    co_return co_await mutate(change);
}

awaitable<Result<std::optional<Bytes>>> AppDbBackedMemoryBackend::take_sent_message(std::string chat, std::string message_id) {
    auto change = [&](PersistedBackendState& s) -> std::optional<Bytes> {
        // Extracted rather than found, so the entry leaves state_ and the rewritten snapshot
        // together.
        auto node = s.sent_messages.extract({chat, message_id});
        if (!node) return std::nullopt;
        return std::move(node.mapped().payload);
    };
    co_return co_await mutate(change);
}

awaitable<Result<std::uint32_t>> AppDbBackedMemoryBackend::delete_expired_sent_messages(std::int64_t cutoff) {
    auto change = [&](PersistedBackendState& s) {
        return remove_older_than(
            s.sent_messages, cutoff, +[](const SentMessageEntry& e) { return e.time; });
    };
    co_return co_await mutate(change);
}

// ---- Device store ----

awaitable<Result<void>> AppDbBackedMemoryBackend::save_device(DeviceRecord device) {
    // Replaces any earlier device record in full.
    auto change = [&](PersistedBackendState& s) { s.device = device; };
    co_return co_await mutate(change);
}

awaitable<std::optional<DeviceRecord>> AppDbBackedMemoryBackend::load_device() {
    auto lookup = [](const PersistedBackendState& s) { return s.device; };
    co_return co_await read(lookup);
}

awaitable<bool> AppDbBackedMemoryBackend::device_exists() {
    auto lookup = [](const PersistedBackendState& s) { return s.device.has_value(); };
    co_return co_await read(lookup);
}

awaitable<Result<std::int32_t>> AppDbBackedMemoryBackend::create_device() {
    // The number is taken and the counter advanced before the change, and the counter is not
    // restored if the write fails. With the counter at 1, this returns 1 and the snapshot stores
    // 2, so a reopened store hands out 2 next.
    const std::int32_t number = next_device_id_.fetch_add(1);
    auto change = [&](PersistedBackendState& s) {
        // An existing device record is kept; only a missing one is made, through makers_ or as a
        // default record.
        if (!s.device) s.device = makers_.new_device ? makers_.new_device() : DeviceRecord{};
    };
    auto written = co_await mutate(change);
    if (!written) co_return std::move(written).take_error();
    co_return number;
}

// Writes the current state to the main snapshot row and appends the same copy, sealed again, as a
// debug row under name. An empty name is stored as "snapshot".
awaitable<Result<void>> AppDbBackedMemoryBackend::write_debug_snapshot(std::string name, std::optional<Bytes> extra) {
    auto state_guard = co_await state_mutex_.lock();
    PersistedBackendState copy = state_;
    const std::int32_t counter = next_device_id_.load();
    // Locking mirrors mutate: the copy and counter are taken under the state lock, and
    // write_mutex_ is held through both inserts.
    auto write_guard = co_await write_mutex_.lock();
    state_guard.release();
    auto written = co_await persist_snapshot(copy, counter);
    // A failed main write stops here, before any debug row is added.
    if (!written) co_return written;
    auto blob = sealed_blob(copy, counter);
    if (!blob) co_return std::move(blob).take_error();
    if (name.empty()) name = "snapshot";
    auto inserting = insert_debug_on_pool(db_, channel_id_, std::move(name), std::move(*blob), std::move(extra));
    co_return co_await std::move(inserting);
}

}  // namespace vt::channels::whatsapp_backend
