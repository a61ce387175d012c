#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "lib/command_registry.h"
#include "shell/plugins/picked_paths.h"
#include "shell/plugins/plugins.h"
#include "support/test_env.h"

namespace vt {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class PagePluginsTest : public ::testing::Test {
protected:
    void SetUp() override {
        app.start_runtime(2);
        auto picked = std::make_shared<shell::PickedPaths>();
        shell::register_fs_plugin(registry, picked);
        shell::register_dialog_plugin(registry, picked);
        shell::register_opener_plugin(registry);
        app.add_event_sink([this](const std::string& event, const Json& payload) {
            if (event != "vaxotrel:dialog-prompt") return;
            std::lock_guard lock(mutex);
            prompts.push_back(payload);
            cv.notify_all();
        });
    }
    test::Answer call(const std::string& name, Json args) { return test::call(app, registry, name, std::move(args)); }

    // Opens a dialog, answers its prompt as the page would, returns the dialog's answer.
    test::Answer pick(const std::string& op, Json args, Json typed) {
        auto pending = std::async(std::launch::async, [&] { return call("plugin:dialog|" + op, args); });
        Json prompt;
        {
            std::unique_lock lock(mutex);
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return !prompts.empty(); });
            if (prompts.empty()) return {false, Json("no prompt")};
            prompt = prompts.back();
            prompts.clear();
        }
        last_prompt = prompt;
        EXPECT_TRUE(call("plugin:dialog|answer", {{"id", prompt["id"]}, {"paths", typed}}).ok);
        return pending.get();
    }

    test::TempHome home;
    App app;
    CommandRegistry registry;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Json> prompts;
    Json last_prompt;
};

TEST_F(PagePluginsTest, WritesOnlyWhereTheUserPickedInASaveDialog) {
    fs::path dir = home.path() / "exports";
    fs::create_directories(dir);
    std::string chosen = (dir / "chat.md").string();

    auto refused = call("plugin:fs|write_text_file", {{"path", chosen}, {"contents", "early"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.value.get<std::string>().find("forbidden path"), std::string::npos);
    EXPECT_FALSE(fs::exists(chosen));

    auto saved = pick("save", {{"defaultPath", "chat.md"}, {"filters", Json::parse(R"([{"name":"Markdown","extensions":["md"]}])")}},
                      Json::array({chosen}));
    ASSERT_TRUE(saved.ok) << saved.value;
    EXPECT_EQ(saved.value, Json(chosen));
    EXPECT_EQ(last_prompt["kind"], "save");
    EXPECT_EQ(last_prompt["defaultPath"], "chat.md");

    ASSERT_TRUE(call("plugin:fs|write_text_file", {{"path", chosen}, {"contents", "# Chat\nhéllo\n"}}).ok);
    EXPECT_EQ(read_file(chosen), "# Chat\nhéllo\n");
    // The same file written twice is replaced, not appended to.
    ASSERT_TRUE(call("plugin:fs|write_text_file", {{"path", chosen}, {"contents", "v2"}}).ok);
    EXPECT_EQ(read_file(chosen), "v2");

    for (const std::string& other : {(dir / "other.md").string(), (dir / ".." / "exports" / "x" / ".." / "other.md").string(),
                                     std::string("chat.md"), (home.path() / ".bashrc").string()}) {
        auto answer = call("plugin:fs|write_text_file", {{"path", other}, {"contents", "x"}});
        EXPECT_FALSE(answer.ok) << other;
    }
    EXPECT_FALSE(fs::exists(dir / "other.md"));
    // A different spelling of the picked file is the same file.
    EXPECT_TRUE(call("plugin:fs|write_text_file", {{"path", (dir / "." / "chat.md").string()}, {"contents", "v3"}}).ok);
}

TEST_F(PagePluginsTest, HeadlessDialogAnswers) {
    fs::path folder = home.path() / "project";
    fs::create_directories(folder);

    auto opened = pick("open", {{"directory", true}, {"multiple", false}}, Json::array({folder.string() + "/"}));
    ASSERT_TRUE(opened.ok) << opened.value;
    EXPECT_EQ(opened.value, Json((folder / "").lexically_normal().string()));
    EXPECT_EQ(last_prompt["kind"], "open");
    EXPECT_EQ(last_prompt["directory"], true);

    EXPECT_EQ(pick("open", {{"directory", true}}, Json::array()).value, Json(nullptr));  // cancelled

    struct Case {
        const char* op;
        Json args;
        std::string typed;
    } bad[] = {
        {"open", {{"directory", true}}, "relative/path"},
        {"open", {{"directory", true}}, (home.path() / "missing").string()},
        {"save", Json::object(), (home.path() / "no-such-folder" / "x.md").string()},
        {"save", Json::object(), folder.string()},
    };
    for (const auto& c : bad) {
        auto answer = pick(c.op, c.args, Json::array({c.typed}));
        EXPECT_FALSE(answer.ok) << c.typed;
    }
    // A refused save answer grants no write.
    EXPECT_FALSE(call("plugin:fs|write_text_file", {{"path", folder.string()}, {"contents", "x"}}).ok);
    // An answer for no waiting dialog is refused.
    EXPECT_FALSE(call("plugin:dialog|answer", {{"id", 999}, {"paths", Json::array({"/tmp"})}}).ok);
}

TEST_F(PagePluginsTest, OpenerLaunchesOnlyWebLinksWithoutAShell) {
    fs::path bin = home.path() / "bin";
    fs::create_directories(bin);
    fs::path log = home.path() / "opened.txt";
    {
        std::ofstream script(bin / "xdg-open");
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log.string() << ".part'; done\n"
               << "mv '" << log.string() << ".part' '" << log.string() << "'\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");

    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "mailto:a@b.c", "/relative", "ftp://host/x"}) {
        auto answer = call("plugin:opener|open_url", {{"url", url}});
        EXPECT_FALSE(answer.ok) << url;
    }
    std::string link = "https://example.com/a?b=1;touch${IFS}pwned&c=$(id)";
    ASSERT_TRUE(call("plugin:opener|open_url", {{"url", link}}).ok);
    // The launcher finishes on its own; wait for what it wrote.
    test::eventually([&] { return read_file(log).find('\n') != std::string::npos; });
    EXPECT_EQ(read_file(log), link + "\n");
    EXPECT_FALSE(fs::exists("pwned"));
}

}  // namespace
}  // namespace vt
