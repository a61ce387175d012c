/*
 * Checks how start-up reads the theme from the app database and applies it to the served start
 * page. The tests expect stored_dark_mode to answer true only for a "theme" row holding the JSON
 * string "dark", and false for every other case: a different value or key, no row, a foreign
 * schema, a missing file or a non-SQLite file. They also expect page_in_mode to leave the page
 * untouched in light mode and to empty its data-theme attribute in dark mode.
 */
#include "shell/start_mode.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "shell/assets.h"
#include "support/app_database.h"

namespace vt {
namespace {

class StartMode : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the folder name keeps parallel test processes from sharing one
        // database.
        dir_ = std::filesystem::temp_directory_path() / ("vt-start-mode-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // A database with the app's schema (or without, as a file of something else) and then `sql`.
    std::filesystem::path database(bool app_schema, const std::string& sql) {
        auto path = dir_ / "vaxo-trel.db";
        // Each case reuses one path, so the old file goes first and no earlier row survives.
        std::filesystem::remove(path);
        test::SqliteFile db(path);
        if (app_schema) db.build();
        // Runs after build because the inserts need the schema's settings table.
        if (!sql.empty()) db.exec(sql);
        return path;
    }

    std::filesystem::path dir_;
};

TEST_F(StartMode, ReadsTheStoredModeAndCountsAnythingElseAsLight) {
    struct Case {
        bool app_schema;
        std::string sql;
        bool dark;
    };
    for (const auto& c : std::initializer_list<Case>{
             {true, "INSERT INTO settings VALUES ('theme', '\"dark\"');", true},
             {true, "INSERT INTO settings VALUES ('theme', '\"light\"');", false},
             {true, "INSERT INTO settings VALUES ('theme_id', '\"dark\"');", false},
             {true, "", false},
             {false, "CREATE TABLE other (a);", false},
         }) {
        EXPECT_EQ(shell::stored_dark_mode(database(c.app_schema, c.sql)), c.dark) << c.sql;
    }
    // No database yet (the first run): light, and no file is made.
    auto missing = dir_ / "none" / "vaxo-trel.db";
    EXPECT_FALSE(shell::stored_dark_mode(missing));
    // A read must not create the database or its missing folder.
    EXPECT_FALSE(std::filesystem::exists(missing));
    // Not a database at all.
    std::ofstream(dir_ / "junk.db") << "not sqlite";
    EXPECT_FALSE(shell::stored_dark_mode(dir_ / "junk.db"));
}

TEST_F(StartMode, TheServedStartPageTakesTheMode) {
    auto index = assets::lookup("/index.html");
    ASSERT_TRUE(index);
    // Asserted first, so the dark check below shows a real rewrite and not a page that never had
    // the light marker.
    ASSERT_NE(index->body.find("data-theme=\"light\""), std::string::npos);
    EXPECT_EQ(shell::page_in_mode(index->body, false), index->body);
    auto dark = shell::page_in_mode(index->body, true);
    EXPECT_EQ(dark.find("data-theme=\"light\""), std::string::npos);
    EXPECT_NE(dark.find("<html lang=\"en\" data-theme=\"\">"), std::string::npos);
}

}  // namespace
}  // namespace vt
