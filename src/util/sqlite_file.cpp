#include "util/sqlite_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vt::util {

SqliteOpenResult open_owner_only_sqlite(const std::filesystem::path& path) {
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
