// Credential operations of the page: get, set and delete a secret by key.

#include <mutex>

#include "lib/app.h"
#include "lib/command_registry.h"
#include "shell/credential_store.h"
#include "shell/plugins/plugins.h"

namespace vt::shell {
namespace {

using StorePtr = std::shared_ptr<CredentialStore>;

boost::asio::awaitable<Result<Json>> get(StorePtr store, CommandContext& ctx) {
    auto key = ctx.args.text("key");
    if (!key) co_return std::move(key).take_error();
    auto value = store->get(*key);
    if (!value) co_return std::move(value).take_error();
    co_return *value ? Json(**value) : Json(nullptr);
}

boost::asio::awaitable<Result<Json>> set(StorePtr store, CommandContext& ctx) {
    auto key = ctx.args.text("key");
    if (!key) co_return std::move(key).take_error();
    auto value = ctx.args.text("value");
    if (!value) co_return std::move(value).take_error();
    auto stored = store->set(*key, *value);
    if (!stored) co_return std::move(stored).take_error();
    co_return Json(nullptr);
}

boost::asio::awaitable<Result<Json>> remove(StorePtr store, CommandContext& ctx) {
    auto key = ctx.args.text("key");
    if (!key) co_return std::move(key).take_error();
    auto removed = store->remove(*key);
    if (!removed) co_return std::move(removed).take_error();
    co_return Json(nullptr);
}

}  // namespace

std::shared_ptr<CredentialStore> app_credential_store(App& app) {
    // Page and backend share one store, so one lock guards the fallback file.
    static std::mutex first_use;
    std::lock_guard lock(first_use);
    if (app.has_state<CredentialStore>()) return app.state_ptr<CredentialStore>();
    auto dir = app.app_config_dir();
    auto store = std::make_shared<CredentialStore>(dir ? dir.value() : std::filesystem::path("."));
    app.manage(store);
    return store;
}

void register_credentials_plugin(App& app, CommandRegistry& registry) {
    auto store = app_credential_store(app);
    registry.add_async("plugin:credentials|get", [store](CommandContext& ctx) { return get(store, ctx); });
    registry.add_async("plugin:credentials|set", [store](CommandContext& ctx) { return set(store, ctx); });
    registry.add_async("plugin:credentials|delete", [store](CommandContext& ctx) { return remove(store, ctx); });
}

}  // namespace vt::shell
