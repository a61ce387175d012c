#include "util/sqlite_file.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/files.h"
#include "support/test_env.h"

namespace vt::util {
namespace {

namespace fs = std::filesystem;

// A database SQLite cannot open (its path is longer than SQLite takes) fails,
// and leaves no empty file behind; a file that was there stays as it was.
TEST(OwnerOnlySqliteTest, ADatabaseThatCannotBeOpenedLeavesNoEmptyFile) {
    test::TempHome temp;
    fs::path deep = temp.path();
    while (deep.native().size() < 600) deep /= std::string(100, 'p');
    fs::create_directories(deep);
    const fs::path fresh = deep / "vaxo-trel.db", earlier = deep / "earlier.db";
    std::ofstream(earlier) << "kept bytes";
    for (const fs::path& path : {fresh, earlier}) {
        SCOPED_TRACE(path.filename().string());
        auto opened = open_owner_only_sqlite(path);
        EXPECT_EQ(opened.db, nullptr);
        EXPECT_NE(opened.code, SQLITE_OK);
        EXPECT_FALSE(opened.error.empty());
    }
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(test::read_file(earlier), "kept bytes");

    // Where it can be opened, the file is made owner-only.
    auto usable = open_owner_only_sqlite(temp.path() / "vaxo-trel.db");
    ASSERT_NE(usable.db, nullptr) << usable.error;
    sqlite3_close(usable.db);
    struct stat st {};
    ASSERT_EQ(::stat((temp.path() / "vaxo-trel.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// For its scope, files refuse this thread by their mode alone, root too: root's
// capabilities that pass over modes leave the thread's effective set.
class ModesBindThisThreadHere {
public:
    ModesBindThisThreadHere() {
        if (::geteuid() != 0) return;
        if (::syscall(SYS_capget, &header_, saved_) != 0) ADD_FAILURE() << "capget failed";
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        dropped_ = ::syscall(SYS_capset, &header_, lowered) == 0;
        EXPECT_TRUE(dropped_) << "capset failed";
    }
    ~ModesBindThisThreadHere() {
        if (dropped_) ::syscall(SYS_capset, &header_, saved_);
    }
    ModesBindThisThreadHere(const ModesBindThisThreadHere&) = delete;
    ModesBindThisThreadHere& operator=(const ModesBindThisThreadHere&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

// In a folder that cannot be written, a write-ahead database whose log still holds
// changes (its index gone with a stop) is refused rather than read without them;
// with the log folded in, the file alone is read.
TEST(OwnerOnlySqliteTest, AFolderThatCannotBeWrittenIsReadOnlyWhereNothingIsLost) {
    test::TempHome temp;
    const fs::path folder = temp.path() / "profile", file = folder / "vaxo-trel.db", log = file.string() + "-wal";
    fs::create_directories(folder);
    std::string log_bytes;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        for (const char* sql :
             {"PRAGMA journal_mode=WAL", "PRAGMA wal_autocheckpoint=0", "CREATE TABLE t (x)", "INSERT INTO t VALUES ('kept')"})
            ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        log_bytes = test::read_file(log);
        sqlite3_close(db);
    }
    ASSERT_FALSE(log_bytes.empty());
    for (bool log_left : {true, false}) {
        SCOPED_TRACE(log_left ? "changes left in the log" : "the log folded in");
        fs::remove(file.string() + "-shm");
        if (log_left) std::ofstream(log, std::ios::binary) << log_bytes;
        else fs::remove(log);
        fs::permissions(folder, fs::perms(0500));
        {
            ModesBindThisThreadHere modes;
            auto opened = open_owner_only_sqlite(file, WhenUnwritable::OpenToRead);
            if (log_left) {
                EXPECT_EQ(opened.db, nullptr);
                EXPECT_EQ(opened.code, SQLITE_READONLY);
                EXPECT_NE(opened.error.find("cannot be written"), std::string::npos) << opened.error;
            } else {
                ASSERT_NE(opened.db, nullptr) << opened.error;
                EXPECT_TRUE(opened.read_only);
                sqlite3_stmt* stmt = nullptr;
                ASSERT_EQ(sqlite3_prepare_v2(opened.db, "SELECT x FROM t", -1, &stmt, nullptr), SQLITE_OK);
                ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
                EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "kept");
                sqlite3_finalize(stmt);
                EXPECT_EQ(sqlite3_exec(opened.db, "INSERT INTO t VALUES ('new')", nullptr, nullptr, nullptr), SQLITE_READONLY);
                sqlite3_close(opened.db);
            }
        }
        fs::permissions(folder, fs::perms(0700));
    }
}

}  // namespace
}  // namespace vt::util
