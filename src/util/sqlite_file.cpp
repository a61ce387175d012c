#include "util/sqlite_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vt::util {

SqliteOpenResult open_owner_only_sqlite(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    ::chmod(path.c_str(), 0600);
    SqliteOpenResult out;
    sqlite3* db = nullptr;
    out.code = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (out.code != SQLITE_OK) {
        out.error = db ? sqlite3_errmsg(db) : sqlite3_errstr(out.code);
        sqlite3_close(db);
        return out;
    }
    sqlite3_busy_timeout(db, 5000);
    out.db = db;
    return out;
}

}  // namespace vt::util
