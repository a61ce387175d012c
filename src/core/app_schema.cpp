/*
 * Reads the embedded schema text into numbered versions of SQL statements and applies to an SQLite
 * connection those above the highest number in _migrations, each in its own transaction with its
 * _migrations row. apply_versions turns foreign keys off around the run, apply_one wraps one
 * version and rejects new dangling references, and run_version executes the statements so that a
 * second run copes with what a first left: rebuilds are put back or skipped through
 * settle_rebuild, and columns already added are skipped.
 */
#include "core/app_schema.h"

#include <charconv>
#include <cstdlib>
#include <cctype>
#include <set>

#include "core/schema_text.h"
#include "util/text_trim.h"

namespace vt::schema {
namespace {

// The table that records the versions applied; its text is the one every release wrote.
constexpr const char* kMigrationsTable =
    "CREATE TABLE IF NOT EXISTS _migrations ( version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL DEFAULT (datetime('now')) )";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The statement's text from its first word: blank lines and "--" comment lines before it dropped.
std::string_view statement_body(std::string_view text) {
    // Example: a blank line, a "-- note" line and then CREATE TABLE t (x) yield just CREATE TABLE
    // t (x); text made only of comment lines yields an empty view, since the last trimmed comment
    // line has no newline left to step past.
    for (;;) {
        text = text::trim(text);
        if (!starts_with(text, "--")) return text;
        auto end = text.find('\n');
        if (end == std::string_view::npos) return {};
        text.remove_prefix(end + 1);
    }
}

// Splits a version's text into its statements, each without its ";".
Result<std::vector<std::string>> split_statements(int version, std::string_view text) {
    std::vector<std::string> out;
    std::string pending;
    // Each ';' is only a candidate end: sqlite3_complete decides whether the text so far forms
    // whole statements, so a ';' inside a quoted string or a trigger's BEGIN...END body does not
    // split it.
    for (char c : text) {
        pending += c;
        if (c == ';' && sqlite3_complete(pending.c_str())) {
            pending.pop_back();
            auto body = statement_body(pending);
            if (!body.empty()) out.emplace_back(body);
            pending.clear();
        }
    }
    // Text after the last complete statement is allowed only when it is blanks or comment lines.
    if (!statement_body(pending).empty()) {
        return fail("schema version " + std::to_string(version) + " ends with a statement that has no \";\"");
    }
    return out;
}

// The first words of a statement, lower case, names without their quotes; a "(" ends a word.
std::vector<std::string> leading_words(std::string_view statement, std::size_t count) {
    std::vector<std::string> words;
    std::string word;
    // Strips one pair of matching double quotes or backticks, so "bots" and `bots` both give bots;
    // every word is then lower-cased.
    auto flush = [&] {
        if (word.size() >= 2 && (word.front() == '"' || word.front() == '`') && word.back() == word.front()) {
            word = word.substr(1, word.size() - 2);
        }
        if (!word.empty()) words.push_back(text::ascii_lower(word));
        word.clear();
    };
    for (char c : statement) {
        if (words.size() >= count) break;
        // Example: CREATE TABLE "Bots"(id INTEGER) gives create, table, bots; nothing after the
        // first '(' is read, and at most `count` words are kept.
        if (std::isspace(static_cast<unsigned char>(c)) || c == '(') {
            flush();
            if (c == '(') break;
        } else {
            word += c;
        }
    }
    if (words.size() < count) flush();
    return words;
}

// An empty expected word matches any word, and `words` may hold more than expected, so {"create",
// "table", ""} matches any CREATE TABLE.
bool words_are(const std::vector<std::string>& words, std::initializer_list<std::string_view> expected) {
    if (words.size() < expected.size()) return false;
    std::size_t i = 0;
    for (auto e : expected) {
        if (!e.empty() && words[i] != e) return false;
        ++i;
    }
    return true;
}

Error database_error(sqlite3* db, std::string_view doing) {
    return fail(std::string(doing) + ": (code: " + std::to_string(sqlite3_extended_errcode(db)) + ") " + sqlite3_errmsg(db));
}

Result<void> exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    // sqlite3_exec runs every statement in `sql`; its message, when given, is freed here, and the
    // extended code goes into the error text.
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        return fail("(code: " + std::to_string(sqlite3_extended_errcode(db)) + ") " + text);
    }
    return {};
}

// Finalizes the prepared statement on every return path of its owner.
struct Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};

// The first column of the first row of a query with text parameters; nullopt for no row.
Result<std::optional<std::string>> query_text(sqlite3* db, const std::string& sql, std::initializer_list<std::string_view> params = {}) {
    // Parameters bind as ?1, ?2... in order and are copied (SQLITE_TRANSIENT); a NULL first column
    // answers an empty text, so only no row at all is nullopt.
    Statement s;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s.stmt, nullptr) != SQLITE_OK) return database_error(db, "reading the schema");
    int i = 0;
    for (auto p : params) sqlite3_bind_text(s.stmt, ++i, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(s.stmt);
    if (rc == SQLITE_DONE) return std::optional<std::string>{};
    if (rc != SQLITE_ROW) return database_error(db, "reading the schema");
    auto* value = reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 0));
    return std::optional<std::string>(value ? value : "");
}

Result<bool> table_exists(sqlite3* db, std::string_view table) {
    VT_TRY(auto found, query_text(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?1", {table}));
    return found.has_value();
}

Result<bool> column_exists(sqlite3* db, std::string_view table, std::string_view column) {
    // Matched case-insensitively, since leading_words hands over lower-cased names: a column named
    // Prompt counts for prompt.
    VT_TRY(auto found, query_text(db, "SELECT name FROM pragma_table_info(?1) WHERE name = ?2 COLLATE NOCASE", {table, column}));
    return found.has_value();
}

// Example: a"b becomes "a""b"; each embedded double quote is doubled.
std::string quoted(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

// The references that point nowhere, as "table:rowid:parent" lines.
Result<std::multiset<std::string>> dangling_references(sqlite3* db) {
    // Each foreign_key_check row becomes one line of its first three columns; the multiset keeps
    // repeats, so apply_one compares counts per line rather than presence.
    Statement s;
    if (sqlite3_prepare_v2(db, "PRAGMA foreign_key_check", -1, &s.stmt, nullptr) != SQLITE_OK) {
        return database_error(db, "checking the foreign keys");
    }
    std::multiset<std::string> out;
    for (;;) {
        int rc = sqlite3_step(s.stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return database_error(db, "checking the foreign keys");
        auto text = [&](int column) {
            auto* value = reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, column));
            return std::string(value ? value : "");
        };
        out.insert(text(0) + ":" + text(1) + ":" + text(2));
    }
    return out;
}

// A rebuild of `table` through `old` inside one version: the statements from the
// rename to the drop of `old`, and the definition the table gets.
struct Rebuild {
    std::string table;
    std::string old;
    std::string definition;  // the "CREATE TABLE <table> (...)" statement; empty when the version has none
};

// Pairs ALTER TABLE t RENAME TO old with the first later CREATE TABLE t of the version; CREATE
// TABLE IF NOT EXISTS is never a definition, and a CREATE before the rename matches nothing.
std::vector<Rebuild> rebuilds_of(const SchemaVersion& version) {
    std::vector<Rebuild> out;
    for (const auto& statement : version.statements) {
        auto words = leading_words(statement, 6);
        if (words_are(words, {"alter", "table", "", "rename", "to", ""})) out.push_back({words[2], words[5], {}});
        if (words_are(words, {"create", "table", ""}) && words[2] != "if") {
            for (auto& rebuild : out) {
                if (rebuild.table == words[2] && rebuild.definition.empty()) rebuild.definition = statement;
            }
        }
    }
    return out;
}

// Puts back a rebuild an earlier run stopped inside: `old` still holds the rows
// (a copy of them made already goes); the rebuild then runs again from its start.
// Answers whether the rebuild is done already (the table has the definition it makes).
Result<bool> settle_rebuild(sqlite3* db, const Rebuild& rebuild) {
    // `old` still present means the rename ran but its drop did not: what stands under `table` is
    // dropped and `old` renamed back, the state before the rebuild, so it reports not done and the
    // version redoes it.
    VT_TRY(bool old_there, table_exists(db, rebuild.old));
    if (old_there) {
        VT_TRY(bool table_there, table_exists(db, rebuild.table));
        if (table_there) VT_TRY_VOID(exec(db, "DROP TABLE " + quoted(rebuild.table)));
        VT_TRY_VOID(exec(db, "ALTER TABLE " + quoted(rebuild.old) + " RENAME TO " + quoted(rebuild.table)));
        return false;
    }
    if (rebuild.definition.empty()) return false;
    VT_TRY(auto stored, query_text(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1", {rebuild.table}));
    // Otherwise done only when the stored CREATE text equals the version's definition exactly; any
    // other text, or no table, means not done.
    return stored && *stored == rebuild.definition;
}

// The version's statements, with what an earlier run of it left behind taken into account.
Result<void> run_version(sqlite3* db, const SchemaVersion& version) {
    if (version.rename_if_present) {
        const auto& [from, to] = *version.rename_if_present;
        VT_TRY(bool there, table_exists(db, from));
        if (there) VT_TRY_VOID(exec(db, "ALTER TABLE " + quoted(from) + " RENAME TO " + quoted(to)));
    }
    auto rebuilds = rebuilds_of(version);
    std::set<std::string> done_rebuilds;  // the `old` names of rebuilds found done
    for (const auto& rebuild : rebuilds) {
        VT_TRY(bool done, settle_rebuild(db, rebuild));
        if (done) done_rebuilds.insert(rebuild.old);
    }
    std::optional<std::string> skipping_until_drop;
    for (const auto& statement : version.statements) {
        auto words = leading_words(statement, 6);
        // From a done rebuild's rename up to and including its DROP TABLE of `old`, statements are
        // skipped, since they would rename the finished table away again.
        if (!skipping_until_drop && words_are(words, {"alter", "table", "", "rename", "to", ""}) && done_rebuilds.count(words[5])) {
            skipping_until_drop = words[5];
        }
        if (skipping_until_drop) {
            if (words_are(words, {"drop", "table", ""}) && words[2] == *skipping_until_drop) skipping_until_drop.reset();
            continue;
        }
        // A column an earlier run of this version added already.
        if (words_are(words, {"alter", "table", "", "add"})) {
            // Example: ALTER TABLE bots ADD COLUMN queued ... and ALTER TABLE bots ADD queued ...
            // both give queued; a statement too short to name one asks for an empty column name.
            std::string column = words.size() > 4 && words[4] == "column" ? (words.size() > 5 ? words[5] : "")
                                 : words.size() > 4                       ? words[4]
                                                                          : "";
            VT_TRY(bool there, column_exists(db, words[2], column));
            if (there) continue;
        }
        if (auto done = exec(db, statement); !done) return fail(done.error() + " in: " + std::string(statement.substr(0, 80)));
    }
    return {};
}

Result<void> apply_one(sqlite3* db, const SchemaVersion& version) {
    // BEGIN IMMEDIATE takes the write lock before the recorded version is read again, so no other
    // connection can apply the same version between that check and the insert into _migrations.
    VT_TRY_VOID(exec(db, "BEGIN IMMEDIATE"));
    auto done = [&]() -> Result<bool> {
        // Another connection may have applied it meanwhile.
        VT_TRY(int current, recorded_version(db));
        if (current >= version.number) return false;
        // References already dangling before the version are tolerated; only a line that appears
        // more often afterwards fails it.
        VT_TRY(auto before, dangling_references(db));
        VT_TRY_VOID(run_version(db, version));
        VT_TRY(auto after, dangling_references(db));
        for (const auto& reference : after) {
            if (after.count(reference) > before.count(reference)) return fail("a reference of " + reference + " points nowhere");
        }
        VT_TRY_VOID(exec(db, "INSERT INTO _migrations (version) VALUES (" + std::to_string(version.number) + ")"));
        return true;
    }();
    if (!done) {
        (void)exec(db, "ROLLBACK");
        return fail("the database could not be upgraded to version " + std::to_string(version.number) + ": " + done.error());
    }
    VT_TRY_VOID(exec(db, "COMMIT"));
    return {};
}

}  // namespace

Result<std::vector<SchemaVersion>> parse_versions(std::string_view text) {
    std::vector<SchemaVersion> versions;
    std::string body;
    // Turns the body gathered since the last version marker into that version's statements and
    // empties it; with no version yet it does nothing.
    auto finish = [&]() -> Result<void> {
        if (versions.empty()) return {};
        VT_TRY(auto statements, split_statements(versions.back().number, body));
        versions.back().statements = std::move(statements);
        body.clear();
        return {};
    };
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        auto trimmed = text::trim(line);
        if (starts_with(trimmed, "-- @version ")) {
            VT_TRY_VOID(finish());
            // Example: -- @version 12 gives 12; the number must fill the rest of the line and
            // exceed the previous version's, so 3 after 3 fails.
            auto digits = text::trim(trimmed.substr(11));
            int number = 0;
            auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
            if (ec != std::errc() || ptr != digits.data() + digits.size())
                return fail("a schema version without a number: " + std::string(line));
            if (!versions.empty() && number <= versions.back().number) {
                return fail("schema version " + std::to_string(number) + " comes after version " + std::to_string(versions.back().number));
            }
            versions.push_back({number, {}, std::nullopt});
            continue;
        }
        if (starts_with(trimmed, "-- @rename-if-present ")) {
            // Exactly two names, lower-cased and unquoted by leading_words; asking for three words
            // detects a third. It sets the version most recently opened.
            auto words = leading_words(trimmed.substr(22), 3);
            if (versions.empty() || words.size() != 2) return fail("a malformed line: " + std::string(line));
            versions.back().rename_if_present = std::pair{words[0], words[1]};
            continue;
        }
        if (starts_with(trimmed, "-- @")) return fail("an unknown line: " + std::string(line));
        if (versions.empty()) continue;
        body += line;
        body += '\n';
    }
    VT_TRY_VOID(finish());
    return versions;
}

const std::vector<SchemaVersion>& app_versions() {
    // Parsed once on first use, under C++'s thread-safe static initialization; the vector is never
    // freed, so the reference stays valid to the end of the process.
    static const auto* versions = [] {
        auto parsed = parse_versions(kVersionsSql);
        // Checked by the tests on every build; a file that does not read is a build fault.
        if (!parsed) std::abort();
        return new std::vector<SchemaVersion>(std::move(parsed).value());
    }();
    return *versions;
}

int latest_version() { return app_versions().empty() ? 0 : app_versions().back().number; }

Result<int> recorded_version(sqlite3* db) {
    VT_TRY(auto text, query_text(db, "SELECT COALESCE(MAX(version), 0) FROM _migrations"));
    // COALESCE makes an empty table answer 0; the query fails while _migrations does not exist,
    // which apply_versions creates first.
    return text ? std::atoi(text->c_str()) : 0;
}

Result<void> apply_versions(sqlite3* db, const std::vector<SchemaVersion>& versions, int up_to) {
    if (auto made = exec(db, kMigrationsTable); !made) return fail("the database could not be prepared: " + made.error());
    VT_TRY(int current, recorded_version(db));
    bool pending = false;
    for (const auto& version : versions) pending = pending || (version.number > current && version.number <= up_to);
    if (!pending) return {};
    // Foreign keys off, so that dropping a rebuilt table's old copy deletes no
    // rows of the tables that refer to it; a rename changes no other table's
    // references. Foreign keys cannot change inside a transaction.
    VT_TRY(auto keys_were, query_text(db, "PRAGMA foreign_keys"));
    VT_TRY(auto legacy_was, query_text(db, "PRAGMA legacy_alter_table"));
    VT_TRY_VOID(exec(db, "PRAGMA foreign_keys = OFF"));
    VT_TRY_VOID(exec(db, "PRAGMA legacy_alter_table = ON"));
    Result<void> result;
    for (const auto& version : versions) {
        // Example: recorded 3 and up_to 5 with versions 1 to 6 applies 4 then 5; a failure stops
        // the loop, and versions committed before it stay.
        if (version.number <= current || version.number > up_to) continue;
        result = apply_one(db, version);
        if (!result) break;
    }
    (void)exec(db, "PRAGMA legacy_alter_table = " + std::string(legacy_was && *legacy_was == "1" ? "ON" : "OFF"));
    (void)exec(db, "PRAGMA foreign_keys = " + std::string(keys_were && *keys_were == "1" ? "ON" : "OFF"));
    return result;
}

Result<void> apply_app_schema(sqlite3* db) { return apply_versions(db, app_versions()); }

}  // namespace vt::schema
