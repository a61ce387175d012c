/*
 * Reads the colour mode the user stored in the page's SQLite database and writes it onto the start
 * page's root element. The path overload looks for the settings row keyed 'theme' and reports dark
 * only when its JSON text is exactly "dark"; the App overload finds the database in the app's
 * configuration folder, and page_in_mode swaps the light root tag for the dark one.
 */
#include "shell/start_mode.h"

#include <sqlite3.h>

#include "core/app.h"

namespace vt::shell {
namespace {

constexpr std::string_view kLightRoot = "<html lang=\"en\" data-theme=\"light\">";
constexpr std::string_view kDarkRoot = "<html lang=\"en\" data-theme=\"\">";

}  // namespace

bool stored_dark_mode(const std::filesystem::path& database) {
    sqlite3* db = nullptr;
    // Read-only and without waiting: a database busy with the page's own write counts as light.
    int rc = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    bool dark = false;
    if (rc == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT value FROM settings WHERE key = 'theme'", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(statement, 0);
            // The page stores each setting as JSON text.
            dark = text != nullptr && std::string_view(reinterpret_cast<const char*>(text)) == "\"dark\"";
        }
        sqlite3_finalize(statement);
    }
    // Called even when opening failed, since SQLite may still hand back a handle that needs
    // closing; closing a null handle does nothing.
    sqlite3_close(db);
    return dark;
}

bool stored_dark_mode(const App& app) {
    auto dir = app.app_config_dir();
    // No configuration folder means light.
    return dir && stored_dark_mode(*dir / "vaxo-trel.db");
}

std::string page_in_mode(std::string html, bool dark) {
    if (!dark) return html;
    // Only the first exact match of the light tag is replaced, so a root element differing by any
    // character leaves the page as it is.
    if (auto at = html.find(kLightRoot); at != std::string::npos) html.replace(at, kLightRoot.size(), kDarkRoot);
    return html;
}

}  // namespace vt::shell
