/*
 * Checks CommandRegistry against a fixture that holds commands reading typed arguments, a plain
 * synchronous command and a timer-based sleep. The tests cover argument errors with their exact
 * texts, slow calls answering as they finish rather than in call order, and a plugin guard
 * refusing operations it does not grant.
 */
#include "lib/command_registry.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "support/test_env.h"

namespace vt {
namespace {

using test::call;

// A registry with a few commands that echo what they read.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        app.start_runtime(4);
        // Echoes its required text "path" and optional u64 "startLine", so each case's answer
        // shows what the argument readers accepted.
        registry.add_async("tool_read_file", [](CommandContext& ctx) -> boost::asio::awaitable<Result<Json>> {
            VT_CO_TRY(auto path, ctx.args.text("path"));
            VT_CO_TRY(auto start, ctx.args.optional_u64("startLine"));
            Json out;
            out["path"] = path;
            out["start"] = start ? Json(*start) : Json(nullptr);
            co_return out;
        });
        registry.add_async("tool_web_search", [](CommandContext& ctx) -> boost::asio::awaitable<Result<Json>> {
            VT_CO_TRY(auto n, ctx.args.optional_u32("numResults"));
            co_return n ? Json(*n) : Json(nullptr);
        });
        registry.add_sync("list_bots", [](CommandContext&) -> Result<Json> { return Json::array(); });
        // Waits on a timer on the coroutine's own executor instead of blocking a runtime thread,
        // so several calls can be in flight at once.
        registry.add_async("sleep", [](CommandContext& ctx) -> boost::asio::awaitable<Result<Json>> {
            VT_CO_TRY(auto ms, ctx.args.u64("ms"));
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            timer.expires_after(std::chrono::milliseconds(ms));
            co_await timer.async_wait(boost::asio::use_awaitable);
            co_return Json(ms);
        });
    }

    App app;
    CommandRegistry registry;
};

TEST_F(RegistryTest, ArgumentTable) {
    struct Case {
        const char* name;
        const char* cmd;
        const char* args;
        bool ok;
        const char* expected;  // the answer's JSON text
    };
    // Error answers are JSON strings naming the key, the command and the expected type. Keys match
    // only in camelCase, and 4294967295, the largest u32, passes where one more fails.
    const Case cases[] = {
        {"unknown name", "no_such", "{}", false, R"("Command no_such not found")"},
        {"wrong case", "tool_Read_file", "{}", false, R"("Command tool_Read_file not found")"},
        {"missing key", "tool_read_file", "{}", false,
         R"("invalid args `path` for command `tool_read_file`: command tool_read_file missing required key path")"},
        {"null for required text", "tool_read_file", R"({"path":null})", false,
         R"("invalid args `path` for command `tool_read_file`: invalid type: null, expected a string")"},
        {"negative number", "tool_read_file", R"({"path":"a","startLine":-1})", false,
         R"("invalid args `startLine` for command `tool_read_file`: invalid type: integer `-1`, expected u64")"},
        {"number as string", "tool_read_file", R"({"path":"a","startLine":"5"})", false,
         R"("invalid args `startLine` for command `tool_read_file`: invalid type: string \"5\", expected u64")"},
        {"null optional", "tool_read_file", R"({"path":"a","startLine":null})", true, R"({"path":"a","start":null})"},
        {"snake_case key ignored", "tool_read_file", R"({"path":"a","start_line":3})", true, R"({"path":"a","start":null})"},
        {"present optional", "tool_read_file", R"({"path":"a","startLine":3})", true, R"({"path":"a","start":3})"},
        {"u32 overflow", "tool_web_search", R"({"numResults":4294967296})", false,
         R"("invalid args `numResults` for command `tool_web_search`: invalid type: integer `4294967296`, expected u32")"},
        {"u32 fits", "tool_web_search", R"({"numResults":4294967295})", true, "4294967295"},
        {"extra keys ignored", "list_bots", R"({"unknown":1})", true, "[]"},
    };
    for (const auto& c : cases) {
        // Comparing dump() text checks the exact message and the null for an absent optional, not
        // just success.
        auto answer = call(app, registry, c.cmd, Json::parse(c.args));
        EXPECT_EQ(answer.ok, c.ok) << c.name;
        EXPECT_EQ(answer.value.dump(), c.expected) << c.name;
    }
}

TEST_F(RegistryTest, SlowCallsAnswerInCompletionOrder) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::uint64_t> order;
    // The callback can run on any runtime thread, so the shared list is guarded and the waiter is
    // woken on each answer.
    auto record = [&](bool, Json v) {
        std::lock_guard lock(m);
        order.push_back(v.get<std::uint64_t>());
        cv.notify_all();
    };
    // The 400 ms call goes first; answers arriving as 50 then 400 show that handle does not wait
    // for one call to end before starting the next.
    registry.handle(app, "sleep", Json{{"ms", 400}}, record);
    registry.handle(app, "sleep", Json{{"ms", 50}}, record);
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<std::uint64_t>{50, 400}));
}

TEST_F(RegistryTest, PluginOperationsOutsideTheGrantsAreRefused) {
    registry.add_sync("plugin:fs|remove", [](CommandContext&) -> Result<Json> { return Json("removed"); });
    registry.add_sync("plugin:app|version", [](CommandContext&) -> Result<Json> { return Json("0.1.8"); });
    // The guard returns nothing to allow a name and a message to refuse it; the refusal message
    // becomes the answer's value in place of the command's own result.
    registry.set_plugin_guard([](std::string_view name) -> std::optional<std::string> {
        if (name == "plugin:app|version") return std::nullopt;
        return std::string(name) + " not allowed";
    });
    auto refused = call(app, registry, "plugin:fs|remove");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, Json("plugin:fs|remove not allowed"));
    auto granted = call(app, registry, "plugin:app|version");
    EXPECT_TRUE(granted.ok);
    EXPECT_EQ(granted.value, Json("0.1.8"));
}

}  // namespace
}  // namespace vt
