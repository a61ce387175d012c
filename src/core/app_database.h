#pragma once
// The app's database ("vaxo-trel.db") as the backend uses it: opened and its
// schema brought up to date at start, before any page or other door reaches it,
// and the backend's own writes, for a fact that a door other than the page
// changes (a bot stopped over the bot tool server, sender groups it set), saved
// where the page and the next start read it.

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/json.h"
#include "util/result.h"

namespace vt {

class App;

struct SqlStatement {
    std::string query;  // "$1", "$2"... bound in order from `values`
    Json values = Json::array();
};

// The app's database; the SQL plugin registers it on the app.
class AppDatabase {
public:
    virtual ~AppDatabase() = default;
    // Opens the database and applies the schema versions it lacks (src/core/app_schema.h);
    // a failure is answered again by the next use, which tries again.
    virtual boost::asio::awaitable<Result<void>> prepare(std::reference_wrapper<App> app) = 0;
    // Runs the statements in order, all or none, on the pages' connection and in turn with the pages' calls.
    virtual boost::asio::awaitable<Result<void>> write(std::reference_wrapper<App> app, std::vector<SqlStatement> statements) = 0;
};

// Opens and upgrades the app's registered database (at start). Fails when the app has no SQL plugin.
boost::asio::awaitable<Result<void>> prepare_app_database(std::reference_wrapper<App> app);

// Writes through the app's registered database, opening it first when nothing has. Fails when the
// app has no SQL plugin, or the database cannot be opened or written.
boost::asio::awaitable<Result<void>> write_app_database(std::reference_wrapper<App> app, std::vector<SqlStatement> statements);

}  // namespace vt
