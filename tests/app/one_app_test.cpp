#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/app.h"
#include "support/files.h"
#include "support/run_awaitable.h"
#include "support/test_env.h"
#include "util/child_process.h"

namespace vt {
namespace {

namespace fs = std::filesystem;

// Starts another app on the profile the test's home names and runs it to its end (bounded).
Output second_start() {
    RunOptions options;
    options.executable = test::binary_path();
    options.arguments = {"--headless", "--port", "0"};
    options.environment = {{"VT_MCP_SERVER_PORT", "0"}};
    options.timeout = std::chrono::seconds(60);
    auto output = test::run_awaitable(vt::run(std::move(options)));
    if (!output) throw std::runtime_error(output.error());
    return std::move(*output);
}

TEST(OneAppPerProfile, ASecondAppSaysWhereTheFirstRunsAndLeavesItsBridgeFileAlone) {
    test::TempHome home;
    const fs::path bridge_file = *config_dir_from_env() / kDevBridgeFile;
    std::string first_bridge;
    {
        test::HeadlessProcess first;
        first_bridge = test::read_file(bridge_file);
        ASSERT_NE(first_bridge, "");

        auto second = second_start();
        EXPECT_FALSE(second.timed_out) << "the second app kept running";
        EXPECT_EQ(second.status.code, std::optional<int>(1));
        EXPECT_NE(second.stderr_data.find("VaxoTrel is already running"), std::string::npos) << second.stderr_data;
        // Where the first one is, without its token.
        EXPECT_NE(second.stderr_data.find("listening on http://127.0.0.1:" + std::to_string(first.port())), std::string::npos)
            << second.stderr_data;
        EXPECT_EQ(second.stderr_data.find(first.token()), std::string::npos);
        EXPECT_EQ(test::read_file(bridge_file), first_bridge);
    }
    // Once the first has ended, no file names its closed port, and the next start runs.
    EXPECT_FALSE(fs::exists(bridge_file));
    test::HeadlessProcess next;
    EXPECT_TRUE(fs::exists(bridge_file));
    EXPECT_NE(test::read_file(bridge_file), first_bridge);
}

}  // namespace
}  // namespace vt
