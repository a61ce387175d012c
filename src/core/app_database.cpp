/*
 * Looks the registered AppDatabase up on the app and forwards to it, answering a failure rather
 * than the logic_error state() throws when no SQL plugin registered one.
 */
#include "core/app_database.h"

#include "core/app.h"

namespace vt {

boost::asio::awaitable<Result<void>> prepare_app_database(std::reference_wrapper<App> app) {
    if (!app.get().has_state<AppDatabase>()) co_return fail("the app has no database");
    co_return co_await app.get().state<AppDatabase>().prepare(app);
}

boost::asio::awaitable<Result<void>> write_app_database(std::reference_wrapper<App> app, std::vector<SqlStatement> statements) {
    if (!app.get().has_state<AppDatabase>()) co_return fail("the app has no database");
    co_return co_await app.get().state<AppDatabase>().write(app, std::move(statements));
}

}  // namespace vt
