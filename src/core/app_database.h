#pragma once
// The backend's own writes to the page's database ("vaxo-trel.db"): a fact that
// a door other than the page changes (a bot stopped over the bot tool server,
// sender groups it set) is saved where the page and the next start read it.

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

// The page's database as the backend writes it; the SQL plugin registers it on the app.
class AppDatabase {
public:
    virtual ~AppDatabase() = default;
    // Runs the statements in order, all or none, on the page's own connection and in turn with the page's calls.
    virtual boost::asio::awaitable<Result<void>> write(std::reference_wrapper<App> app, std::vector<SqlStatement> statements) = 0;
};

// Writes through the app's registered database. Fails when the app has no SQL plugin or
// the page has not made its tables yet.
boost::asio::awaitable<Result<void>> write_app_database(std::reference_wrapper<App> app, std::vector<SqlStatement> statements);

}  // namespace vt
