// SQL plugin: the app's one database, "vaxo-trel.db" in the configuration folder.
// The backend opens it and brings its schema up to date before any page or other
// door uses it; the pages run their statements on the same connection.
// Statements take "$1", "$2"... placeholders bound in order from `values`.

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/app_database.h"
#include "core/app_schema.h"
#include "core/command_registry.h"
#include "shell/plugins/plugins.h"
#include "util/app_exit.h"
#include "util/async_mutex.h"
#include "util/blocking.h"
#include "util/app_folders.h"
#include "util/log.h"
#include "util/json_text.h"
#include "util/sqlite_file.h"

namespace vt::shell {
namespace {

constexpr const char* kAppDatabase = "sqlite:vaxo-trel.db";
constexpr const char* kDatabaseFile = "vaxo-trel.db";

// Far above what the app's own tables hold, low enough that one call cannot take the
// process's memory: a single text or BLOB value (SQLite's own length limit, which also
// bounds a row) and the rows one select answers with, counted as their JSON text and
// the values the page builds from it (value_cost), plus each value's column name
// twice (its key in the text and on the page) and 16 bytes for every value.
constexpr int kMaxValueBytes = 32 << 20;
constexpr std::size_t kMaxResultBytes = std::size_t{128} << 20;
constexpr std::size_t kValueOverhead = 16;

// The write-ahead log's bound: folded into the file past 256 pages (1 MiB at the
// default page size), and cut back to 1 MiB after that.
constexpr int kLogPages = 256;
constexpr std::int64_t kLogBytes = std::int64_t{1} << 20;

Error database_error(sqlite3* db);

// The one connection of the app, opened at start (or by the first call), shared by every call. Calls
// take their turn in the order they came; a statement runs on the pool for
// blocking work, so one that runs long holds no thread of the runtime. A page
// that goes away has its running statement interrupted and its waiting ones
// answered without running.
class PageDatabase {
public:
    Result<sqlite3*> open(const App& app) {
        if (db_) return db_;
        VT_TRY(auto dir, app.app_config_dir());
        // A folder the user made read-only is read as it is, not opened up by narrowing it.
        std::error_code dir_ec;
        const auto existing =
            std::filesystem::is_directory(dir, dir_ec) && !util::can_be_written(dir) ? util::Existing::Kept : util::Existing::Narrowed;
        if (auto ec = util::make_owner_only_folder(dir, existing))
            return fail("error returned from database: unable to create " + dir.string() + ": " + ec.message());
        auto path = dir / kDatabaseFile;
        // Another connection of the app (the chat session store) shares the file. Where
        // the folder or the file cannot be written, what is saved can still be read.
        auto opened = util::open_owner_only_sqlite(path, util::WhenUnwritable::OpenToRead);
        if (!opened.db) return fail("error returned from database: (code: " + std::to_string(opened.code) + ") " + opened.error);
        sqlite3* db = opened.db;
        sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
        // No writes to the schema table, shadow tables or pages behind SQLite's back.
        sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
        sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
        sqlite3_set_authorizer(db, &authorize, nullptr);
        auto prepared = opened.read_only ? check_read_only(db, dir) : prepare_connection(db);
        if (!prepared) {
            sqlite3_close_v2(db);
            return std::move(prepared).take_error();
        }
        std::lock_guard lock(state_mutex_);
        db_ = db;
        read_only_ = opened.read_only;
        return db_;
    }

    // Changes only in `load` and `close`, which hold the turn.
    sqlite3* get() const { return db_; }

    ~PageDatabase() { close(); }

    void close() {
        sqlite3* db;
        {
            std::lock_guard lock(state_mutex_);
            db = std::exchange(db_, nullptr);
        }
        if (db) sqlite3_close_v2(db);
    }

    // The app is ending: what the write-ahead log holds goes into the file and the
    // log is emptied, so the file alone is the whole database (a copy of it is a backup).
    void fold_log() {
        std::lock_guard lock(state_mutex_);
        // A database opened to read only has no log of this app's to fold.
        if (!db_ || read_only_) return;
        if (int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr); rc != SQLITE_OK) {
            log::get("vaxo_trel_lib::shell")->warn("[shell] the database log could not be folded into its file: {}", sqlite3_errstr(rc));
        }
    }

    // Held by every call for its whole run, so calls run one at a time in order.
    AsyncMutex turn;

    // A call of `page` waits for its turn.
    void wait_turn(std::uint64_t page) {
        std::lock_guard lock(state_mutex_);
        ++waiting_[page];
    }

    // The call of `page` has its turn: false when its page went away meanwhile
    // (the call is then not run).
    bool start_turn(std::uint64_t page) {
        std::lock_guard lock(state_mutex_);
        bool gone = gone_.count(page) != 0;
        if (auto it = waiting_.find(page); it != waiting_.end() && --it->second == 0) {
            waiting_.erase(it);
            gone_.erase(page);
        }
        if (!gone) running_page_ = page;
        return !gone;
    }

    void end_turn() {
        std::lock_guard lock(state_mutex_);
        running_page_.reset();
    }

    // Safe from any thread.
    void page_gone(std::uint64_t page) {
        std::lock_guard lock(state_mutex_);
        if (waiting_.count(page)) gone_.insert(page);
        // Under the lock, so the connection is not closed meanwhile.
        if (running_page_ == page && db_) sqlite3_interrupt(db_);
    }

private:
    // The connection's settings, and the schema brought up to date. Freed pages are
    // zeroed, so secrets that older releases kept in clear do not linger after they
    // are moved out (also through the table rebuilds of the schema versions).
    //
    // The write-ahead log is folded into the file whenever it passes kLogPages pages,
    // and cut back to kLogBytes when it starts over, so a reply saved again and again
    // as it grows keeps the log near that size instead of the sum of every save.
    static Result<void> prepare_connection(sqlite3* db) {
        for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA secure_delete=ON"}) {
            if (sqlite3_exec(db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) return database_error(db);
        }
        const std::string limit = "PRAGMA journal_size_limit=" + std::to_string(kLogBytes);
        if (sqlite3_exec(db, limit.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return database_error(db);
        if (sqlite3_wal_autocheckpoint(db, kLogPages) != SQLITE_OK) return database_error(db);
        if (auto upgraded = schema::apply_app_schema(db); !upgraded) return fail("error returned from database: " + upgraded.error());
        if (sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr) != SQLITE_OK) return database_error(db);
        return {};
    }

    // A database opened to read only: its schema cannot change, so it must be the
    // newest already (or newer); what is saved is read, every write fails with SQLite's
    // "readonly" error.
    static Result<void> check_read_only(sqlite3* db, const std::filesystem::path& dir) {
        if (sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr) != SQLITE_OK) return database_error(db);
        // A database without the versions' table has none of them.
        int version = 0;
        sqlite3_stmt* find = nullptr;
        int rc = sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = '_migrations'", -1, &find, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_step(find);
        sqlite3_finalize(find);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return database_error(db);
        if (rc == SQLITE_ROW) {
            auto recorded = schema::recorded_version(db);
            if (!recorded) return fail("error returned from database: " + recorded.error());
            version = *recorded;
        }
        if (version >= schema::latest_version()) return {};
        return fail("error returned from database: (code: " + std::to_string(SQLITE_READONLY) + ") the database in " + dir.string() +
                    " was saved by an earlier release of VaxoTrel and must be upgraded, but the folder " + dir.string() +
                    " cannot be written");
    }

    // The page may not reach other database files, nor learn or set the address of a
    // full-text tokenizer (a pointer into the process).
    static int authorize(void*, int action, const char*, const char* function, const char*, const char*) {
        if (action == SQLITE_ATTACH || action == SQLITE_DETACH) return SQLITE_DENY;
        if (action == SQLITE_FUNCTION && function && sqlite3_stricmp(function, "fts3_tokenizer") == 0) return SQLITE_DENY;
        return SQLITE_OK;
    }

    std::mutex state_mutex_;
    sqlite3* db_ = nullptr;                      // written under state_mutex_
    bool read_only_ = false;                     // guarded by state_mutex_
    std::optional<std::uint64_t> running_page_;  // guarded by state_mutex_
    // Calls waiting for their turn by page, and those of them whose page went away.
    std::map<std::uint64_t, std::size_t> waiting_;  // guarded by state_mutex_
    std::set<std::uint64_t> gone_;                  // guarded by state_mutex_
};

Error database_error(sqlite3* db) {
    int code = sqlite3_extended_errcode(db);
    std::string text = "error returned from database: (code: " + std::to_string(code) + ") " + sqlite3_errmsg(db);
    if (code == SQLITE_TOOBIG) text += " (a value may hold at most " + std::to_string(kMaxValueBytes >> 20) + " MiB)";
    // A damaged or foreign file: the page names the file, so the user can find it.
    if (int primary = code & 0xff; primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) {
        if (const char* file = sqlite3_db_filename(db, "main"); file && *file) text += std::string("; database file: ") + file;
    }
    return fail(text);
}

Result<void> check_handle(const Args& args) {
    VT_TRY(auto db, args.text("db"));
    if (db != kAppDatabase) return fail("database " + db + " not loaded");
    return {};
}

struct Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};

Result<void> bind_value(sqlite3* db, sqlite3_stmt* stmt, int index, const Json& value) {
    int rc;
    if (value.is_null()) {
        rc = sqlite3_bind_null(stmt, index);
    } else if (value.is_boolean()) {
        rc = sqlite3_bind_int64(stmt, index, value.get<bool>() ? 1 : 0);
    } else if (value.is_number_integer() || value.is_number_unsigned()) {
        rc = value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
                 ? sqlite3_bind_double(stmt, index, value.get<double>())
                 : sqlite3_bind_int64(stmt, index, value.get<std::int64_t>());
    } else if (value.is_number_float()) {
        rc = sqlite3_bind_double(stmt, index, value.get<double>());
    } else if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        rc = sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    } else {
        // Arrays and objects are stored as their JSON text.
        std::string s = value.dump();
        rc = sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return database_error(db);
    return {};
}

// Prepares exactly one statement and binds the values in order.
Result<void> prepare(sqlite3* db, const std::string& query, const Json& values, Statement& out) {
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, query.c_str(), static_cast<int>(query.size()), &out.stmt, &tail) != SQLITE_OK) {
        return database_error(db);
    }
    if (!out.stmt) return fail("error returned from database: the query holds no statement");
    // Whatever follows the first statement must be blank or comments only.
    if (tail && *tail) {
        sqlite3_stmt* next = nullptr;
        int rc = sqlite3_prepare_v2(db, tail, -1, &next, nullptr);
        sqlite3_finalize(next);
        if (rc != SQLITE_OK || next) return fail("error returned from database: one statement per call is allowed");
    }
    int count = sqlite3_bind_parameter_count(out.stmt);
    std::size_t given = values.is_array() ? values.size() : 0;
    for (int i = 1; i <= count; ++i) {
        const char* name = sqlite3_bind_parameter_name(out.stmt, i);
        std::size_t index = static_cast<std::size_t>(i);
        // "$N" takes the N-th value; "?" and other names take their position.
        if (name && name[0] == '$' && std::isdigit(static_cast<unsigned char>(name[1]))) {
            index = std::strtoul(name + 1, nullptr, 10);
        }
        if (index == 0 || index > given) continue;
        VT_TRY_VOID(bind_value(db, out.stmt, i, values[index - 1]));
    }
    return {};
}

// Writes one value of the current row as the page reads it: a BLOB as the list of its bytes' numbers.
void write_value(JsonText& out, sqlite3_stmt* stmt, int column) {
    switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_INTEGER:
            out.integer(static_cast<std::int64_t>(sqlite3_column_int64(stmt, column)));
            break;
        case SQLITE_FLOAT:
            out.real(sqlite3_column_double(stmt, column));
            break;
        case SQLITE_TEXT: {
            auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
            out.text(std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))));
            break;
        }
        case SQLITE_BLOB: {
            auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, column));
            out.raw('[');
            for (int i = 0, n = sqlite3_column_bytes(stmt, column); i < n; ++i) {
                if (i > 0) out.raw(',');
                out.integer(data[i]);
            }
            out.raw(']');
            break;
        }
        default:
            out.null();
    }
}

// A row's keys as written before their values: each column name once, in the order
// the names first come, holding the value of the last column of that name (as
// an object built column by column would).
struct RowKey {
    std::string text;  // the name as JSON text and a colon, after a comma but for the first key
    int column;
};

std::vector<RowKey> row_keys(sqlite3_stmt* stmt) {
    std::vector<RowKey> keys;
    std::vector<std::string_view> names;
    for (int c = 0, n = sqlite3_column_count(stmt); c < n; ++c) {
        const char* column_name = sqlite3_column_name(stmt, c);
        std::string_view name = column_name ? column_name : "";
        if (auto it = std::find(names.begin(), names.end(), name); it != names.end()) {
            keys[static_cast<std::size_t>(it - names.begin())].column = c;
            continue;
        }
        JsonText key;
        if (!keys.empty()) key.raw(',');
        key.text(name);
        key.raw(':');
        names.push_back(name);
        keys.push_back({key.joined(), c});
    }
    return keys;
}

// The JSON text of a text value: quotes, and escapes for quotes, backslashes and control characters.
std::size_t json_text_size(const unsigned char* text, std::size_t size) {
    std::size_t total = 2;
    for (std::size_t i = 0; i < size; ++i) {
        unsigned char c = text[i];
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') total += 2;
        else if (c < 0x20) total += 6;
        else total += 1;
    }
    return total;
}

// What one value of the current row costs before it is written out: its JSON text
// plus the value the page builds from it. A BLOB becomes a list of numbers, each a
// JSON value of its own written as its digits and a comma.
std::size_t value_cost(sqlite3_stmt* stmt, int column) {
    switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_TEXT: {
            auto* text = sqlite3_column_text(stmt, column);
            auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
            return size + json_text_size(text, size);
        }
        case SQLITE_BLOB: {
            auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, column));
            auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
            std::size_t total = 2 + size * (sizeof(Json) + 1);
            for (std::size_t i = 0; i < size; ++i) total += data[i] < 10 ? 1 : data[i] < 100 ? 2 : 3;
            return total;
        }
        case SQLITE_NULL:
            return 4;
        // At most 20 digits and a sign, or a double's shortest form.
        default:
            return 24;
    }
}

using DatabasePtr = std::shared_ptr<PageDatabase>;

// Opens the connection, bringing the schema up to date, on the pool for blocking
// work; the caller holds the turn.
struct OpenNow {
    DatabasePtr database;
    const App* app;

    Result<void> operator()() const {
        auto opened = database->open(*app);
        if (!opened) return std::move(opened).take_error();
        return {};
    }
};

Result<Json> run_statement(sqlite3* db, const std::string& query, const Json& values) {
    if (!db) return fail("database " + std::string(kAppDatabase) + " not loaded");
    Statement statement;
    VT_TRY_VOID(prepare(db, query, values, statement));
    for (;;) {
        int rc = sqlite3_step(statement.stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return database_error(db);
    }
    Json result;
    result["rowsAffected"] = static_cast<std::int64_t>(sqlite3_changes64(db));
    result["lastInsertId"] = static_cast<std::int64_t>(sqlite3_last_insert_rowid(db));
    return result;
}

// The rows of one statement as a list of objects by column name, written into the
// answer's text row by row as the statement is read.
Result<JsonText> select_rows(sqlite3* db, const std::string& query, const Json& values) {
    if (!db) return fail("database " + std::string(kAppDatabase) + " not loaded");
    Statement statement;
    VT_TRY_VOID(prepare(db, query, values, statement));
    sqlite3_stmt* stmt = statement.stmt;
    JsonText rows;
    rows.raw('[');
    std::vector<RowKey> keys;
    std::size_t result_bytes = 0;
    for (bool first = true;; first = false) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return database_error(db);
        for (int c = 0, n = sqlite3_column_count(stmt); c < n; ++c) {
            // Measured before the value is written out.
            const char* column_name = sqlite3_column_name(stmt, c);
            std::string_view name = column_name ? column_name : "";
            result_bytes += 2 * name.size() + kValueOverhead + value_cost(stmt, c);
            if (result_bytes > kMaxResultBytes) {
                return fail("error returned from database: the result is larger than " + std::to_string(kMaxResultBytes >> 20) + " MiB");
            }
        }
        if (first) keys = row_keys(stmt);
        rows.raw(first ? "{" : ",{");
        for (const auto& key : keys) {
            rows.raw(key.text);
            write_value(rows, stmt, key.column);
        }
        rows.raw('}');
    }
    rows.raw(']');
    return rows;
}

// One statement, run on the pool for blocking work. It holds the database, so
// the connection outlives it.
struct StatementNow {
    DatabasePtr database;
    std::string query;
    Json values;

    Result<Json> operator()() const { return run_statement(database->get(), query, values); }
};

struct SelectNow {
    DatabasePtr database;
    std::string query;
    Json values;

    Result<JsonText> operator()() const { return select_rows(database->get(), query, values); }
};

// The statements' share of the blocking pool; never destroyed, as the pool.
BlockingShare& sql_share() {
    static auto* share = new BlockingShare(kSqlThreads);
    return *share;
}

// A statement of the page's, run in its turn: `Work` (StatementNow or SelectNow) runs it.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work>> statement(DatabasePtr database, CommandContext ctx) {
    auto checked = check_handle(ctx.args);
    if (!checked) co_return std::move(checked).take_error();
    auto query = ctx.args.text("query");
    if (!query) co_return std::move(query).take_error();
    Json values = ctx.args.raw().contains("values") ? ctx.args.raw()["values"] : Json::array();
    if (!values.is_null() && !values.is_array()) co_return ctx.args.invalid("values", "expected a list of values");
    database->wait_turn(ctx.page);
    auto turn = co_await database->turn.lock();
    if (!database->start_turn(ctx.page)) co_return fail("error returned from database: the page that asked has gone away");
    // Built apart from the wait: GCC 12 (docs/ARCHITECTURE.md).
    auto run = run_blocking(sql_share(), Work{database, std::move(*query), std::move(values)});
    auto result = co_await std::move(run);
    database->end_turn();
    co_return result;
}

boost::asio::awaitable<Result<Json>> load(DatabasePtr database, CommandContext ctx) {
    auto db = ctx.args.text("db");
    if (!db) co_return std::move(db).take_error();
    if (*db != kAppDatabase) co_return fail("Only the app database " + std::string(kAppDatabase) + " can be loaded");
    auto turn = co_await database->turn.lock();
    // Built apart from the wait: GCC 12 (docs/ARCHITECTURE.md).
    auto open = run_blocking(sql_share(), OpenNow{database, &ctx.app});
    auto opened = co_await std::move(open);
    if (!opened) co_return std::move(opened).take_error();
    co_return Json(*db);
}

boost::asio::awaitable<Result<Json>> execute(DatabasePtr database, CommandContext ctx) {
    return statement<StatementNow>(std::move(database), std::move(ctx));
}

boost::asio::awaitable<Result<JsonText>> select(DatabasePtr database, CommandContext ctx) {
    return statement<SelectNow>(std::move(database), std::move(ctx));
}

boost::asio::awaitable<Result<Json>> close(DatabasePtr database, CommandContext ctx) {
    auto checked = check_handle(ctx.args);
    if (!checked) co_return std::move(checked).take_error();
    auto turn = co_await database->turn.lock();
    database->close();
    co_return Json(nullptr);
}

// The backend's statements, all or none.
struct BackendWrite {
    DatabasePtr database;
    std::vector<SqlStatement> statements;

    Result<void> operator()() const {
        sqlite3* db = database->get();
        VT_TRY_VOID(run_statement(db, "BEGIN IMMEDIATE", Json::array()));
        for (const auto& one : statements) {
            auto done = run_statement(db, one.query, one.values);
            if (!done) {
                (void)run_statement(db, "ROLLBACK", Json::array());
                return std::move(done).take_error();
            }
        }
        VT_TRY_VOID(run_statement(db, "COMMIT", Json::array()));
        return {};
    }
};

// The app's connection, for the backend's own writes.
class PageConnectionWriter final : public AppDatabase {
public:
    explicit PageConnectionWriter(DatabasePtr database) : database_(std::move(database)) {}

    boost::asio::awaitable<Result<void>> write(std::reference_wrapper<App> app, std::vector<SqlStatement> statements) override {
        DatabasePtr database = database_;
        auto turn = co_await database->turn.lock();
        // Built apart from the wait: GCC 12 (docs/ARCHITECTURE.md).
        auto open = run_blocking(sql_share(), OpenNow{database, &app.get()});
        auto opened = co_await std::move(open);
        if (!opened) co_return std::move(opened).take_error();
        // Built apart from the wait: GCC 12 (docs/ARCHITECTURE.md).
        auto run = run_blocking(sql_share(), BackendWrite{database, std::move(statements)});
        co_return co_await std::move(run);
    }

    boost::asio::awaitable<Result<void>> prepare(std::reference_wrapper<App> app) override {
        DatabasePtr database = database_;
        auto turn = co_await database->turn.lock();
        // Built apart from the wait: GCC 12 (docs/ARCHITECTURE.md).
        auto open = run_blocking(sql_share(), OpenNow{database, &app.get()});
        co_return co_await std::move(open);
    }

private:
    DatabasePtr database_;
};

}  // namespace

void register_sql_plugin(App& app, CommandRegistry& registry) {
    // One connection per registry: the process has one; tests make their own.
    auto database = std::make_shared<PageDatabase>();
    // The backend writes through the first registry's connection, the process's own.
    if (!app.has_state<AppDatabase>()) app.manage(std::shared_ptr<AppDatabase>(std::make_shared<PageConnectionWriter>(database)));
    std::weak_ptr<PageDatabase> weak = database;
    app.add_page_gone_sink([weak](std::uint64_t page) {
        if (auto alive = weak.lock()) alive->page_gone(page);
    });
    add_exit_step([weak] {
        if (auto alive = weak.lock()) alive->fold_log();
    });
    registry.add_async("plugin:sql|load", [database](CommandContext ctx) { return load(database, std::move(ctx)); });
    registry.add_async("plugin:sql|execute", [database](CommandContext ctx) { return execute(database, std::move(ctx)); });
    registry.add_async_text("plugin:sql|select", [database](CommandContext ctx) { return select(database, std::move(ctx)); });
    registry.add_async("plugin:sql|close", [database](CommandContext ctx) { return close(database, std::move(ctx)); });
}

}  // namespace vt::shell
