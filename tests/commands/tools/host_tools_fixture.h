#pragma once
// A registry with the host tools and a mount policy, on a started runtime.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "commands/tools/host_tools.h"
#include "core/command_registry.h"
#include "support/test_env.h"

namespace vt::commands::tools {

// Every entry under `top`, with what it is: a link's target, a file's bytes, or a folder.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& top) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        const auto& p = it->path();
        std::string& e = entries[p.lexically_relative(top).string()];
        if (it->is_symlink()) e = "link " + fs::read_symlink(p).string();
        else if (it->is_directory()) e = "folder";
        else {
            std::ifstream in(p, std::ios::binary);
            e = "file " + std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return entries;
}

class HostToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = home.path() / "w";
        std::filesystem::create_directories(root);
        app.manage(std::make_shared<policies::mount::MountPolicyState>(home.path() / "managed"));
        register_host_tools(registry);
        policies::mount::register_commands(registry);
        app.start_runtime(2);
    }

    // Calls a tool and checks that it answered a ToolResult with its keys in order.
    ToolResult tool(const std::string& name, Json args) {
        auto answer = test::call(app, registry, name, std::move(args));
        EXPECT_TRUE(answer.ok) << answer.value;
        const auto& v = answer.value;
        EXPECT_TRUE(v.is_object() && v.size() == 2 && v.begin().key() == "success" && std::next(v.begin()).key() == "output") << v;
        if (!v.is_object() || !v.contains("success") || !v.contains("output")) return ToolResult::failure("<bad answer>");
        return ToolResult{v["success"].get<bool>(), v["output"].get<std::string>()};
    }

    std::string path(const std::string& relative) const { return (root / relative).string(); }

    void write(const std::string& relative, const std::string& bytes) const {
        auto p = root / relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }

    std::string read(const std::string& relative) const {
        std::ifstream in(root / relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    test::TempHome home;
    std::filesystem::path root;
    App app;
    CommandRegistry registry;
};

inline void expect_result(const ToolResult& got, bool success, const std::string& output, const std::string& what = "") {
    EXPECT_EQ(got.success, success) << what << ": " << got.output;
    EXPECT_EQ(got.output, output) << what;
}

}  // namespace vt::commands::tools
