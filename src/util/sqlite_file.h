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
    // Opened to read only: its folder or the file cannot be written by this account.
    bool read_only = false;
};

// What opening does with a database its folder or file keeps from being written.
enum class WhenUnwritable {
    Fail,        // the open fails (or SQLite opens it read-only where it can)
    OpenToRead,  // opened to read: what is saved can be read, every write fails
};

// Creates the file owner-only (0600) before SQLite touches it, opens it
// read-write with a serialised connection, and waits up to 5 s on a lock
// held by another connection.
//
// With `OpenToRead`, a file that is there but cannot be written, or lies in a
// folder that cannot be written (so SQLite can make neither its log nor its
// shared-memory index), is opened read-only; a write-ahead log left with
// content that cannot be read without its index is an error, as is a missing
// file in a folder that cannot be written (code SQLITE_READONLY, naming the folder).
SqliteOpenResult open_owner_only_sqlite(const std::filesystem::path& path, WhenUnwritable when = WhenUnwritable::Fail);

// Whether this account may write `path` now (its mode and the file system, as
// the account's own rights see them).
bool can_be_written(const std::filesystem::path& path);

}  // namespace vt::util
