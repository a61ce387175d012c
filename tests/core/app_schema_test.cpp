/*
 * Tests the app's SQLite schema versions: parsing of the versions file, building a new database,
 * cascading foreign keys, and the renames and data moves of particular versions. It also checks
 * that the backend's statements prepare against the newest schema. Helpers read columns, the
 * versions recorded in `_migrations`, and all of sqlite_master, so whole schemas compare as JSON.
 * fill_every_table puts rows that keep every constraint into each table, so later checks can show
 * that a version keeps every row. The last tests stop an upgrade partway, by a failing statement,
 * by running only some of a version's statements, or by killing a forked process. They then check
 * that the next build finishes with the schema a new database gets.
 */
#include "core/app_schema.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "core/app_statements.h"
#include "support/app_database.h"
#include "support/test_env.h"

namespace vt {
namespace {

using test::SqliteFile;

// The version numbers in the order app_versions lists them.
std::vector<int> all_numbers() {
    std::vector<int> out;
    for (const auto& v : schema::app_versions()) out.push_back(v.number);
    return out;
}

std::vector<std::string> column_names(SqliteFile& db, const std::string& table) {
    std::vector<std::string> out;
    // Returns column names in declared order, so the comparisons below also check column order. An
    // unknown table gives an empty list, which expect_every_row_kept reads as a table that is
    // gone.
    for (const auto& row : db.rows("SELECT name FROM pragma_table_info('" + table + "')")) out.push_back(row["name"]);
    return out;
}

std::vector<int> recorded(SqliteFile& db) {
    std::vector<int> out;
    // The versions the runner has recorded, in ascending order.
    for (const auto& row : db.rows("SELECT version FROM _migrations ORDER BY version")) out.push_back(row["version"]);
    return out;
}

// Every table, index and trigger with its definition: what "the same schema" means.
Json schema_of(SqliteFile& db) {
    // Ordering by type and then name makes the JSON independent of the order in which objects were
    // created.
    return db.rows("SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
}

std::vector<std::string> tables_of(SqliteFile& db) {
    std::vector<std::string> out;
    // `_migrations` is left out, so the fill and the row checks only touch the app's own tables.
    for (const auto& row : db.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name != "
                                   "'_migrations' ORDER BY name")) {
        out.push_back(row["name"]);
    }
    return out;
}

// Fills every table with `count` rows that keep its constraints: a column that
// refers to another table takes a key of that table's rows (parents are filled
// first), a column checked against a list takes the list's first value, a list
// of ids is a JSON list, other columns a text or number of their own.
void fill_every_table(SqliteFile& db, int count) {
    // With foreign keys on, every inserted reference must point at a parent row that exists.
    db.exec("PRAGMA foreign_keys = ON");
    std::vector<std::string> pending = tables_of(db);
    std::set<std::string> filled;
    // Makes passes over the pending tables. A table is ready once each table it refers to is
    // itself, is already filled, or is not pending. For example, messages refers to conversations,
    // so it waits until conversations is filled.
    while (!pending.empty()) {
        bool progressed = false;
        for (auto it = pending.begin(); it != pending.end();) {
            const std::string table = *it;
            auto keys =
                db.rows("SELECT \"from\" AS child, \"table\" AS parent, \"to\" AS key FROM pragma_foreign_key_list('" + table + "')");
            bool ready = true;
            for (const auto& k : keys) {
                std::string parent = k["parent"];
                ready = ready && (parent == table || filled.count(parent) || !std::count(pending.begin(), pending.end(), parent));
            }
            if (!ready) {
                ++it;
                continue;
            }
            // The table's CREATE text, searched below for a CHECK list on each column.
            std::string sql = db.rows("SELECT sql FROM sqlite_master WHERE name = '" + table + "'")[0]["sql"];
            auto columns = db.rows("SELECT name, type FROM pragma_table_info('" + table + "')");
            for (int i = 0; i < count; ++i) {
                std::string names, values;
                for (const auto& column : columns) {
                    std::string name = column["name"], type = column["type"];
                    std::string value;
                    std::smatch checked;
                    // Matches "CHECK (name IN ('first'" and captures the first quoted value. For
                    // providers, "CHECK (type IN ('anthropic','openai',...))" gives 'anthropic'.
                    std::regex check_list("CHECK\\s*\\(\\s*" + name + "\\s+IN\\s*\\(\\s*'([^']*)'");
                    bool is_key = false;
                    for (const auto& k : keys) {
                        if (k["child"] != name) continue;
                        // Parent keys come in rowid order, and row i takes parent i modulo their
                        // count. With 3 parents and count 3, each row refers to a different
                        // parent.
                        auto parents = db.rows("SELECT \"" + std::string(k["key"]) + "\" AS v FROM \"" + std::string(k["parent"]) +
                                               "\" ORDER BY rowid");
                        // When the parent has no rows, is_key stays false and the column falls
                        // through to the other rules.
                        if (parents.empty()) break;
                        const Json& v = parents[static_cast<std::size_t>(i) % parents.size()]["v"];
                        // A string key is quoted as an SQL literal; any other JSON value, such as
                        // a number, is written by dump.
                        value = v.is_string() ? "'" + v.get<std::string>() + "'" : v.dump();
                        is_key = true;
                    }
                    if (is_key) {
                    } else if (std::regex_search(sql, checked, check_list)) {
                        value = "'" + checked[1].str() + "'";
                    } else if (name.size() > 4 && name.substr(name.size() - 4) == "_ids") {
                        value = "'[]'";
                    } else if (type == "INTEGER") {
                        // INTEGER columns get i + 1, so the values are 1, 2 and 3 when count is 3.
                        value = std::to_string(i + 1);
                    } else {
                        // Other columns get text unique to the table, column and row, for example
                        // 'bots.name.2', which also keeps text primary keys distinct.
                        value = "'" + table + "." + name + "." + std::to_string(i + 1) + "'";
                    }
                    names += (names.empty() ? "\"" : ", \"") + name + "\"";
                    values += (values.empty() ? "" : ", ") + value;
                }
                db.exec("INSERT INTO \"" + table + "\" (" + names + ") VALUES (" + values + ")");
            }
            filled.insert(table);
            it = pending.erase(it);
            progressed = true;
        }
        // A whole pass readied no table, so the tables that remain only wait on one another.
        if (!progressed) FAIL() << "tables that refer to one another in a circle";
    }
}

// Every table's rows, projected later onto the columns a table still has.
std::map<std::string, Json> rows_of_every_table(SqliteFile& db) {
    std::map<std::string, Json> out;
    for (const auto& table : tables_of(db)) out[table] = db.rows("SELECT * FROM \"" + table + "\"");
    return out;
}

// Each row from `before` is still in its table (on the columns the table still has).
void expect_every_row_kept(SqliteFile& db, const std::map<std::string, Json>& before, const std::string& step) {
    for (const auto& [table, rows] : before) {
        auto columns = column_names(db, table);
        // Each table from before must still exist; an empty column list means it was dropped or
        // renamed away.
        ASSERT_FALSE(columns.empty()) << step << ": table " << table << " is gone";
        Json after = db.rows("SELECT * FROM \"" + table + "\"");
        for (const auto& row : rows) {
            bool found = false;
            for (const auto& candidate : after) {
                bool same = true;
                // Only columns that the old row had and the table still has are compared, so
                // columns a version adds or drops do not stop a match.
                for (const auto& c : columns) same = same && (!row.contains(c) || row[c] == candidate[c]);
                found = found || same;
            }
            EXPECT_TRUE(found) << step << ": a row of " << table << " is lost: " << row.dump();
        }
    }
}

class AppSchemaTest : public ::testing::Test {
protected:
    // Each test's database files live in its own temporary home.
    std::filesystem::path file(const std::string& name) { return home.path() / name; }
    test::TempHome home;
};

TEST_F(AppSchemaTest, TheVersionsFileReadsAndItsNumbersRiseFromOne) {
    auto numbers = all_numbers();
    ASSERT_FALSE(numbers.empty());
    // The numbers must be exactly 1, 2, 3, ... with no gap.
    for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], static_cast<int>(i) + 1);
    EXPECT_EQ(schema::latest_version(), numbers.back());
    // Lines the runner does not know are refused, as are numbers that do not rise.
    for (const char* bad : {"-- @version 1\nSELECT 1;\n-- @version 1\nSELECT 2;\n", "-- @version x\n", "-- @version 1\n-- @later\n",
                            "-- @version 1\nSELECT 1\n"}) {
        // The bad texts are, in order: a repeated number, a number that is not a number, an
        // unknown "@" line, and a statement without its closing semicolon.
        EXPECT_FALSE(schema::parse_versions(bad)) << bad;
    }
}

TEST_F(AppSchemaTest, ANewDatabaseGetsEveryVersion) {
    SqliteFile db(file("new.db"));
    // build with no argument applies every version, so all numbers are recorded.
    db.build();
    EXPECT_EQ(recorded(db), all_numbers());
    // The build seeds exactly one built-in sender group, "anyone".
    EXPECT_EQ(db.rows("SELECT id, name, is_builtin FROM sender_groups"),
              Json::parse(R"([{"id":"anyone","name":"Anyone","is_builtin":1}])"));
    EXPECT_EQ(column_names(db, "providers"), (std::vector<std::string>{"id", "name", "type", "api_key", "base_url", "created_at"}));
    EXPECT_EQ(
        column_names(db, "bots"),
        (std::vector<std::string>{"id", "status", "workspace_path", "provider_id", "model", "runtime_id", "channel_platform",
                                  "channel_chat_id", "channel_trigger_word", "created_at", "updated_at", "name", "channel_sender_group_ids",
                                  "container_network_enabled", "shell_access_enabled", "custom_instructions", "web_access_enabled"}));
    EXPECT_EQ(column_names(db, "sender_group_members"), (std::vector<std::string>{"group_id", "sender_identity", "label", "created_at"}));
    EXPECT_EQ(column_names(db, "conversations").back(), "bot_id");
    EXPECT_EQ(column_names(db, "bot_bindings").back(), "sender_group_ids");
    // The runner leaves the connection's settings as it found them.
    EXPECT_EQ(db.rows("PRAGMA foreign_keys")[0]["foreign_keys"], 0);
    // A connection that had foreign keys on before the build still has them on after it, and
    // legacy_alter_table is left off.
    SqliteFile keyed(file("keyed.db"));
    keyed.exec("PRAGMA foreign_keys = ON");
    keyed.build();
    EXPECT_EQ(keyed.rows("PRAGMA foreign_keys")[0]["foreign_keys"], 1);
    EXPECT_EQ(keyed.rows("PRAGMA legacy_alter_table")[0]["legacy_alter_table"], 0);
}

TEST_F(AppSchemaTest, ForeignKeysDeleteDependentRows) {
    SqliteFile db(file("keys.db"));
    db.build();
    // SQLite enforces foreign keys per connection, so they are switched on here, after the build,
    // for the cascades to happen.
    db.exec("PRAGMA foreign_keys = ON");
    // The three deletes at the end remove the parents. The binding's sender-group row goes through
    // the bot_bindings cascade from the deleted bot, not through "anyone", which stays.
    db.exec(
        "INSERT INTO conversations (id) VALUES ('c');"
        "INSERT INTO messages (id, conversation_id, role, sequence) VALUES ('m', 'c', 'user', 1);"
        "INSERT INTO permissions (id, conversation_id, tool_name, action) VALUES ('p', 'c', 'bash', 'allow');"
        "INSERT INTO providers (id, name, type) VALUES ('p1', 'P', 'openai');"
        "INSERT INTO provider_custom_models (id, provider_id, model_id) VALUES ('cm', 'p1', 'gpt');"
        "INSERT INTO bots (id) VALUES ('b');"
        "INSERT INTO bot_bindings (id, bot_id, channel_id, platform, external_chat_id) VALUES ('bb', 'b', 'ch', 'telegram', 'tg:1');"
        "INSERT INTO bot_binding_sender_groups (binding_id, sender_group_id) VALUES ('bb', 'anyone');"
        "DELETE FROM conversations WHERE id = 'c'; DELETE FROM providers WHERE id = 'p1'; DELETE FROM bots WHERE id = 'b';");
    for (const char* table : {"messages", "permissions", "provider_custom_models", "bot_bindings", "bot_binding_sender_groups"}) {
        EXPECT_EQ(db.rows(std::string("SELECT * FROM ") + table), Json::array()) << table;
    }
}

TEST_F(AppSchemaTest, ADatabaseRecordedAboveTheLastVersionIsUsedAsItIs) {
    SqliteFile db(file("newer.db"));
    db.build();
    // Recording a version above the latest makes the next build leave the schema exactly as it
    // was, compared in full by schema_of.
    db.exec("INSERT INTO _migrations (version) VALUES (" + std::to_string(schema::latest_version() + 1) + ")");
    auto before = schema_of(db);
    db.build();
    EXPECT_EQ(schema_of(db), before);
}

TEST_F(AppSchemaTest, Version13RenamesTheTableOfAnOlderRelease) {
    for (bool legacy : {true, false}) {
        SCOPED_TRACE(legacy ? "with trel_bots" : "without trel_bots");
        SqliteFile db(file(legacy ? "legacy.db" : "plain.db"));
        // build(12) stops at version 12, so the following build runs version 13 onward, with or
        // without a table named trel_bots.
        db.build(12);
        db.exec("INSERT INTO bots (id, name, runtime_id) VALUES ('b1', 'Helper', 'container')");
        if (legacy) db.exec("ALTER TABLE bots RENAME TO trel_bots");
        db.build();
        EXPECT_EQ(recorded(db), all_numbers());
        auto tables = tables_of(db);
        EXPECT_TRUE(std::count(tables.begin(), tables.end(), "bots"));
        EXPECT_FALSE(std::count(tables.begin(), tables.end(), "trel_bots"));
        // The row survives the rename and the later versions, and gets the later columns' values:
        // null instructions and web access 0.
        EXPECT_EQ(db.rows("SELECT id, custom_instructions, web_access_enabled FROM bots"),
                  Json::parse(R"([{"id":"b1","custom_instructions":null,"web_access_enabled":0}])"));
    }
}

TEST_F(AppSchemaTest, Versions18And19TurnBotChannelsIntoBindingsAndScopeMembers) {
    SqliteFile db(file("legacy.db"));
    // Built to version 17 so the next build runs 18 and 19 over rows in the older layout.
    db.build(17);
    db.exec(R"(INSERT INTO channels (id, name, platform, created_at) VALUES
        ('c2', 'Later', 'telegram', '2024-02-01 00:00:00'),
        ('c1', 'First', 'telegram', '2024-01-01 00:00:00'),
        ('d1', 'Disc', 'discord', '2024-01-01 00:00:00');
      INSERT INTO sender_groups (id, name) VALUES ('team', 'Team'), ('unused', 'Unused');
      INSERT INTO bots (id, channel_platform, channel_chat_id, channel_trigger_word, channel_sender_group_ids, updated_at) VALUES
        ('plain', 'telegram', 'tg:42', 'hey', NULL, '2024-03-01 10:00:00'),
        ('grouped', 'telegram', 'tg:7', NULL, '["team","ghost"]', '2024-03-02 10:00:00'),
        ('nochannel', 'whatsapp', 'wa:1', NULL, NULL, '2024-03-03 10:00:00');
      INSERT INTO sender_group_members (group_id, sender_id, label) VALUES
        ('team', '123', 'Ann'), ('team', 'discord:x:9', NULL), ('unused', '55', NULL);)");
    db.build();
    // Each bot whose platform has a channel gets one primary binding to that platform's
    // earliest-created channel: c1 (January) wins over c2 (February). The binding's created_at is
    // taken from the bot's updated_at. "nochannel" is on whatsapp, which has no channel, so it
    // gets no binding.
    EXPECT_EQ(db.rows("SELECT bot_id, channel_id, platform, external_chat_id, trigger_word, is_primary, created_at FROM bot_bindings "
                      "ORDER BY bot_id"),
              Json::parse(R"([
        {"bot_id":"grouped","channel_id":"c1","platform":"telegram","external_chat_id":"tg:7","trigger_word":null,"is_primary":1,"created_at":"2024-03-02 10:00:00"},
        {"bot_id":"plain","channel_id":"c1","platform":"telegram","external_chat_id":"tg:42","trigger_word":"hey","is_primary":1,"created_at":"2024-03-01 10:00:00"}])"));
    for (const auto& row : db.rows("SELECT id FROM bot_bindings")) {
        // Binding ids are 32 lowercase hex characters.
        EXPECT_TRUE(std::regex_match(row["id"].get<std::string>(), std::regex("[0-9a-f]{32}"))) << row;
    }
    // Groups in a bot's JSON list that exist are kept ("team"), and ones that do not ("ghost") are
    // dropped. A bot with no list is bound to "anyone".
    EXPECT_EQ(db.rows("SELECT b.bot_id, g.sender_group_id FROM bot_binding_sender_groups g JOIN bot_bindings b ON b.id = g.binding_id "
                      "ORDER BY b.bot_id"),
              Json::parse(R"([{"bot_id":"grouped","sender_group_id":"team"},{"bot_id":"plain","sender_group_id":"anyone"}])"));
    // sender_id becomes sender_identity. The bare id "123" in "team", the group of grouped's
    // telegram binding to c1, becomes "telegram:c1:123". The already prefixed "discord:x:9" and
    // the member "55" of the unbound group "unused" keep their values.
    EXPECT_EQ(db.rows("SELECT group_id, sender_identity, label FROM sender_group_members ORDER BY sender_identity"),
              Json::parse(R"([{"group_id":"unused","sender_identity":"55","label":null},
        {"group_id":"team","sender_identity":"discord:x:9","label":null},
        {"group_id":"team","sender_identity":"telegram:c1:123","label":"Ann"}])"));
}

// The backend's own statements read the newest schema's tables and columns.
TEST_F(AppSchemaTest, TheBackendsStatementsFitTheNewestSchema) {
    SqliteFile db(file("statements.db"));
    db.build();
    // Preparing a statement fails on an unknown table or column without running it.
    for (const char* statement : statements::kAll) {
        sqlite3_stmt* prepared = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db.get(), statement, -1, &prepared, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db.get()) << " in: " << statement;
        sqlite3_finalize(prepared);
    }
}

// Every row of every table, filled at the version before, survives each version.
TEST_F(AppSchemaTest, EveryRowSurvivesEachVersion) {
    // Each version starts from a database built to the version before and filled with three rows
    // per table, so every version is checked against rows in every table that exists before it.
    for (int number : all_numbers()) {
        SCOPED_TRACE("version " + std::to_string(number));
        SqliteFile db(file("rows-" + std::to_string(number) + ".db"));
        db.build(number - 1);
        ASSERT_NO_FATAL_FAILURE(fill_every_table(db, 3));
        auto before = rows_of_every_table(db);
        db.exec("PRAGMA foreign_keys = ON");
        auto applied = schema::apply_versions(db.get(), schema::app_versions(), number);
        ASSERT_TRUE(applied) << applied.error();
        expect_every_row_kept(db, before, "version " + std::to_string(number));
        // foreign_key_check returns one row per broken reference, so an empty array means no
        // version left a dangling key.
        EXPECT_EQ(db.rows("PRAGMA foreign_key_check"), Json::array());
    }
}

// The app's versions and one more.
std::vector<schema::SchemaVersion> with_next_version(const std::string& sql) {
    // One more version, numbered latest + 1, is parsed as the versions file is; at(0) is that
    // single version.
    auto text = "-- @version " + std::to_string(schema::latest_version() + 1) + "\n" + sql;
    auto next = schema::parse_versions(text);
    EXPECT_TRUE(next) << next.error();
    auto versions = schema::app_versions();
    versions.push_back(next->at(0));
    return versions;
}

// A next version that rebuilds a table others refer to (the providers, which the
// custom models refer to) keeps their rows and their references to it.
TEST_F(AppSchemaTest, ARebuildKeepsTheRowsAndKeysOfTheTablesThatReferToIt) {
    SqliteFile db(file("rebuild.db"));
    db.build();
    db.exec("PRAGMA foreign_keys = ON");
    db.exec(
        "INSERT INTO providers (id, name, type) VALUES ('p1', 'P', 'openai');"
        "INSERT INTO provider_custom_models (id, provider_id, model_id) VALUES ('cm1', 'p1', 'gpt'), ('cm2', 'p1', 'o1');");
    // In SQLite, renaming a table with legacy_alter_table off rewrites other tables' references to
    // the new name, and dropping that table with foreign keys on deletes the rows that refer to
    // it. The checks below show that apply_versions keeps both the custom models and their
    // reference to providers.
    auto versions = with_next_version(R"(
ALTER TABLE providers RENAME TO providers_old;
CREATE TABLE providers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  type TEXT NOT NULL CHECK (type IN ('anthropic','openai','openrouter','ollama','gemini')),
  api_key TEXT,
  base_url TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT INTO providers (id, name, type, api_key, base_url, created_at)
  SELECT id, name, type, api_key, base_url, created_at FROM providers_old;
DROP TABLE providers_old;
)");
    auto applied = schema::apply_versions(db.get(), versions);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(db.rows("SELECT id FROM provider_custom_models ORDER BY id"), Json::parse(R"([{"id":"cm1"},{"id":"cm2"}])"));
    EXPECT_EQ(db.rows("SELECT \"table\" FROM pragma_foreign_key_list('provider_custom_models')"),
              Json::parse(R"([{"table":"providers"}])"));
    // The kept reference still cascades: deleting p1 removes cm1 and cm2, while cm3, on p2, stays.
    db.exec(
        "INSERT INTO providers (id, name, type) VALUES ('p2', 'G', 'gemini');"
        "INSERT INTO provider_custom_models (id, provider_id, model_id) VALUES ('cm3', 'p2', 'g');"
        "DELETE FROM providers WHERE id = 'p1'");
    EXPECT_EQ(db.rows("SELECT id FROM provider_custom_models"), Json::parse(R"([{"id":"cm3"}])"));
}

// A version that stops partway (here a statement that fails) leaves nothing of
// itself behind, and applies whole once it can.
TEST_F(AppSchemaTest, AVersionThatStopsPartwayLeavesTheVersionBeforeWhole) {
    SqliteFile db(file("stopped.db"));
    db.build();
    // The first statement succeeds and the second fails, so the version stops partway through.
    auto failing = with_next_version("ALTER TABLE bots ADD COLUMN colour TEXT;\nINSERT INTO no_such_table VALUES (1);\n");
    auto applied = schema::apply_versions(db.get(), failing);
    ASSERT_FALSE(applied);
    EXPECT_NE(applied.error().find("no such table: no_such_table"), std::string::npos) << applied.error();
    // Nothing of the failed version is recorded, and the column its first statement added is gone.
    EXPECT_EQ(recorded(db), all_numbers());
    auto columns = column_names(db, "bots");
    EXPECT_FALSE(std::count(columns.begin(), columns.end(), "colour"));
    // The same number applies once its statements work.
    auto mended = schema::apply_versions(db.get(), with_next_version("ALTER TABLE bots ADD COLUMN colour TEXT;\n"));
    ASSERT_TRUE(mended) << mended.error();
    EXPECT_EQ(recorded(db).back(), schema::latest_version() + 1);
}

// What the page's earlier runner left when it stopped inside a version: the
// first `k` statements run, the version not recorded. The next start finishes
// it, to the schema a new database gets, with every row kept.
TEST_F(AppSchemaTest, ADatabaseLeftInsideAVersionIsFinished) {
    SqliteFile fresh(file("fresh.db"));
    fresh.build();
    const auto expected = schema_of(fresh);
    int cases = 0;
    for (const auto& version : schema::app_versions()) {
        // k runs from one statement up to all of them, so every partial state of every version is
        // tried.
        for (std::size_t k = 1; k <= version.statements.size(); ++k) {
            std::string step = "version " + std::to_string(version.number) + " after " + std::to_string(k) + " statement(s)";
            SCOPED_TRACE(step);
            SqliteFile db(file("half-" + std::to_string(++cases) + ".db"));
            db.build(version.number - 1);
            ASSERT_NO_FATAL_FAILURE(fill_every_table(db, 2));
            auto before = rows_of_every_table(db);
            // As that runner did: foreign keys on, each statement alone.
            db.exec("PRAGMA foreign_keys = ON");
            // Each statement is run on its own, so the first k take effect without the version
            // being recorded.
            for (std::size_t i = 0; i < k; ++i) db.exec(version.statements[i]);
            db.exec("PRAGMA foreign_keys = ON");
            db.build();
            EXPECT_EQ(recorded(db), all_numbers());
            EXPECT_EQ(schema_of(db), expected);
            expect_every_row_kept(db, before, step);
        }
    }
    // More than 30 partial states must be checked across all versions.
    EXPECT_GT(cases, 30);
}

// The app killed anywhere in its upgrade (a process of its own, killed by a
// signal while it runs the statements): the next start upgrades the database
// whole, from a new file and from one at version 17 that holds rows.
TEST_F(AppSchemaTest, AKillDuringTheUpgradeLeavesADatabaseTheNextStartUpgrades) {
    SqliteFile fresh(file("fresh.db"));
    fresh.build();
    const auto expected = schema_of(fresh);
    // From 0 the file is empty and holds no rows; from 17 it holds two rows per table.
    for (int from : {0, 17}) {
        SCOPED_TRACE("from version " + std::to_string(from));
        auto source = file("source-" + std::to_string(from) + ".db");
        std::map<std::string, Json> before;
        {
            SqliteFile db(source);
            // WAL mode followed by a TRUNCATE checkpoint leaves the whole database in the main
            // file, which is the only file copy_file copies below.
            db.exec("PRAGMA journal_mode = WAL");
            db.build(from);
            if (from > 0) {
                ASSERT_NO_FATAL_FAILURE(fill_every_table(db, 2));
            }
            before = rows_of_every_table(db);
            db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        }
        // How many progress steps the whole upgrade takes, counted on a copy.
        static int steps = 0;
        {
            // The progress handler counts every 50 virtual machine instructions of a full build on
            // a copy. steps is static so the capture-less lambda, which must convert to a function
            // pointer, can reach it.
            auto copy = file("count.db");
            std::filesystem::copy_file(source, copy, std::filesystem::copy_options::overwrite_existing);
            SqliteFile db(copy);
            steps = 0;
            sqlite3_progress_handler(
                db.get(), 50, [](void*) { return ++steps, 0; }, nullptr);
            db.build();
        }
        ASSERT_GT(steps, 10);
        for (int cut = 1; cut <= 12; ++cut) {
            // Twelve kill points spread evenly at cut/13 of the steps: with 260 steps, they fall
            // at 20, 40, ..., 240.
            int kill_at = steps * cut / 13;
            SCOPED_TRACE("killed at step " + std::to_string(kill_at) + " of " + std::to_string(steps));
            auto target = file("killed-" + std::to_string(from) + "-" + std::to_string(cut) + ".db");
            std::filesystem::copy_file(source, target);
            // The fork lets SIGKILL end a whole process that has the database open, with no
            // cleanup.
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                sqlite3* db = nullptr;
                sqlite3_open(target.c_str(), &db);
                sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
                // Static for the same reason as steps; it is set only in the child.
                static int left;
                left = kill_at;
                sqlite3_progress_handler(
                    db, 50,
                    [](void*) {
                        // When the count runs out, the child kills itself in the middle of a
                        // statement.
                        if (--left <= 0) ::kill(::getpid(), SIGKILL);
                        return 0;
                    },
                    nullptr);
                (void)schema::apply_app_schema(db);
                ::_exit(3);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            // The child must have died by the kill; exit code 3 would mean the upgrade finished
            // before the kill point.
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
            SqliteFile db(target);
            db.exec("PRAGMA foreign_keys = ON");
            // The parent reopens the file and runs the next start's build on whatever the kill
            // left.
            ASSERT_NO_THROW(db.build());
            EXPECT_EQ(recorded(db), all_numbers());
            EXPECT_EQ(schema_of(db), expected);
            expect_every_row_kept(db, before, "after the kill");
        }
    }
}

}  // namespace
}  // namespace vt
