/*
 * Tests the command registry by running commands through the app's runtime and comparing each
 * answer's JSON. The fixture registers two commands that echo their arguments, a sync command that
 * returns an empty array, and a command that waits behind a one-slot channel. The argument table
 * checks which lookups and argument reads fail and the exact error text they return. The ordering
 * test checks that a waiting call does not hold back a later one. The plugin test checks that a
 * registry filled by shell::register_plugins and the grant list name the same operations, and that
 * ungranted names are refused.
 */
#include "core/command_registry.h"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/app_version.h"
#include "shell/app_config.h"
#include "shell/plugins/plugins.h"
#include "support/test_env.h"

namespace vt {
namespace {

using test::call;

// A registry with a few commands that echo what they read.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        app.start_runtime(4);
        registry.add_async("tool_read_file", [](CommandContext ctx) -> boost::asio::awaitable<Result<Json>> {
            VT_CO_TRY(auto path, ctx.args.text("path"));
            VT_CO_TRY(auto start, ctx.args.optional_u64("startLine"));
            Json out;
            out["path"] = path;
            // A missing startLine and a null startLine both come out as JSON null, so the "null
            // optional" and "snake_case key ignored" rows expect the same answer.
            out["start"] = start ? Json(*start) : Json(nullptr);
            co_return out;
        });
        registry.add_async("tool_web_search", [](CommandContext ctx) -> boost::asio::awaitable<Result<Json>> {
            VT_CO_TRY(auto n, ctx.args.optional_u32("numResults"));
            // Returns the bare number, so the "u32 fits" row expects the text 4294967295, which is
            // 2^32 - 1. One more than that is refused as not fitting a u32.
            co_return n ? Json(*n) : Json(nullptr);
        });
        registry.add_sync("list_bots", [](CommandContext&) -> Result<Json> { return Json::array(); });
        // A channel with one buffered slot lets the test's try_send succeed even if the held
        // command has not yet started to receive.
        gate = std::make_shared<Gate>(app.executor(), 1);
        // The lambda captures the shared_ptr by value, so each held coroutine keeps the channel
        // alive while it waits.
        registry.add_async("held", [shared = gate](CommandContext) { return wait_for(shared); });
    }

    // A command that answers only once the test opens the gate.
    using Gate = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    // Suspends until one error_code is received on the channel, then answers with the JSON string
    // "held".
    static boost::asio::awaitable<Result<Json>> wait_for(std::shared_ptr<Gate> gate) {
        co_await gate->async_receive(boost::asio::use_awaitable);
        co_return Json("held");
    }

    App app;
    CommandRegistry registry;
    std::shared_ptr<Gate> gate;
};

TEST_F(RegistryTest, ArgumentTable) {
    struct Case {
        const char* name;
        const char* cmd;
        const char* args;
        bool ok;
        const char* expected;  // the answer's JSON text
    };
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
        auto answer = call(app, registry, c.cmd, Json::parse(c.args));
        EXPECT_EQ(answer.ok, c.ok) << c.name;
        // Comparing dump() output checks the exact JSON text, including the escaped quotes in the
        // error strings.
        EXPECT_EQ(answer.value.dump(), c.expected) << c.name;
    }
}

TEST_F(RegistryTest, SlowCallsAnswerInCompletionOrder) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> order;
    // The order vector is shared with the test thread, so it changes only under m, and every
    // answer wakes the waiting assertions.
    auto record = [&](bool, Json v) {
        std::lock_guard lock(m);
        order.push_back(v.dump());
        cv.notify_all();
    };
    // held cannot answer until the try_send below fills the gate.
    registry.handle(app, "held", Json::object(), record);
    registry.handle(app, "tool_web_search", Json{{"numResults", 7}}, record);
    std::unique_lock lock(m);
    // The later call answers while the earlier one still waits.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !order.empty(); }));
    // Only the web search answer can be present here, because held is still parked on the empty
    // gate.
    EXPECT_EQ(order, (std::vector<std::string>{"7"}));
    // Sending one empty error_code into the free slot releases held, which then answers second.
    ASSERT_TRUE(gate->try_send(boost::system::error_code{}));
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<std::string>{"7", R"("held")"}));
}

// The guard as start-up installs it, with the shipped grant list.
TEST_F(RegistryTest, PluginOperationsOutsideTheGrantsAreRefused) {
    // A fresh registry that holds only what plugin start-up registers, apart from the fixture's
    // test commands.
    CommandRegistry real;
    shell::register_plugins(app, real);
    // Every plugin operation the page calls is registered and granted.
    const char* used_by_the_page[] = {
        "plugin:sql|load",
        "plugin:sql|execute",
        "plugin:sql|select",
        "plugin:sql|close",
        "plugin:http|fetch",
        "plugin:http|fetch_send",
        "plugin:http|fetch_read_body",
        "plugin:http|fetch_cancel",
        "plugin:dialog|open",
        "plugin:dialog|save",
        "plugin:dialog|answer",
        "plugin:fs|write_text_file",
        "plugin:opener|open_url",
        "plugin:app|version",
        "plugin:process|restart",
        "plugin:updater|check",
        "plugin:updater|download_and_install",
        "plugin:credentials|get",
        "plugin:credentials|set",
        "plugin:credentials|delete",
        "plugin:credentials|kept_in",
    };
    for (const char* name : used_by_the_page) {
        EXPECT_TRUE(real.contains(name)) << name;
        // The loop treats nullopt from check_plugin_grant as granted.
        EXPECT_EQ(shell::check_plugin_grant(name), std::nullopt) << name;
    }
    // The grants and the registry name the same page operations, both ways.
    for (const auto& name : shell::granted_plugin_operations()) EXPECT_TRUE(real.contains(name)) << name << " is granted";
    for (const auto& name : real.names()) {
        // rfind at position 0 checks only the prefix, so names that do not start with plugin: are
        // skipped.
        if (name.rfind("plugin:", 0) == 0) {
            EXPECT_EQ(shell::check_plugin_grant(name), std::nullopt) << name << " is registered";
        }
    }
    auto version = call(app, real, "plugin:app|version");
    EXPECT_TRUE(version.ok);
    // The version command answers with the build's VT_APP_VERSION as a JSON value.
    EXPECT_EQ(version.value, Json(VT_APP_VERSION));

    // Operations outside the grants never run, however they are registered.
    std::atomic<int> ran{0};
    // Each name is a near miss of a granted one: another operation, a different case, a trailing
    // space, or an extra segment. So grants must match names exactly.
    for (const char* name : {"plugin:fs|remove", "plugin:fs|write_file", "plugin:shell|execute", "plugin:sql|vacuum", "plugin:SQL|load",
                             "plugin:sql|load ", "plugin:http|fetch_send|x"}) {
        // A handler is registered for each name, so a refusal comes from the grant check and not
        // from an unknown name.
        real.add_sync(name, [&ran](CommandContext&) -> Result<Json> {
            ++ran;
            return Json("ran");
        });
        auto refused = call(app, real, name);
        EXPECT_FALSE(refused.ok) << name;
        EXPECT_EQ(refused.value, Json(std::string(name) + " not allowed. Permissions associated with this command: none granted"));
    }
    // The counter is atomic because a handler could run off the test thread. It stays zero because
    // no refused handler body ever ran.
    EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace vt
