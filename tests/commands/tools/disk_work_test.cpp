// Where the host tools' disk work runs: on the blocking pool, within the host
// tools' share of it, glob and grep a slice of their walk at a time. A gate in
// the disk work holds it there while the test looks at what else still runs.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <vector>

#include "host_tools_fixture.h"
#include "commands/tools/search/search_tools.h"
#include "support/eventually.h"
#include "support/run_awaitable.h"
#include "support/test_env.h"
#include "util/blocking.h"

namespace vt::commands::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds the next few calls that reach it until released; the others pass.
class Gate {
public:
    void arm(unsigned calls) {
        std::lock_guard lock(mutex_);
        to_hold_ = calls;
        held_ = 0;
        released_ = false;
    }

    // The hook inside the disk work.
    void pass() {
        std::unique_lock lock(mutex_);
        if (to_hold_ == 0) return;
        --to_hold_;
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
    }

    // Waits until `calls` calls are held; false past a generous bound.
    bool wait_held(unsigned calls) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return held_ >= calls; });
    }

    unsigned held() {
        std::lock_guard lock(mutex_);
        return held_;
    }

    void release() {
        std::lock_guard lock(mutex_);
        to_hold_ = 0;
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned to_hold_ = 0;
    unsigned held_ = 0;
    bool released_ = false;
};

// The host tools with the gate in their disk work, on a runtime of one thread.
class HostToolsDiskWork : public ::testing::Test {
protected:
    void SetUp() override {
        root = home.path() / "w";
        fs::create_directories(root / "sub");
        std::ofstream(root / "a.txt") << "a line\n";
        std::ofstream(root / "sub/b.txt") << "b line\n";
        app.manage(std::make_shared<policies::mount::MountPolicyState>(home.path() / "managed"));
        register_host_tools(registry, [this] { gate.pass(); });
        app.start_runtime(1);
    }

    void TearDown() override {
        // Nothing held may outlive the runtime it answers on.
        gate.release();
        for (auto& call : pending) EXPECT_EQ(call.wait_for(60s), std::future_status::ready) << "a held call never answered";
    }

    std::future<test::Answer> start(const std::string& name, Json args) {
        return test::call_from_page(app, registry, 0, name, std::move(args));
    }

    // The answer of a call made while others are held, or a failure noted when none comes.
    ToolResult answer_now(const std::string& name, Json args) {
        try {
            auto answer = test::call(app, registry, name, std::move(args), 60s);
            return ToolResult{answer.value.value("success", false), answer.value.value("output", std::string())};
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what() << " while another call was held";
            return ToolResult::failure("no answer");
        }
    }

    test::TempHome home;
    fs::path root;
    Gate gate;
    App app;
    CommandRegistry registry;
    std::vector<std::future<test::Answer>> pending;
};

// A file tool's, glob's or grep's disk work held on its way leaves the
// runtime's one thread free: another call is answered meanwhile.
TEST_F(HostToolsDiskWork, RuntimeAnswersWhileAToolsDiskWorkIsHeld) {
    const std::string a = (root / "a.txt").string();
    struct Case {
        std::string tool;
        Json args;
        std::string output;  // of the held call, once released
    };
    const std::vector<Case> cases{
        {"tool_read_file", {{"path", a}}, "1\ta line"},
        {"tool_write_file",
         {{"path", (root / "new.txt").string()}, {"content", "new"}},
         "Successfully wrote 3 bytes to " + (root / "new.txt").string()},
        {"tool_edit_file",
         {{"path", (root / "sub/b.txt").string()}, {"oldText", "b"}, {"newText", "c"}},
         "Successfully edited " + (root / "sub/b.txt").string()},
        {"tool_glob", {{"pattern", "**/*.txt"}, {"cwd", root.string()}}, "a.txt\nnew.txt\nsub/b.txt"},
        {"tool_grep", {{"pattern", "^a"}, {"path", root.string()}}, "a.txt:1:a line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        gate.arm(1);
        pending.push_back(start(c.tool, c.args));
        ASSERT_TRUE(gate.wait_held(1)) << "the call never reached its disk work";
        expect_result(answer_now("tool_read_file", {{"path", a}}), true, "1\ta line");
        gate.release();
        ASSERT_EQ(pending.back().wait_for(60s), std::future_status::ready);
        const auto held = pending.back().get();
        pending.pop_back();
        ASSERT_TRUE(held.ok) << held.value;
        expect_result(ToolResult{held.value.value("success", false), held.value.value("output", std::string())}, true, c.output);
    }
}

// As many tool calls as the pool has threads, all held in their disk work,
// take only the host tools' share of the pool: other work finds a thread.
TEST_F(HostToolsDiskWork, PoolKeepsThreadsForItsOtherUsers) {
    const unsigned share = host_tool_share().limit();
    ASSERT_LT(share, kBlockingThreads);
    gate.arm(kBlockingThreads);
    for (unsigned i = 0; i < kBlockingThreads; ++i) pending.push_back(start("tool_read_file", {{"path", (root / "a.txt").string()}}));
    ASSERT_TRUE(gate.wait_held(share));
    std::promise<void> ran;
    boost::asio::post(blocking_pool(), [&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(60s), std::future_status::ready) << "the host tools took every thread of the pool";
    EXPECT_EQ(gate.held(), share);
    gate.release();
    for (auto& call : pending) {
        ASSERT_EQ(call.wait_for(60s), std::future_status::ready);
        auto answer = call.get();
        EXPECT_TRUE(answer.ok && answer.value.value("success", false)) << answer.value;
    }
    pending.clear();
}

// Whether process `pid` still runs (a zombie waiting for its reaper does not).
bool running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A page going away stops the calls it left running: a search before its next
// slice, a shell command with everything it started, as on a time-out. Another
// page's calls go on to their answers.
TEST_F(HostToolsDiskWork, APagesCallsStopWhenItGoes) {
    const std::uint64_t page = 7, other_page = 8;
    // More entries than one slice of the walk takes.
    fs::create_directories(root / "many");
    for (std::size_t i = 0; i < 2 * kSearchSlice; ++i) std::ofstream(root / "many" / ("f" + std::to_string(i) + ".txt")) << "x\n";
    std::ofstream(root / "many" / "zz.txt") << "a line\n";
    const Json grep_args{{"pattern", "^a"}, {"path", (root / "many").string()}};
    const Json glob_args{{"pattern", "**/zz.txt"}, {"cwd", (root / "many").string()}};
    // Both searches of each page are held in their first slice.
    gate.arm(4);
    auto grep = test::call_from_page(app, registry, page, "tool_grep", grep_args);
    auto glob = test::call_from_page(app, registry, page, "tool_glob", glob_args);
    auto other_grep = test::call_from_page(app, registry, other_page, "tool_grep", grep_args);
    auto other_glob = test::call_from_page(app, registry, other_page, "tool_glob", glob_args);
    ASSERT_TRUE(gate.wait_held(4));
    const fs::path pid_file = root / "sleep.pid";
    auto shell = test::call_from_page(app, registry, page, "tool_bash",
                                      {{"command", "sleep 600 & echo $! > sleep.pid.part && mv sleep.pid.part sleep.pid; wait"},
                                       {"cwd", root.string()},
                                       {"timeoutMs", 3600000}});
    int sleeper = 0;
    ASSERT_TRUE(test::eventually([&] {
        std::ifstream in(pid_file);
        return static_cast<bool>(in >> sleeper);
    }));
    ASSERT_TRUE(running(sleeper));

    app.page_gone(page);
    gate.release();
    for (auto* call : {&grep, &glob, &shell}) {
        ASSERT_EQ(call->wait_for(60s), std::future_status::ready);
        const auto answer = call->get();
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_FALSE(answer.value.value("success", true)) << answer.value;
        // The command answers what it printed (nothing here), then that it was stopped.
        EXPECT_EQ(answer.value.value("output", std::string()),
                  call == &shell ? std::string("Command stopped before it finished") : std::string(kStoppedText));
    }
    // The shell command's whole group ended with it.
    EXPECT_TRUE(test::eventually([&] { return !running(sleeper); }));
    for (auto* call : {&other_grep, &other_glob}) {
        ASSERT_EQ(call->wait_for(60s), std::future_status::ready);
        const auto answer = call->get();
        EXPECT_TRUE(answer.ok && answer.value.value("success", false)) << answer.value;
        EXPECT_NE(answer.value.value("output", std::string()).find("zz.txt"), std::string::npos) << answer.value;
    }
}

// Runs a search to its answer a slice of `slice` steps at a time within `share`, on a thread of its own.
std::future<ToolResult> in_slices(BlockingShare& share, std::shared_ptr<SlicedSearch> search, std::size_t slice) {
    return std::async(std::launch::async, [&share, search = std::move(search), slice] {
        return test::run_awaitable(search_in_slices(std::ref(share), search, slice));
    });
}

class SlicedSearchTest : public HostToolsTest {
protected:
    void SetUp() override {
        HostToolsTest::SetUp();
        for (int d = 0; d < 6; ++d) {
            for (int f = 0; f < 30; ++f)
                write("t/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", "x " + std::to_string(f) + "\n");
        }
    }

    std::shared_ptr<SlicedSearch> make(const std::string& tool, std::function<void(const std::string&)> listed,
                                       GrepTuning grep_tuning = GrepTuning{}) const {
        if (tool == "glob") {
            GlobTuning tuning;
            tuning.listed = std::move(listed);
            return sliced_glob("**/f1*.txt", path("t"), allowlist, std::move(tuning));
        }
        grep_tuning.listed = std::move(listed);
        return sliced_grep("^x 1", path("t"), std::nullopt, false, allowlist, std::move(grep_tuning));
    }

    MountAllowlist allowlist;
};

// A walk cut into slices answers what the whole walk answers, with grep's
// read-ahead working across the slices.
TEST_F(SlicedSearchTest, SlicesAnswerAsTheWholeWalk) {
    BlockingShare share(2);
    GrepTuning read_ahead;
    read_ahead.workers = 2;
    read_ahead.inline_files = 3;
    read_ahead.batch = 2;
    read_ahead.read_ahead = 2;
    for (const std::string tool : {"glob", "grep"}) {
        for (const auto& tuning : {GrepTuning{}, read_ahead}) {
            auto whole = make(tool, {}, tuning);
            whole->advance(SIZE_MAX);
            const auto expected = whole->answer();
            ASSERT_TRUE(expected.success) << expected.output;
            ASSERT_NE(expected.output.find("f19.txt"), std::string::npos) << expected.output;
            for (std::size_t slice : std::vector<std::size_t>{1, 3, 40}) {
                auto got = in_slices(share, make(tool, {}, tuning), slice);
                ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
                EXPECT_EQ(got.get().output, expected.output) << tool << " in slices of " << slice;
            }
        }
    }
}

// Between two slices of a walk the share's other work takes its turn: a job
// that comes while the walk is under way runs before the walk's end.
TEST_F(SlicedSearchTest, OtherWorkOfTheShareRunsBetweenSlices) {
    for (const std::string tool : {"glob", "grep"}) {
        SCOPED_TRACE(tool);
        BlockingShare share(1);
        std::mutex mutex;
        std::vector<std::string> events;
        Gate gate;
        gate.arm(1);
        auto listed = [&](const std::string& folder) {
            {
                std::lock_guard lock(mutex);
                events.push_back("listed " + fs::path(folder).filename().string());
            }
            gate.pass();
        };
        auto search = in_slices(share, make(tool, listed), 1);
        // The walk's first slice has listed the searched folder and is held there.
        ASSERT_TRUE(gate.wait_held(1));
        share.submit([&] {
            std::lock_guard lock(mutex);
            events.push_back("other");
        });
        gate.release();
        ASSERT_EQ(search.wait_for(60s), std::future_status::ready);
        EXPECT_TRUE(search.get().success);
        std::lock_guard lock(mutex);
        const auto other = std::find(events.begin(), events.end(), "other");
        ASSERT_NE(other, events.end());
        EXPECT_TRUE(std::any_of(other, events.end(), [](const std::string& e) { return e.starts_with("listed d"); }))
            << "the other job waited for the walk's end";
    }
}

}  // namespace
}  // namespace vt::commands::tools
