#include "util/sqlite_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace vt::util
