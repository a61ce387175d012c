#include <gtest/gtest.h>
#include <sqlite3.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <stdexcept>
#include <cstdio>
#include <climits>
#include <optional>
#include <condition_variable>
#include <future>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <boost/asio/co_spawn.hpp>

#include "core/command_registry.h"
#include "shell/ipc_message.h"
#include "shell/plugins/plugins.h"
#include "support/app_database.h"
#include "support/eventually.h"
#include "support/peak_memory.h"
#include "support/test_env.h"
#include "util/app_exit.h"
#include "util/app_folders.h"
#include "util/blocking.h"
#include "util/detached_task.h"
#include "util/name_resolver.h"

namespace vt {
namespace {

class SqlPluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        app.start_runtime(2);
        shell::register_sql_plugin(app, registry);
    }
    test::Answer call(const std::string& name, Json args = Json::object()) { return test::call(app, registry, name, std::move(args)); }
    test::Answer sql(const std::string& op, const std::string& query, Json values = Json::array()) {
        return call("plugin:sql|" + op, {{"db", "sqlite:vaxo-trel.db"}, {"query", query}, {"values", values}});
    }

    test::TempHome home;
    App app;
    CommandRegistry registry;
};

TEST_F(SqlPluginTest, LoadCreatesOwnerOnlyFileInConfigFolder) {
    auto loaded = call("plugin:sql|load", {{"db", "sqlite:vaxo-trel.db"}});
    ASSERT_TRUE(loaded.ok) << loaded.value;
    EXPECT_EQ(loaded.value, Json("sqlite:vaxo-trel.db"));
    auto file = app.app_config_dir().value() / "vaxo-trel.db";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SqlPluginTest, PlaceholdersAndBothResultShapes) {
    ASSERT_TRUE(call("plugin:sql|load", {{"db", "sqlite:vaxo-trel.db"}}).ok);
    ASSERT_TRUE(sql("execute", "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL, flag INTEGER, note TEXT)").ok);

    auto first = sql("execute", "INSERT INTO t (name, score, flag, note) VALUES ($1, $2, $3, $4)",
                     Json::array({"a'); DROP TABLE t; --", 1.5, true, nullptr}));
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_EQ(first.value.dump(), R"({"rowsAffected":1,"lastInsertId":1})");
    // Placeholders are taken by number, not by position in the text.
    ASSERT_TRUE(sql("execute", "INSERT INTO t (note, name) VALUES ($2, $1)", Json::array({"b", "second"})).ok);

    auto updated = sql("execute", "UPDATE t SET flag = $1", Json::array({0}));
    EXPECT_EQ(updated.value["rowsAffected"], 2);

    auto rows = sql("select", "SELECT id, name, score, flag, note FROM t WHERE id >= $1 ORDER BY id", Json::array({1}));
    ASSERT_TRUE(rows.ok) << rows.value;
    EXPECT_EQ(rows.value, Json::parse(R"([
        {"id":1,"name":"a'); DROP TABLE t; --","score":1.5,"flag":0,"note":null},
        {"id":2,"name":"b","score":null,"flag":0,"note":"second"}])"));
    EXPECT_EQ(sql("select", "SELECT 1 WHERE 0").value, Json::array());
}

TEST_F(SqlPluginTest, RefusesWhatThePageMustNotDo) {
    ASSERT_TRUE(call("plugin:sql|load", {{"db", "sqlite:vaxo-trel.db"}}).ok);
    ASSERT_TRUE(sql("execute", "CREATE TABLE t (x)").ok);
    auto other = home.path() / "other.db";

    struct Case {
        const char* what;
        std::string query;
    } cases[] = {
        {"attach", "ATTACH DATABASE '" + other.string() + "' AS o"},
        {"detach", "DETACH DATABASE main"},
        {"two statements", "INSERT INTO t VALUES (1); DROP TABLE t"},
        {"syntax", "SELEKT 1"},
    };
    for (const auto& c : cases) {
        auto answer = sql("execute", c.query);
        EXPECT_FALSE(answer.ok) << c.what;
        EXPECT_TRUE(answer.value.is_string()) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(other));
    // The table is still there and untouched.
    EXPECT_EQ(sql("select", "SELECT count(*) AS n FROM t").value, Json::parse(R"([{"n":0}])"));
    // A trailing semicolon and comment are one statement.
    EXPECT_TRUE(sql("execute", "INSERT INTO t VALUES (1); -- done").ok);

    auto foreign = call("plugin:sql|load", {{"db", "sqlite:/tmp/elsewhere.db"}});
    EXPECT_FALSE(foreign.ok);
    EXPECT_FALSE(std::filesystem::exists("/tmp/elsewhere.db"));
    EXPECT_FALSE(call("plugin:sql|select", {{"db", "sqlite:other.db"}, {"query", "SELECT 1"}}).ok);
}

// Statements that would corrupt the file, leak a pointer of the process or take its
// memory are refused with their error; the database stays usable and normal values,
// large ones included, still go in and come out.
TEST_F(SqlPluginTest, HostileStatementsAreRefused) {
    ASSERT_TRUE(call("plugin:sql|load", {{"db", "sqlite:vaxo-trel.db"}}).ok);
    ASSERT_TRUE(sql("execute", "CREATE TABLE t (x)").ok);
    ASSERT_TRUE(sql("execute", "INSERT INTO t VALUES (1)").ok);
    const std::string rows_of_16_mib =
        "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 9) "
        "SELECT hex(zeroblob(8388608)) AS h FROM r";

    struct Case {
        const char* what;
        const char* op;
        std::string query;
        std::string error;  // a part of the answer's text
    } cases[] = {
        {"schema rewrite", "execute", "UPDATE sqlite_master SET sql = 'CREATE TABLE t (x, y)' WHERE name = 't'",
         "table sqlite_master may not be modified"},
        {"tokenizer address", "select", "SELECT fts3_tokenizer('simple') AS p", "not authorized to use function: fts3_tokenizer"},
        {"tokenizer swap", "select", "SELECT fts3_tokenizer('simple', x'0000000000000000') AS p",
         "not authorized to use function: fts3_tokenizer"},
        {"tokenizer in a view", "select", "SELECT * FROM v", "fts3_tokenizer"},
        {"zeroblob over the cap", "select", "SELECT zeroblob(33554433) AS b",
         "(code: 18) string or blob too big (a value may hold at most 32 MiB)"},
        {"randomblob over the cap", "select", "SELECT randomblob(40000000) AS b", "string or blob too big"},
        {"stored over the cap", "execute", "INSERT INTO t VALUES (zeroblob(33554433))", "string or blob too big"},
        {"huge result set", "select", rows_of_16_mib, "error returned from database: the result is larger than 128 MiB"},
        // Under the value cap, but answered as a list of 30 million numbers.
        {"blob answered as numbers", "select", "SELECT zeroblob(30000000) AS b",
         "error returned from database: the result is larger than 128 MiB"},
    };
    // A view the file already holds (written by another connection) is no way around the refusal.
    {
        sqlite3* other = nullptr;
        auto file = app.app_config_dir().value() / "vaxo-trel.db";
        ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(other, "CREATE VIEW v AS SELECT fts3_tokenizer('simple') AS p", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(other);
    }
    ASSERT_TRUE(sql("execute", "PRAGMA writable_schema = ON").ok);
    for (const auto& c : cases) {
        auto answer = sql(c.op, c.query);
        EXPECT_FALSE(answer.ok) << c.what << ": " << answer.value.dump().substr(0, 200);
        ASSERT_TRUE(answer.value.is_string()) << c.what;
        EXPECT_NE(answer.value.get<std::string>().find(c.error), std::string::npos) << c.what << ": " << answer.value;
    }

    EXPECT_EQ(sql("select", "SELECT sql FROM sqlite_master WHERE name = 't'").value, Json::parse(R"j([{"sql":"CREATE TABLE t (x)"}])j"));
    EXPECT_EQ(sql("select", "SELECT count(*) AS n FROM t").value, Json::parse(R"([{"n":1}])"));
    // A BLOB comes back as its bytes' numbers.
    EXPECT_EQ(sql("select", "SELECT x'00ff10' AS b").value, Json::parse(R"([{"b":[0,255,16]}])"));
    // A value of 20 MiB is still stored and served.
    auto big = std::string(20u << 20, 'a');
    ASSERT_TRUE(sql("execute", "INSERT INTO t VALUES ($1)", Json::array({big})).ok);
    auto read = sql("select", "SELECT x FROM t WHERE length(x) > 1");
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.value, Json::array({{{"x", big}}}));
}

// A page's connection: the messages it is sent, as they are handed to its socket.
class PageSocket {
public:
    PageSocket(App& app, const CommandRegistry& registry)
        : app_(app), registry_(registry), link_(std::make_shared<shell::PageLink>([this](shell::PageMessage message) {
              std::lock_guard lock(mutex_);
              messages_.push_back(std::move(message));
              cv_.notify_all();
          })) {}

    // Calls `cmd` as the page does and answers the message it is sent back.
    shell::PageMessage call(const std::string& cmd, const Json& args) {
        const Json invoke{{"kind", "invoke"}, {"id", 7}, {"cmd", cmd}, {"args", args}};
        link_->receive(app_, registry_, invoke.dump());
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(120), [&] { return !messages_.empty(); })) {
            throw std::runtime_error("no answer to " + cmd);
        }
        auto message = std::move(messages_.front());
        messages_.clear();
        return message;
    }

private:
    App& app_;
    const CommandRegistry& registry_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<shell::PageMessage> messages_;
    std::shared_ptr<shell::PageLink> link_;
};

// The message a built answer is sent as: each value written by the JSON library, invalid UTF-8 replaced.
std::string resolved(const Json& value) {
    Json message;
    message["kind"] = "resolve";
    message["id"] = 7;
    message["value"] = value;
    return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The rows are written into the answer's text as the statement is read, and the page
// gets the same bytes as from rows built as values and then written: every kind of
// value, text that must be escaped or is not valid UTF-8, names given twice, and
// values longer than the pieces the text is written in.
TEST_F(SqlPluginTest, SelectAnswersAreTheBytesOfTheRowsBuiltAsValues) {
    ASSERT_TRUE(call("plugin:sql|load", {{"db", "sqlite:vaxo-trel.db"}}).ok);
    ASSERT_TRUE(sql("execute", "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT, n INTEGER, r REAL, note TEXT, b BLOB)").ok);
    const std::string escapes = std::string("q\"uote\\ b\bf\fn\nr\rt\t ") + '\x01' + '\x1f' + '\x7f' + std::string(1, '\0') + "end";
    ASSERT_TRUE(sql("execute", "INSERT INTO t (body, n, r, note, b) VALUES ($1, $2, $3, $4, x'00ff10')",
                    Json::array({escapes, 9223372036854775807LL, 0.1, nullptr}))
                    .ok);
    ASSERT_TRUE(sql("execute", "INSERT INTO t (body, n, r, note, b) VALUES ('Grüße 中文 😀', -9223372036854775807 - 1, 1e20, 'x', x'')").ok);
    ASSERT_TRUE(sql("execute", "INSERT INTO t (body, n, r, note, b) VALUES ('', 0, -2.5, NULL, NULL)").ok);
    const std::string quotes(3u << 20, '"');
    const std::string controls(1u << 20, '\x02');

    struct Case {
        const char* what;
        std::string query;
        Json rows;
    } cases[] = {
        {"a table of every kind of value", "SELECT * FROM t ORDER BY id",
         Json::array({{{"id", 1}, {"body", escapes}, {"n", 9223372036854775807LL}, {"r", 0.1}, {"note", nullptr}, {"b", {0, 255, 16}}},
                      {{"id", 2}, {"body", "Grüße 中文 😀"}, {"n", INT64_MIN}, {"r", 1e20}, {"note", "x"}, {"b", Json::array()}},
                      {{"id", 3}, {"body", ""}, {"n", 0}, {"r", -2.5}, {"note", nullptr}, {"b", nullptr}}})},
        {"reals", "SELECT 1.5 AS a, 1e-7 AS b, 123456789012345678901234.0 AS c, 9e999 AS inf, 2.0 AS d",
         Json::array({{{"a", 1.5}, {"b", 1e-7}, {"c", 123456789012345678901234.0}, {"inf", nullptr}, {"d", 2.0}}})},
        {"invalid UTF-8",
         "SELECT CAST(x'ff' AS TEXT) AS a, CAST(x'61c3' AS TEXT) AS b, CAST(x'eda080' AS TEXT) AS c, CAST(x'e08080' AS TEXT) AS d, "
         "CAST(x'f4908080' AS TEXT) AS e, CAST(x'6180e4b8ad62' AS TEXT) AS f, CAST(x'22c0' AS TEXT) AS g",
         Json::array({{{"a", "\xff"},
                       {"b", "a\xc3"},
                       {"c", "\xed\xa0\x80"},
                       {"d", "\xe0\x80\x80"},
                       {"e", "\xf4\x90\x80\x80"},
                       {"f", "a\x80中b"},
                       {"g", "\"\xc0"}}})},
        {"names given twice and names to escape", R"(SELECT 1 AS a, 2 AS "q""n", 3 AS a, 4 AS "é")",
         Json::array({{{"a", 3}, {"q\"n", 2}, {"é", 4}}})},
        {"no rows", "SELECT 1 AS a WHERE 0", Json::array()},
        {"values longer than a piece", "SELECT printf('%.*c', $1, '\"') AS q, $2 AS c", Json::array({{{"q", quotes}, {"c", controls}}})},
    };
    PageSocket page(app, registry);
    for (const auto& c : cases) {
        Json values = Json::array({quotes.size(), controls});
        auto message = page.call("plugin:sql|select", {{"db", "sqlite:vaxo-trel.db"}, {"query", c.query}, {"values", values}});
        const std::string expected = resolved(c.rows);
        const std::string sent = message.joined();
        EXPECT_EQ(sent.size(), expected.size()) << c.what;
        EXPECT_TRUE(sent == expected) << c.what << ": " << sent.substr(0, 400) << "\nexpected: " << expected.substr(0, 400);
    }
    // Failures are the same sentences as before.
    auto refused = page.call("plugin:sql|select", {{"db", "sqlite:vaxo-trel.db"}, {"query", "SELECT zeroblob(30000000) AS b"}});
    EXPECT_EQ(refused.joined(), R"({"kind":"reject","id":7,"error":"error returned from database: the result is larger than 128 MiB"})");
}

// A large answer costs about its own size while it is made and sent: the rows are
// never built as values, nor written into a second text.
TEST_F(SqlPluginTest, ALargeSelectTakesLessThanTwiceItsSize) {
    ASSERT_TRUE(call("plugin:sql|load", {{"db", "sqlite:vaxo-trel.db"}}).ok);
    ASSERT_TRUE(sql("execute", "CREATE TABLE big (id INTEGER PRIMARY KEY, body TEXT, n INTEGER, note TEXT)").ok);
    ASSERT_TRUE(sql("execute",
                    "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 40000) "
                    "INSERT INTO big SELECT i, 'row \"' || i || '\"' || char(10) || 'Grüße ' || hex(randomblob(180)), i * 7, NULL FROM r")
                    .ok);
    PageSocket page(app, registry);
    // One call first: the statement's and the connection's own memory is taken once.
    page.call("plugin:sql|select", {{"db", "sqlite:vaxo-trel.db"}, {"query", "SELECT * FROM big WHERE id < 100"}});

    const std::size_t base = test::restart_peak_resident();
    auto message = page.call("plugin:sql|select", {{"db", "sqlite:vaxo-trel.db"}, {"query", "SELECT * FROM big ORDER BY id"}});
    const std::size_t grown = test::peak_resident_bytes() - base;
    const std::size_t size = message.size();
    ASSERT_GT(size, 15u << 20);
    EXPECT_LT(grown, 2 * size) << "peak " << (grown >> 20) << " MiB above the start for an answer of " << (size >> 20) << " MiB";
    const std::string text = message.joined();
    EXPECT_EQ(text.compare(0, 23, R"({"kind":"resolve","id":)"), 0);
    EXPECT_EQ(text.substr(text.size() - 3), "}]}");
}

// Statements that never end hold no thread of the runtime: other commands go on
// answering, the page's going away ends them, and the database stays usable.
TEST_F(SqlPluginTest, EndlessStatementsEndWhenTheirPageGoes) {
    registry.add_async("ping", [](CommandContext) -> boost::asio::awaitable<Result<Json>> { co_return Json("pong"); });
    ASSERT_TRUE(call("plugin:sql|load", {{"db", "sqlite:vaxo-trel.db"}}).ok);
    // With a rollback journal in place of the write-ahead log, a reader holds the file against writers.
    ASSERT_TRUE(sql("execute", "PRAGMA journal_mode=DELETE").ok);
    ASSERT_TRUE(sql("execute", "CREATE TABLE t (x)").ok);
    ASSERT_TRUE(sql("execute", "INSERT INTO t VALUES (1)").ok);
    // It reads the table, so while it runs the file is locked for writers.
    const std::string endless = "WITH RECURSIVE r(i) AS (SELECT x FROM t UNION ALL SELECT i + 1 FROM r) SELECT count(*) AS n FROM r";
    const std::uint64_t page = 41, other_page = 42;
    std::vector<std::future<test::Answer>> pending;
    // More of them than the runtime has threads.
    for (int i = 0; i < 4; ++i) {
        pending.push_back(test::call_from_page(app, registry, page, "plugin:sql|select",
                                               {{"db", "sqlite:vaxo-trel.db"}, {"query", endless}, {"values", Json::array()}}));
    }
    sqlite3* other = nullptr;
    auto file = app.app_config_dir().value() / "vaxo-trel.db";
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    auto locked = [&] {
        int rc = sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        return rc == SQLITE_BUSY;
    };
    EXPECT_TRUE(test::eventually(locked));

    EXPECT_EQ(test::call(app, registry, "ping", Json::object(), std::chrono::seconds(30)).value, Json("pong"));
    // Another page going away leaves them running.
    app.page_gone(other_page);
    EXPECT_EQ(test::call(app, registry, "ping", Json::object(), std::chrono::seconds(30)).value, Json("pong"));
    for (auto& p : pending) EXPECT_EQ(p.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    app.page_gone(page);
    int interrupted = 0;
    for (auto& p : pending) {
        ASSERT_EQ(p.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto answer = p.get();
        EXPECT_FALSE(answer.ok) << answer.value;
        if (answer.value == Json("error returned from database: (code: 9) interrupted")) ++interrupted;
        else EXPECT_EQ(answer.value, Json("error returned from database: the page that asked has gone away"));
    }
    EXPECT_EQ(interrupted, 1);
    EXPECT_FALSE(locked());
    sqlite3_close(other);
    EXPECT_EQ(sql("select", "SELECT count(*) AS n FROM t").value, Json::parse(R"([{"n":1}])"));
}

// A name lookup whose name server never answers, until the test lets it go.
class StalledLookup {
public:
    Result<std::vector<boost::asio::ip::address>> operator()(const std::string&, std::uint16_t) {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        --waiting_;
        return fail("Temporary failure in name resolution");
    }
    unsigned waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned waiting_ = 0;
    bool released_ = false;
};

boost::asio::awaitable<void> look_up(NameResolver resolver, std::shared_ptr<std::atomic<int>> answered) {
    auto addresses = co_await resolver("stalled.example", 443);
    EXPECT_FALSE(addresses);
    ++*answered;
}

// Lookups whose name server never answers, more of them than the pool has
// threads, hold only the lookups' share of it: the page's statements still run
// while every lookup is held.
TEST_F(SqlPluginTest, StatementsRunWhileNameLookupsAreStalled) {
    ASSERT_TRUE(call("plugin:sql|load", {{"db", "sqlite:vaxo-trel.db"}}).ok);
    auto stalled = std::make_shared<StalledLookup>();
    // Whatever fails, nothing stays held past the test.
    std::shared_ptr<void> let_go(nullptr, [stalled](void*) { stalled->release(); });
    NameResolver resolver = pooled_resolver([stalled](const std::string& host, std::uint16_t port) { return (*stalled)(host, port); });
    auto answered = std::make_shared<std::atomic<int>>(0);
    constexpr int kLookups = 2 * kBlockingThreads;
    for (int i = 0; i < kLookups; ++i) boost::asio::co_spawn(app.executor(), look_up(resolver, answered), detached_logged("lookup"));
    ASSERT_TRUE(test::eventually([&] { return stalled->waiting() == lookup_share().limit(); }));

    auto answer =
        test::call(app, registry, "plugin:sql|select",
                   {{"db", "sqlite:vaxo-trel.db"}, {"query", "SELECT 1 AS one"}, {"values", Json::array()}}, std::chrono::seconds(60));
    EXPECT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, Json::parse(R"([{"one":1}])"));
    EXPECT_EQ(*answered, 0) << "a lookup answered while its name server was stalled";

    stalled->release();
    EXPECT_TRUE(test::eventually([&] { return *answered == kLookups; })) << *answered;
}

TEST_F(SqlPluginTest, FileThatIsNotADatabaseIsNamedAndKept) {
    auto file = app.app_config_dir().value() / "vaxo-trel.db";
    std::filesystem::create_directories(file.parent_path());
    const std::string garbage(4096, 'x');
    {
        std::ofstream out(file, std::ios::binary);
        out << garbage;
    }
    auto answer = call("plugin:sql|load", {{"db", "sqlite:vaxo-trel.db"}});
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, Json("error returned from database: (code: 26) file is not a database; database file: " + file.string()));
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
}

TEST_F(SqlPluginTest, StatementsBeforeLoadFail) {
    auto answer = sql("select", "SELECT 1");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, Json("database sqlite:vaxo-trel.db not loaded"));
}

// The rows a copy of the database file alone holds (the write-ahead log left behind), or -1 when it holds no table `t`.
long long rows_in_copy_of_file(const std::filesystem::path& file, const std::filesystem::path& copy) {
    std::filesystem::copy_file(file, copy);
    sqlite3* db = nullptr;
    long long rows = -1;
    if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
            rows = sqlite3_column_int64(stmt, 0);
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return rows;
}

TEST_F(SqlPluginTest, AfterACleanStopTheFileAloneHoldsEveryRow) {
    ASSERT_TRUE(call("plugin:sql|load", {{"db", "sqlite:vaxo-trel.db"}}).ok);
    ASSERT_TRUE(sql("execute", "PRAGMA journal_mode=WAL").ok);
    ASSERT_TRUE(sql("execute", "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)").ok);
    auto added = sql("execute",
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                     "INSERT INTO t (body) SELECT printf('row %d', i) FROM n");
    ASSERT_TRUE(added.ok) << added.value;
    const auto file = app.app_config_dir().value() / "vaxo-trel.db";
    // While the app runs, the rows sit in the log beside the file.
    ASSERT_GT(std::filesystem::file_size(file.string() + "-wal"), 0u);
    EXPECT_EQ(rows_in_copy_of_file(file, home.path() / "while-running.db"), -1);

    before_exit();
    EXPECT_EQ(rows_in_copy_of_file(file, home.path() / "after-stop.db"), 300);
    EXPECT_EQ(std::filesystem::file_size(file.string() + "-wal"), 0u);
}

// Pages (two tabs, a second app on the profile) that open a new database or one
// to upgrade at the same moment each find the schema whole, each version made once.
TEST_F(SqlPluginTest, PagesOpeningTogetherFindTheSchemaMadeOnce) {
    auto file = test::app_database_file(app);
    for (int from : {-1, 18}) {
        SCOPED_TRACE(from < 0 ? "a new profile" : "a database at version " + std::to_string(from));
        std::filesystem::remove(file);
        if (from > 0) {
            test::SqliteFile old(file);
            old.build(from);
            old.exec("INSERT INTO bots (id, name) VALUES ('b1', 'Helper')");
        }
        App second_app;
        second_app.start_runtime(2);
        CommandRegistry second_registry;
        shell::register_sql_plugin(second_app, second_registry);
        // Each app's connection of its own: this one is reopened for each case.
        App first_app;
        first_app.start_runtime(2);
        CommandRegistry first_registry;
        shell::register_sql_plugin(first_app, first_registry);
        const Json load = {{"db", "sqlite:vaxo-trel.db"}};
        const Json read = {{"db", "sqlite:vaxo-trel.db"}, {"query", "SELECT count(*) AS n FROM bots"}, {"values", Json::array()}};
        std::vector<std::future<test::Answer>> answers;
        for (std::uint64_t page : {1, 2}) answers.push_back(test::call_from_page(first_app, first_registry, page, "plugin:sql|load", load));
        answers.push_back(test::call_from_page(second_app, second_registry, 3, "plugin:sql|load", load));
        for (auto& answer : answers) {
            ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            auto got = answer.get();
            EXPECT_TRUE(got.ok) << got.value;
        }
        for (auto* one : {&first_app, &second_app}) {
            auto got = test::call(*one, one == &first_app ? first_registry : second_registry, "plugin:sql|select", read);
            EXPECT_TRUE(got.ok) << got.value;
        }
        test::SqliteFile db(file);
        std::vector<int> expected;
        for (const auto& v : schema::app_versions()) expected.push_back(v.number);
        std::vector<int> recorded;
        for (const auto& row : db.rows("SELECT version FROM _migrations ORDER BY version")) recorded.push_back(row["version"]);
        EXPECT_EQ(recorded, expected);
        EXPECT_EQ(db.rows("SELECT count(*) AS n FROM bots")[0]["n"], from > 0 ? 1 : 0);
    }
}

// An upgrade that fails is the opening's answer; the next opening tries it again.
TEST_F(SqlPluginTest, AnUpgradeThatFailsIsAnsweredAndTriedAgain) {
    auto file = test::app_database_file(app);
    {
        test::SqliteFile old(file);
        old.build(18);
        old.exec(
            "CREATE TRIGGER no_19 BEFORE INSERT ON _migrations WHEN NEW.version = 19 BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    }
    auto refused = call("plugin:sql|load", {{"db", "sqlite:vaxo-trel.db"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value,
              Json("error returned from database: the database could not be upgraded to version 19: (code: 1811) disk I/O error"));
    EXPECT_FALSE(sql("select", "SELECT 1").ok);
    test::SqliteFile(file).exec("DROP TRIGGER no_19");
    ASSERT_TRUE(call("plugin:sql|load", {{"db", "sqlite:vaxo-trel.db"}}).ok);
    EXPECT_EQ(sql("select", "SELECT MAX(version) AS v FROM _migrations").value[0]["v"], schema::latest_version());
    EXPECT_EQ(sql("select", "PRAGMA foreign_keys").value, Json::parse(R"([{"foreign_keys":1}])"));
}

// A reply saved again and again as it grows (each save rewrites it whole) keeps the
// write-ahead log near its bound, not the sum of the saves.
TEST_F(SqlPluginTest, TheLogStaysBoundedWhileAReplyGrows) {
    ASSERT_TRUE(call("plugin:sql|load", {{"db", "sqlite:vaxo-trel.db"}}).ok);
    ASSERT_TRUE(sql("execute", "INSERT INTO conversations (id) VALUES ('c1')").ok);
    ASSERT_TRUE(sql("execute", "INSERT INTO messages (id, conversation_id, role, sequence) VALUES ('m1', 'c1', 'assistant', 1)").ok);
    const auto log = test::app_database_file(app).string() + "-wal";
    std::uintmax_t largest = 0;
    std::string reply;
    for (int save = 0; save < 120; ++save) {
        reply += std::string(2000, static_cast<char>('a' + save % 26));
        auto saved = sql("execute", "UPDATE messages SET content = $1 WHERE id = 'm1'", Json::array({reply}));
        ASSERT_TRUE(saved.ok) << saved.value;
        largest = std::max(largest, std::filesystem::file_size(log));
    }
    // 240 kB saved 120 times: 14 MB written in all; the log keeps 1 MiB and one save.
    EXPECT_LT(largest, std::uintmax_t{2} << 20);
    EXPECT_EQ(sql("select", "SELECT length(content) AS n FROM messages").value, Json::parse(R"([{"n":240000}])"));
}

// For the rest of the process, files refuse it by their mode alone, root too: root's
// capabilities that pass over modes leave the calling thread's effective set, and
// threads started after inherit that.
void modes_bind_from_now() {
    if (::geteuid() != 0) return;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) throw std::runtime_error("capget failed");
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    if (::syscall(SYS_capset, &header, data) != 0) throw std::runtime_error("capset failed");
}

// The checks of a read-only configuration folder, in a process whose threads all
// start after the rights were lowered; what failed is written out and the exit code is 1.
int check_read_only_folders() {
    std::string failures;
    auto expect = [&](bool ok, const std::string& what) {
        if (!ok) failures += what + "\n";
    };
    try {
        modes_bind_from_now();
        enum class Made { Newest, Older, Nothing, RowsInTheLog, FileReadOnly };
        struct Case {
            const char* what;
            Made made;
        } cases[] = {
            {"the newest schema", Made::Newest},
            {"a schema an earlier release saved", Made::Older},
            {"no database yet", Made::Nothing},
            {"rows still in the log of a run that stopped", Made::RowsInTheLog},
            {"the file read-only in a folder that is not", Made::FileReadOnly},
        };
        for (const auto& c : cases) {
            const std::string where = std::string(c.what) + ": ";
            test::TempHome home;
            const auto dir = util::config_folder().value();
            const auto file = dir / "vaxo-trel.db";
            std::filesystem::create_directories(dir);
            std::optional<test::SqliteFile> earlier;
            if (c.made != Made::Nothing) {
                earlier.emplace(file);
                earlier->exec("PRAGMA journal_mode=WAL");
                earlier->build(c.made == Made::Older ? schema::latest_version() - 1 : INT_MAX);
                earlier->exec("PRAGMA wal_autocheckpoint=0");
                earlier->exec("INSERT INTO conversations (id, title) VALUES ('c1', 'Kept')");
                // The earlier run's connection stays open only where it left rows in its log.
                if (c.made != Made::RowsInTheLog) earlier.reset();
            }
            const bool folder_read_only = c.made != Made::FileReadOnly;
            if (folder_read_only) std::filesystem::permissions(dir, std::filesystem::perms(0500));
            else std::filesystem::permissions(file, std::filesystem::perms(0400));
            {
                App app;
                app.start_runtime(2);
                CommandRegistry registry;
                shell::register_sql_plugin(app, registry);
                auto sql = [&](const std::string& op, const std::string& query) {
                    return test::call(app, registry, "plugin:sql|" + op,
                                      {{"db", "sqlite:vaxo-trel.db"}, {"query", query}, {"values", Json::array()}});
                };
                auto loaded = test::call(app, registry, "plugin:sql|load", {{"db", "sqlite:vaxo-trel.db"}});
                const std::string text = loaded.value.is_string() ? loaded.value.get<std::string>() : loaded.value.dump();
                if (c.made == Made::Older || c.made == Made::Nothing) {
                    // Refused in words the page shows as a folder that cannot be written.
                    expect(!loaded.ok, where + "opened");
                    expect(text.rfind("error returned from database: (code: 8) ", 0) == 0, where + "answered " + text);
                    expect(text.find("cannot be written") != std::string::npos, where + "answered " + text);
                } else {
                    expect(loaded.ok, where + "not opened: " + text);
                    auto rows = sql("select", "SELECT title FROM conversations");
                    expect(rows.ok && rows.value == Json::parse(R"([{"title":"Kept"}])"), where + "read " + rows.value.dump());
                    auto write = sql("execute", "INSERT INTO conversations (id) VALUES ('c2')");
                    const std::string refused = write.value.is_string() ? write.value.get<std::string>() : write.value.dump();
                    expect(!write.ok && refused.rfind("error returned from database: (code: 8) ", 0) == 0,
                           where + "write answered " + refused);
                }
            }
            earlier.reset();
            struct stat st {};
            ::stat(dir.c_str(), &st);
            // Left as the user made it; the failed opening left nothing behind.
            expect((st.st_mode & 0777) == (folder_read_only ? 0500u : 0700u), where + "folder mode changed");
            if (c.made == Made::Nothing) expect(!std::filesystem::exists(file), where + "a file was made");
            std::filesystem::permissions(dir, std::filesystem::perms(0700));
        }
    } catch (const std::exception& e) {
        failures += std::string("thrown: ") + e.what() + "\n";
    }
    std::fputs(failures.c_str(), stderr);
    return failures.empty() ? 0 : 1;
}

// A configuration folder (or database file) that cannot be written: what is saved is
// read, each write fails with SQLite's "readonly" error, and a database that would
// need an upgrade (or is not there yet) is refused in the same words; the folder is
// not opened up. Run as a process of its own so that, as root, every thread of it
// is held to the files' modes.
TEST(SqlPluginReadOnly, WhatIsSavedIsReadAndWritesFailPlainly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(check_read_only_folders()), ::testing::ExitedWithCode(0), "");
}

// The app makes the schema at start, before any page or other door opens it.
TEST(AppDatabaseAtStart, TheBackendMakesTheSchemaBeforeAnyPage) {
    test::TempHome home;
    test::HeadlessProcess backend;
    auto file = home.path() / "config" / "VaxoTrel" / "vaxo-trel.db";
    EXPECT_TRUE(test::eventually([&] {
        if (!std::filesystem::exists(file)) return false;
        try {
            test::SqliteFile db(file);
            return db.rows("SELECT MAX(version) AS v FROM _migrations")[0]["v"] == schema::latest_version();
        } catch (const std::exception&) {
            return false;
        }
    }));
}

}  // namespace
}  // namespace vt
