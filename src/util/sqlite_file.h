#pragma once
// Opening the application's SQLite file, which holds secrets-adjacent data and
// is shared by more than one connection of the app.

#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace vt::util {

struct SqliteOpenResult {
    sqlite3* db = nullptr;  // null when opening failed
    int code = SQLITE_OK;
    std::string error;
};

// Creates the file owner-only (0600) before SQLite touches it, opens it
// read-write with a serialised connection, and waits up to 5 s on a lock
// held by another connection.
SqliteOpenResult open_owner_only_sqlite(const std::filesystem::path& path);

}  // namespace vt::util
