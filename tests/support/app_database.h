#pragma once
// The app database in tests, made through the app's own schema code
// (src/core/app_schema.h, from src/core/schema/versions.sql) rather than tables
// copied by hand, and a connection of the test's own to read and change it.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <climits>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/app.h"
#include "core/app_schema.h"
#include "util/json.h"

namespace vt::test {

// A connection to a database file; every failure is a test failure (thrown).
class SqliteFile {
public:
    explicit SqliteFile(const std::filesystem::path& file) {
        std::filesystem::create_directories(file.parent_path());
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot open " + file.string());
        sqlite3_busy_timeout(db_, 5000);
        // What a test writes need not reach the disk before it goes on (a killed
        // process loses nothing the system already has).
        exec("PRAGMA synchronous = OFF");
    }
    ~SqliteFile() { sqlite3_close_v2(db_); }
    SqliteFile(const SqliteFile&) = delete;
    SqliteFile& operator=(const SqliteFile&) = delete;

    sqlite3* get() const { return db_; }

    void exec(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message ? message : sqlite3_errmsg(db_);
            sqlite3_free(message);
            throw std::runtime_error(text + " in: " + sql);
        }
    }

    // The rows of a query, as the SQL plugin answers them (objects by column name).
    Json rows(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
        }
        Json out = Json::array();
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            Json row = Json::object();
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                switch (sqlite3_column_type(stmt, c)) {
                    case SQLITE_INTEGER:
                        row[sqlite3_column_name(stmt, c)] = sqlite3_column_int64(stmt, c);
                        break;
                    case SQLITE_FLOAT:
                        row[sqlite3_column_name(stmt, c)] = sqlite3_column_double(stmt, c);
                        break;
                    case SQLITE_NULL:
                        row[sqlite3_column_name(stmt, c)] = nullptr;
                        break;
                    default:
                        row[sqlite3_column_name(stmt, c)] = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
                }
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
        return out;
    }

    // Brings the database to `version` (all versions by default) with the app's schema runner.
    void build(int version = INT_MAX) {
        auto applied = schema::apply_versions(db_, schema::app_versions(), version);
        if (!applied) throw std::runtime_error(applied.error());
    }

private:
    sqlite3* db_ = nullptr;
};

// The app's database file ("vaxo-trel.db" in its configuration folder).
inline std::filesystem::path app_database_file(const App& app) { return app.app_config_dir().value() / "vaxo-trel.db"; }

}  // namespace vt::test
