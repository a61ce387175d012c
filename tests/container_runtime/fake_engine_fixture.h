/*
 * Sets up each container-runtime test with a temporary home containing a bin folder for the fake
 * engine, a tools folder of linked system utilities, a call log and a rules file, and points PATH,
 * FAKE_ENGINE_LOG and FAKE_ENGINE_RULES at them. It then builds a ContainerRuntime that knows
 * docker and podman, registers the commands and starts the app runtime. A test calls install to
 * put the fake engine under an engine name and rule or set_rules to script its replies. It drives
 * commands through call or start, then reads back the engine's argument vectors with calls and its
 * standard input with helper_input.
 */
#pragma once
// The fake-engine fixture shared by the container runtime's test files.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "container_runtime/container_runtime.h"
#include "fakes/event_log.h"
#include "core/command_registry.h"
#include "support/test_env.h"

namespace vt::container_runtime {

namespace fs = std::filesystem;
using policies::mount::MountPolicyState;

// A ContainerRuntime driven through the real command registry, with a fake
// engine executable first on PATH that records its argument vectors.
class FakeEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // canonical resolves links in the temporary path, so every path built from base matches
        // the form that resolving tools report.
        base = fs::canonical(home.path());
        bin = base / "bin";
        fs::create_directories(bin);
        workspace = base / "ws";
        fs::create_directories(workspace);
        log = base / "engine.log";
        rules = base / "rules";
        // Creates or empties the rules file, so each test starts with no rules.
        std::ofstream(rules) << "";
        // Only the fake engine and the tools its "exec" needs: no real engine is reachable.
        fs::path tools = base / "tools";
        fs::create_directories(tools);
        for (auto tool : {"sh", "cat", "sed", "tail", "tee", "mkdir", "sleep", "true", "touch", "id", "curl", "head", "tr", "setsid",
                          "readlink", "realpath", "rm", "ln"}) {
            // /usr/bin is tried before /bin and the first hit is linked; a tool found in neither
            // is simply absent.
            for (auto dir : {"/usr/bin", "/bin"}) {
                if (fs::exists(fs::path(dir) / tool)) {
                    fs::create_symlink(fs::path(dir) / tool, tools / tool);
                    break;
                }
            }
        }
        // PATH is replaced, not extended: only the fake engine in bin and the linked tools can be
        // found.
        path_env.emplace("PATH", bin.string() + ":" + tools.string());
        log_env.emplace("FAKE_ENGINE_LOG", log.string());
        rules_env.emplace("FAKE_ENGINE_RULES", rules.string());
        // The runtime gets its candidate engine names in this order.
        runtime = std::make_shared<ContainerRuntime>(&app, std::vector<std::string>{"docker", "podman"});
        app.manage(runtime);
        auto policy = std::make_shared<MountPolicyState>(base);
        app.manage(policy);
        register_commands(registry);
        app.start_runtime(2);
    }
    void TearDown() override { app.stop_runtime(); }

    void install(const std::string& name) {
        // create_symlink throws if the name already exists, so each engine name can be installed
        // only once per test.
        fs::create_symlink(fs::path(VT_TEST_SOURCE_DIR) / "fakes/container_engine/fake_engine.sh", bin / name);
    }
    void rule(const std::string& glob, int code, const std::string& out = "", const std::string& err = "") {
        // Fields are joined by '\x1f' and each rule ends at a newline, so no field may contain
        // either character.
        std::ofstream(rules, std::ios::app) << glob << '\x1f' << code << '\x1f' << out << '\x1f' << err << '\n';
    }
    void set_rules(const std::vector<std::array<std::string, 4>>& table) {
        // Truncating first makes the table replace earlier rules rather than add to them.
        std::ofstream(rules) << "";
        // The exit field is written as given, so "sleepN" rules pass too.
        for (const auto& r : table) {
            std::ofstream(rules, std::ios::app) << r[0] << '\x1f' << r[1] << '\x1f' << r[2] << '\x1f' << r[3] << '\n';
        }
    }
    std::vector<std::string> calls() {
        // With no log yet, or after clear_calls, the stream fails to open and the result is empty.
        std::ifstream in(log);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    void clear_calls() {
        // fs::remove returns false for a missing file instead of throwing, so clearing before any
        // engine call is harmless.
        fs::remove(log);
        fs::remove(log.string() + ".stdin");
    }
    // Everything the web helper runs read on standard input, in call order.
    std::string helper_input() {
        // Reads the whole file through its buffer; a missing file gives an empty string.
        std::ifstream in(log.string() + ".stdin");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    test::Answer call(const std::string& name, Json args = Json::object()) { return test::call(app, registry, name, std::move(args)); }
    std::vector<std::string> stages() {
        std::vector<std::string> out;
        // Keeps the "stage" field of each "trel:bot-startup" event in the order the log holds
        // them.
        for (const auto& e : events.of("trel:bot-startup")) out.push_back(e["stage"].get<std::string>());
        return out;
    }
    test::Answer start(const std::string& bot = "bot-1", Json extra = Json::object()) {
        // extra is merged with update, so its keys override botId or workspacePath.
        Json args = {{"botId", bot}, {"workspacePath", workspace.string()}};
        args.update(extra);
        return call("start_container", args);
    }

    test::TempHome home;
    fs::path base, bin, workspace, log, rules;
    // Optional, so each variable is set in SetUp once the paths it names exist.
    std::optional<test::ScopedEnv> path_env, log_env, rules_env;
    App app;
    test::EventLog events{app};
    CommandRegistry registry;
    std::shared_ptr<ContainerRuntime> runtime;
};

}  // namespace vt::container_runtime
