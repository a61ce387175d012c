// Credential operations of the page: get, set and delete a secret by key, and
// tell where a key was kept (so a key that cannot be read now can say why).

#include <mutex>

#include "core/app.h"
#include "core/command_registry.h"
#include "shell/credential_store.h"
#include "shell/plugins/plugins.h"
#include "util/blocking.h"

namespace vt::shell {
namespace {

using StorePtr = std::shared_ptr<CredentialStore>;

enum class Op { Get, Set, Remove, KeptIn };

Json place_json(CredentialStore::Backend place) {
    if (place == CredentialStore::Backend::SecretService) return "keyring";
    if (place == CredentialStore::Backend::File) return "file";
    return nullptr;
}

struct StoreCall {
    StorePtr store;
    Op op;
    std::string key;
    std::string value;

    Result<Json> operator()() const {
        try {
            if (op == Op::Get) {
                auto found = store->get(key);
                if (!found) return std::move(found).take_error();
                return *found ? Json(**found) : Json(nullptr);
            }
            if (op == Op::KeptIn) {
                auto kept = store->kept_in(key);
                return Json{{"keptIn", place_json(kept)}, {"serving", place_json(store->backend())}};
            }
            auto done = op == Op::Set ? store->set(key, value) : store->remove(key);
            if (!done) return std::move(done).take_error();
            return Json(nullptr);
        } catch (const std::exception& e) {
            return fail(std::string("Failed to use the credential store: ") + e.what());
        }
    }
};

// A Secret Service call may wait minutes for its prompt, so it runs on the
// blocking pool rather than hold a runtime thread, within a share of its own.
// A plain function, not a coroutine: GCC 12 (docs/ARCHITECTURE.md).
boost::asio::awaitable<Result<Json>> on_pool(StorePtr store, Op op, std::string key, std::string value) {
    // Never destroyed, as the pool.
    static auto* share = new BlockingShare(kCredentialThreads);
    return run_blocking(*share, StoreCall{std::move(store), op, std::move(key), std::move(value)});
}

boost::asio::awaitable<Result<Json>> get(StorePtr store, CommandContext ctx) {
    auto key = ctx.args.text("key");
    if (!key) co_return std::move(key).take_error();
    auto call = on_pool(store, Op::Get, *key, {});
    co_return co_await std::move(call);
}

boost::asio::awaitable<Result<Json>> set(StorePtr store, CommandContext ctx) {
    auto key = ctx.args.text("key");
    if (!key) co_return std::move(key).take_error();
    auto value = ctx.args.text("value");
    if (!value) co_return std::move(value).take_error();
    auto call = on_pool(store, Op::Set, *key, *value);
    co_return co_await std::move(call);
}

boost::asio::awaitable<Result<Json>> remove(StorePtr store, CommandContext ctx) {
    auto key = ctx.args.text("key");
    if (!key) co_return std::move(key).take_error();
    auto call = on_pool(store, Op::Remove, *key, {});
    co_return co_await std::move(call);
}

// {keptIn, serving}: where the key was kept when stored and which store serves
// now, each "keyring", "file" or null (no record; no store answered).
boost::asio::awaitable<Result<Json>> kept_in(StorePtr store, CommandContext ctx) {
    auto key = ctx.args.text("key");
    if (!key) co_return std::move(key).take_error();
    if (auto valid = check_credential_key(*key); !valid) co_return std::move(valid).take_error();
    auto call = on_pool(store, Op::KeptIn, *key, {});
    co_return co_await std::move(call);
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
    registry.add_async("plugin:credentials|get", [store](CommandContext ctx) { return get(store, std::move(ctx)); });
    registry.add_async("plugin:credentials|set", [store](CommandContext ctx) { return set(store, std::move(ctx)); });
    registry.add_async("plugin:credentials|delete", [store](CommandContext ctx) { return remove(store, std::move(ctx)); });
    registry.add_async("plugin:credentials|kept_in", [store](CommandContext ctx) { return kept_in(store, std::move(ctx)); });
}

}  // namespace vt::shell
