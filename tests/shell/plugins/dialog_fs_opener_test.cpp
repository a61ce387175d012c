/*
 * Tests the fs, dialog and opener plugins as the page calls them. The fs and dialog plugins share
 * one PickedPaths, so only paths the user gave in a dialog become reachable through fs. Without a
 * display, each dialog emits a `vaxotrel:dialog-prompt` event and waits. The fixture's show runs
 * the dialog call on another thread, waits for that prompt, and answers it through
 * `plugin:dialog|answer` with the prompt's id. It then returns the dialog's own result, the same
 * as when a page answers. The tests cover which paths can be read, made or written, how a failed
 * export leaves the folder, how typed answers are checked, and which links the opener hands on.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <condition_variable>
#include <fstream>
#include <map>
#include <future>
#include <sstream>
#include <thread>

#include "core/command_registry.h"
#include "shell/plugins/picked_paths.h"
#include "shell/plugins/plugins.h"
#include "support/test_env.h"
#include "support/files.h"

namespace vt {
namespace {

namespace fs = std::filesystem;

using test::read_file;

class PagePluginsTest : public ::testing::Test {
protected:
    void SetUp() override {
        app.start_runtime(2);
        // Shared by both plugins: the dialog adds the paths it hands out, and fs allows only
        // those.
        auto picked = std::make_shared<shell::PickedPaths>();
        shell::register_fs_plugin(registry, picked);
        shell::register_dialog_plugin(registry, picked);
        shell::register_opener_plugin(app, registry);
        app.add_event_sink([this](const std::string& event, const Json& payload) {
            // Only dialog prompts are kept; other events would wake show with the wrong payload.
            if (event != "vaxotrel:dialog-prompt") return;
            std::lock_guard lock(mutex);
            prompts.push_back(payload);
            cv.notify_all();
        });
    }
    test::Answer call(const std::string& name, Json args) { return test::call(app, registry, name, std::move(args)); }

    // Opens a dialog, answers its prompt as the page would, returns the dialog's answer.
    test::Answer pick(const std::string& op, Json args, Json typed) { return show(op, std::move(args), {{"paths", typed}}); }

    // The lambda captures by reference, which is sound because the future from std::async blocks
    // in its destructor. Even the early return waits for the dialog call to finish.
    test::Answer show(const std::string& op, Json args, Json reply) {
        auto pending = std::async(std::launch::async, [&] { return call("plugin:dialog|" + op, args); });
        Json prompt;
        {
            std::unique_lock lock(mutex);
            // Waits at most 30 s; an empty prompts list after that means the dialog never asked.
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return !prompts.empty(); });
            if (prompts.empty()) return {false, Json("no prompt")};
            // The list is cleared so the next show cannot pick up a stale prompt.
            prompt = prompts.back();
            prompts.clear();
        }
        last_prompt = prompt;
        // The prompt's id ties the reply to the dialog that is waiting for it.
        reply["id"] = prompt["id"];
        EXPECT_TRUE(call("plugin:dialog|answer", reply).ok);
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

    // Before any save dialog no path is writable, and the refusal names a forbidden path.
    auto refused = call("plugin:fs|write_text_file", {{"path", chosen}, {"contents", "early"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.value.get<std::string>().find("forbidden path"), std::string::npos);
    EXPECT_FALSE(fs::exists(chosen));

    auto saved = pick("save", {{"defaultPath", "chat.md"}, {"filters", Json::parse(R"([{"name":"Markdown","extensions":["md"]}])")}},
                      Json::array({chosen}));
    ASSERT_TRUE(saved.ok) << saved.value;
    // The dialog answers with the path as typed.
    EXPECT_EQ(saved.value, Json(chosen));
    EXPECT_EQ(last_prompt["kind"], "save");
    // A name alone is offered as a full path, in the home folder where there is no Downloads folder.
    EXPECT_EQ(last_prompt["defaultPath"], (home.path() / "home" / "chat.md").string());

    // The contents hold a non-ASCII character and are written back byte for byte.
    ASSERT_TRUE(call("plugin:fs|write_text_file", {{"path", chosen}, {"contents", "# Chat\nhéllo\n"}}).ok);
    EXPECT_EQ(read_file(chosen), "# Chat\nhéllo\n");
    // The same file written twice is replaced, not appended to.
    ASSERT_TRUE(call("plugin:fs|write_text_file", {{"path", chosen}, {"contents", "v2"}}).ok);
    EXPECT_EQ(read_file(chosen), "v2");

    // Refused: a sibling of the picked file, a spelling that resolves to that sibling, a bare
    // name, and a file in the home folder.
    for (const std::string& other : {(dir / "other.md").string(), (dir / ".." / "exports" / "x" / ".." / "other.md").string(),
                                     std::string("chat.md"), (home.path() / ".bashrc").string()}) {
        auto answer = call("plugin:fs|write_text_file", {{"path", other}, {"contents", "x"}});
        EXPECT_FALSE(answer.ok) << other;
    }
    EXPECT_FALSE(fs::exists(dir / "other.md"));
    // A different spelling of the picked file is the same file.
    EXPECT_TRUE(call("plugin:fs|write_text_file", {{"path", (dir / "." / "chat.md").string()}, {"contents", "v3"}}).ok);
}

// An export that cannot be written whole (the disk fills; here the process's
// file-size limit stands in for it) leaves the file that was there as it was,
// no file where there was none, and nothing of its own beside them.
TEST_F(PagePluginsTest, AnExportThatCannotBeWrittenWholeLeavesNoPartOfItself) {
    const fs::path dir = home.path() / "exports";
    fs::create_directories(dir);
    const std::string kept = (dir / "kept.md").string(), fresh = (dir / "fresh.md").string();
    // Both files are picked first so that only the write itself can fail.
    for (const auto& path : {kept, fresh}) ASSERT_EQ(pick("save", Json::object(), Json::array({path})).value, Json(path));
    ASSERT_TRUE(call("plugin:fs|write_text_file", {{"path", kept}, {"contents", "the earlier export"}}).ok);
    ::chmod(kept.c_str(), 0640);

    // 256 KiB, far past the 4096-byte limit set below.
    const std::string big(256 * 1024, 'x');
    {
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
        // test process.
        auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        small.rlim_cur = 4096;
        // Only the soft limit is lowered, so the saved value can be restored without privilege.
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        auto over_kept = call("plugin:fs|write_text_file", {{"path", kept}, {"contents", big}});
        auto over_fresh = call("plugin:fs|write_text_file", {{"path", fresh}, {"contents", big}});
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, old_handler);
        EXPECT_FALSE(over_kept.ok);
        EXPECT_FALSE(over_fresh.ok);
        // The error names the path that failed.
        EXPECT_NE(over_kept.value.dump().find("failed to write file at path: " + kept), std::string::npos) << over_kept.value;
    }
    EXPECT_EQ(read_file(kept), "the earlier export");
    EXPECT_FALSE(fs::exists(fresh));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // No temporary or partial file is left in the folder beside kept.md.
    EXPECT_EQ(names, std::vector<std::string>{"kept.md"});

    // Written whole, it keeps the file's permission bits.
    ASSERT_TRUE(call("plugin:fs|write_text_file", {{"path", kept}, {"contents", big}}).ok);
    EXPECT_EQ(read_file(kept), big);
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    // 07777 also takes the setuid, setgid and sticky bits, so exactly 0640 must survive the
    // replacement.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(PagePluginsTest, HeadlessDialogAnswers) {
    fs::path folder = home.path() / "project";
    fs::create_directories(folder);

    // The typed folder ends in a slash.
    auto opened = pick("open", {{"directory", true}, {"multiple", false}}, Json::array({folder.string() + "/"}));
    ASSERT_TRUE(opened.ok) << opened.value;
    // (folder / "") ends in a separator and lexically_normal keeps it, so the answer is the folder
    // with one trailing slash.
    EXPECT_EQ(opened.value, Json((folder / "").lexically_normal().string()));
    EXPECT_EQ(last_prompt["kind"], "open");
    EXPECT_EQ(last_prompt["directory"], true);

    // An empty list of paths means the user cancelled, and the dialog answers null.
    EXPECT_EQ(pick("open", {{"directory", true}}, Json::array()).value, Json(nullptr));  // cancelled

    // Refused answers: a relative path, a folder that does not exist, a save into a missing
    // folder, and a save onto an existing folder.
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
    // A save accepts the full path it offers, or a name alone, in the Downloads folder when there is one.
    const fs::path downloads = home.path() / "home" / "Downloads";
    fs::create_directories(downloads);
    // A cancelled save still records its prompt, so the offered path can be read from it.
    auto offered = show("save", {{"defaultPath", "Fake Title.md"}}, {{"paths", Json::array()}});
    EXPECT_EQ(offered.value, Json(nullptr));
    ASSERT_EQ(last_prompt["defaultPath"], (downloads / "Fake Title.md").string());
    // The offered full path and the bare name both resolve to the same file in Downloads.
    for (const std::string& typed : {last_prompt["defaultPath"].get<std::string>(), std::string("Fake Title.md")}) {
        auto saved = pick("save", {{"defaultPath", "Fake Title.md"}}, Json::array({typed}));
        ASSERT_TRUE(saved.ok) << typed << saved.value;
        EXPECT_EQ(saved.value, Json((downloads / "Fake Title.md").string()));
    }
    EXPECT_TRUE(call("plugin:fs|write_text_file", {{"path", (downloads / "Fake Title.md").string()}, {"contents", "# Chat"}}).ok);
    EXPECT_EQ(read_file(downloads / "Fake Title.md"), "# Chat");

    // A refused save answer grants no write.
    EXPECT_FALSE(call("plugin:fs|write_text_file", {{"path", folder.string()}, {"contents", "x"}}).ok);
    // An answer for no waiting dialog is refused.
    EXPECT_FALSE(call("plugin:dialog|answer", {{"id", 999}, {"paths", Json::array({"/tmp"})}}).ok);
}

// Without a display the page shows the message box and answers it.
TEST_F(PagePluginsTest, HeadlessMessageBoxes) {
    struct Case {
        const char* op;
        const char* kind;
        bool confirmed;
        Json expected;
    } cases[] = {
        {"message", "message", true, Json(nullptr)}, {"ask", "ask", true, Json(true)},           {"ask", "ask", false, Json(false)},
        {"confirm", "confirm", true, Json(true)},    {"confirm", "confirm", false, Json(false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + (c.confirmed ? " yes" : " no"));
        // The `kind` argument is the box's level; in the prompt, `kind` names the operation
        // instead.
        auto answer = show(c.op, {{"message", "Delete the bot?"}, {"title", "Bots"}, {"kind", "warning"}}, {{"confirmed", c.confirmed}});
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value, c.expected);
        EXPECT_EQ(last_prompt["kind"], c.kind);
        EXPECT_EQ(last_prompt["message"], "Delete the bot?");
        EXPECT_EQ(last_prompt["title"], "Bots");
        EXPECT_EQ(last_prompt["level"], "warning");
    }
    EXPECT_FALSE(call("plugin:dialog|ask", {{"title", "no message"}}).ok);
    // A level that is not recognised is refused.
    EXPECT_FALSE(call("plugin:dialog|message", {{"message", "m"}, {"kind", "fatal"}}).ok);
}

// Reading, listing and making folders reach only paths picked in a dialog; writing
// still takes a path picked in a save dialog.
TEST_F(PagePluginsTest, FileOperationsReachOnlyPickedPaths) {
    fs::path folder = home.path() / "project";
    fs::create_directories(folder / "sub");
    std::ofstream(folder / "notes.txt") << "line one\nline two\n";
    // Three bytes, one of them NUL, so the length is given explicitly.
    std::ofstream(folder / "bytes.bin", std::ios::binary) << std::string("\x00\x01\xff", 3);
    fs::path fresh = home.path() / "fresh";
    const std::string notes = (folder / "notes.txt").string();
    const std::string bytes = (folder / "bytes.bin").string();

    struct Case {
        const char* op;
        std::string path;
    } reads[] = {
        {"exists", notes}, {"read_text_file", notes}, {"read_file", bytes}, {"read_dir", folder.string()}, {"mkdir", fresh.string()}};
    for (const auto& c : reads) {
        auto refused = call(std::string("plugin:fs|") + c.op, {{"path", c.path}});
        EXPECT_FALSE(refused.ok) << c.op;
        EXPECT_NE(refused.value.get<std::string>().find("forbidden path"), std::string::npos) << c.op << refused.value;
    }
    EXPECT_FALSE(fs::exists(fresh));

    // Folders are picked with a directory open dialog, files with an open dialog, and the new
    // folder with a save dialog.
    ASSERT_TRUE(pick("open", {{"directory", true}}, Json::array({folder.string()})).ok);
    ASSERT_TRUE(pick("open", Json::object(), Json::array({notes})).ok);
    ASSERT_TRUE(pick("open", Json::object(), Json::array({bytes})).ok);
    ASSERT_TRUE(pick("save", Json::object(), Json::array({fresh.string()})).ok);

    EXPECT_EQ(call("plugin:fs|exists", {{"path", notes}}).value, Json(true));
    EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", notes}}).value, Json("line one\nline two\n"));
    // Binary contents come back as an array of byte values.
    EXPECT_EQ(call("plugin:fs|read_file", {{"path", bytes}}).value, Json::array({0, 1, 255}));
    auto listed = call("plugin:fs|read_dir", {{"path", folder.string()}});
    ASSERT_TRUE(listed.ok) << listed.value;
    std::map<std::string, bool> folders;
    // The map sorts by name, so the listing can be compared whatever order read_dir returns.
    for (const auto& entry : listed.value) folders[entry["name"].get<std::string>()] = entry["isDirectory"].get<bool>();
    EXPECT_EQ(folders, (std::map<std::string, bool>{{"bytes.bin", false}, {"notes.txt", false}, {"sub", true}}));
    // A picked path that does not exist yet answers false, not forbidden.
    EXPECT_EQ(call("plugin:fs|exists", {{"path", fresh.string()}}).value, Json(false));
    // Allowed because the path was picked in a save dialog.
    ASSERT_TRUE(call("plugin:fs|mkdir", {{"path", fresh.string()}}).ok);
    EXPECT_TRUE(fs::is_directory(fresh));
    // A second make of the same folder fails, as the system's mkdir does.
    EXPECT_FALSE(call("plugin:fs|mkdir", {{"path", fresh.string()}}).ok);

    // Picked folders open nothing below them, and opening a file grants no write.
    EXPECT_FALSE(call("plugin:fs|read_dir", {{"path", (folder / "sub").string()}}).ok);
    EXPECT_FALSE(call("plugin:fs|exists", {{"path", (folder / "sub").string()}}).ok);
    EXPECT_FALSE(call("plugin:fs|write_text_file", {{"path", notes}, {"contents", "x"}}).ok);
    EXPECT_EQ(read_file(notes), "line one\nline two\n");
}

TEST_F(PagePluginsTest, OpenerLaunchesOnlyWebLinksWithoutAShell) {
    fs::path bin = home.path() / "bin";
    fs::create_directories(bin);
    fs::path log = home.path() / "opened.txt";
    {
        // The fake launcher writes each argument on its own line to a .part file and then renames
        // it. The log therefore appears whole, and the wait below never reads half of it.
        std::ofstream script(bin / "xdg-open");
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log.string() << ".part'; done\n"
               << "mv '" << log.string() << ".part' '" << log.string() << "'\n";
    }
    // owner_all includes the execute bit the script needs.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // Puts the fake launcher ahead of the system's on PATH.
    test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");

    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "mailto:a@b.c", "/relative", "ftp://host/x"}) {
        auto answer = call("plugin:opener|open_url", {{"url", url}});
        EXPECT_FALSE(answer.ok) << url;
    }
    // The link holds shell syntax; if it passed through a shell, `touch${IFS}pwned` would create a
    // file and `$(id)` would expand.
    std::string link = "https://example.com/a?b=1;touch${IFS}pwned&c=$(id)";
    ASSERT_TRUE(call("plugin:opener|open_url", {{"url", link}}).ok);
    // The launcher finishes on its own; wait for what it wrote.
    EXPECT_TRUE(test::eventually([&] { return read_file(log).find('\n') != std::string::npos; }));
    // One line equal to the link shows that it arrived as a single argument, unexpanded.
    EXPECT_EQ(read_file(log), link + "\n");
    // The relative path checks the test's working directory, which is where a shell would have run
    // touch.
    EXPECT_FALSE(fs::exists("pwned"));
}

}  // namespace
}  // namespace vt
