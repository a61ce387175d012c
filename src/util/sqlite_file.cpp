#include "util/sqlite_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

namespace vt::util {

namespace {

namespace fs = std::filesystem;

// "file:" and the path with every byte a URI could read otherwise written as %XX.
std::string file_uri(const fs::path& path) {
    std::string uri = "file:";
    for (unsigned char c : path.native()) {
        bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '_' || c == '.';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            uri += escaped;
        }
    }
    return uri;
}

SqliteOpenResult failed(sqlite3* db, int code) {
    SqliteOpenResult out;
    out.code = code;
    out.error = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    sqlite3_close(db);
    return out;
}

// Reads the schema, which a write-ahead database reads through its log's index.
int probe(sqlite3* db) { return sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr); }

SqliteOpenResult open_to_read(const fs::path& path) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) return failed(db, rc);
    sqlite3_busy_timeout(db, 5000);
    if (rc = probe(db); rc != SQLITE_OK) {
        // A write-ahead database whose index cannot be made in the folder (SQLite says it
        // cannot open or cannot write it): with no log content to read, the file alone
        // is the database and is read as it is.
        std::error_code ec;
        auto log_size = fs::file_size(path.string() + "-wal", ec);
        bool log_empty = ec ? !fs::exists(path.string() + "-wal", ec) : log_size == 0;
        const bool no_index = (rc & 0xff) == SQLITE_CANTOPEN || (rc & 0xff) == SQLITE_READONLY;
        if (!no_index) return failed(db, sqlite3_extended_errcode(db));
        if (!log_empty) {
            // Read without its log, the file would show older rows as the newest.
            sqlite3_close(db);
            SqliteOpenResult out;
            out.code = SQLITE_READONLY;
            out.error = "the folder " + path.parent_path().string() +
                        " cannot be written, and the latest changes in the database's log there cannot be read without writing to it";
            return out;
        }
        sqlite3_close(db);
        db = nullptr;
        rc = sqlite3_open_v2((file_uri(path) + "?immutable=1").c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
        if (rc != SQLITE_OK) return failed(db, rc);
        if (rc = probe(db); rc != SQLITE_OK) return failed(db, sqlite3_extended_errcode(db));
    }
    SqliteOpenResult out;
    out.db = db;
    out.read_only = true;
    return out;
}

}  // namespace

bool can_be_written(const fs::path& path) { return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

SqliteOpenResult open_owner_only_sqlite(const fs::path& path, WhenUnwritable when) {
    if (when == WhenUnwritable::OpenToRead) {
        std::error_code ec;
        const bool there = fs::exists(path, ec);
        const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
        if (!can_be_written(folder) || (there && !can_be_written(path))) {
            if (there) return open_to_read(path);
            SqliteOpenResult out;
            out.code = SQLITE_READONLY;
            out.error = "the folder " + folder.string() + " cannot be written, so the database cannot be made there";
            return out;
        }
    }
    // Made here only when missing, so a file made for nothing can be taken away again.
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    const bool made = fd >= 0;
    if (fd >= 0) ::close(fd);
    ::chmod(path.c_str(), 0600);
    SqliteOpenResult out;
    sqlite3* db = nullptr;
    out.code = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (out.code != SQLITE_OK) {
        out.error = db ? sqlite3_errmsg(db) : sqlite3_errstr(out.code);
        sqlite3_close(db);
        // A database that could not be opened leaves no empty file behind.
        struct stat st {};
        if (made && ::stat(path.c_str(), &st) == 0 && st.st_size == 0) ::unlink(path.c_str());
        return out;
    }
    sqlite3_busy_timeout(db, 5000);
    out.db = db;
    return out;
}

}  // namespace vt::util
