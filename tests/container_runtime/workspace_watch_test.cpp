// The watch of a bot's folders on a real folder tree: which changes it reports,
// the folders it comes to watch, and where it stops watching whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "container_runtime/workspace_watch.h"
#include "support/eventually.h"
#include "support/test_env.h"
#include "util/log.h"

namespace vt::container_runtime {
namespace {

namespace fs = std::filesystem;

// Each test gets a temporary home. `base` is its canonical path, so paths built here have no
// symlink or relative parts when compared as strings with the paths the watch reports. `root`
// ("ws", with a "sub" folder) is the one tree given to the watch.
class WorkspaceWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = fs::canonical(home.path());
        root = base / "ws";
        fs::create_directories(root / "sub");
    }

    // A name ending in ".env" is a place to cover here; the places reported are kept.
    std::shared_ptr<WorkspaceWatch> watch(std::size_t limit = kWatchLimit) {
        // The predicate records every ".env" path it is asked about under `mutex`, because the
        // test thread clears and reads `reported` while the watch is running.
        auto to_cover = [this](const std::string& path) {
            if (!path.ends_with(".env")) return false;
            std::lock_guard lock(mutex);
            reported.push_back(path);
            return true;
        };
        // The arguments are the bot id, the list of root folders, the cover predicate, a callback
        // counted in `said`, and the folder limit. On failure the result's error() text is
        // printed.
        auto started = WorkspaceWatch::start(
            "bot-1", {root.string()}, to_cover, [this] { ++said; }, limit);
        EXPECT_TRUE(started) << started.error();
        // A failed start yields nullptr, so the caller's ASSERT_TRUE(w) stops the test.
        return started ? *started : nullptr;
    }
    // The changes counted once every event so far is read.
    std::uint64_t settled(const WorkspaceWatch& w) {
        // Polls until unchanged_since accepts the change count just read, then reads the count
        // again. A failed wait is recorded as a test failure, but a count is still returned.
        EXPECT_TRUE(test::eventually([&] { return w.unchanged_since(w.changes()); })) << "the watch did not read its events";
        return w.changes();
    }
    // The comparison is on the string form, so the path must match exactly what the predicate was
    // handed.
    bool was_reported(const fs::path& path) {
        std::lock_guard lock(mutex);
        return std::find(reported.begin(), reported.end(), path.string()) != reported.end();
    }

    test::TempHome home;
    fs::path base, root;
    std::mutex mutex;
    std::vector<std::string> reported;
    // Counts calls of the fourth callback passed to start. It is atomic because the watch may bump
    // it while the test reads it.
    std::atomic<int> said{0};
};

TEST_F(WorkspaceWatchTest, ReportsPlacesToCoverMadeOrMovedIn) {
    std::ofstream(root / "sub" / "old.env") << "x";
    fs::create_directories(base / "outside" / "deep");
    std::ofstream(base / "outside" / "deep" / "k.env") << "x";
    auto w = watch();
    ASSERT_TRUE(w);
    // With the default kWatchLimit, root and "sub" are watched whole from the start.
    EXPECT_TRUE(w->whole());
    // Files that exist before the start, such as sub/old.env and outside/deep/k.env, count as no
    // change.
    EXPECT_EQ(settled(*w), 0u);

    // Each row acts on the tree and states whether the change count must rise and the callback
    // fire, and which path must be among those reported. The rows run in order and build on one
    // another: "plain/deeper" from the first row is used by the third, "moved" by the fifth and
    // sixth, and "again" by the seventh and eighth.
    struct Row {
        std::string name;
        std::function<void()> act;
        bool reported;
        fs::path place;  // the path the watch judged, when reported
    } rows[] = {
        {"ordinary files made, written, renamed and removed, and a folder made",
         [&] {
             std::ofstream(root / "notes.md") << "x";
             fs::rename(root / "notes.md", root / "sub" / "notes.txt");
             fs::remove(root / "sub" / "notes.txt");
             fs::create_directories(root / "plain" / "deeper");
         },
         false,
         {}},
        {"a blocked file saved as editors do: a temporary file renamed over it",
         [&] {
             // The temporary name does not end in ".env", so only the rename onto sub/old.env
             // makes this a place to cover.
             std::ofstream(root / ".tmp-save") << "SECRET";
             fs::rename(root / ".tmp-save", root / "sub" / "old.env");
         },
         true, root / "sub" / "old.env"},
        {"a blocked file made in a folder made after the start", [&] { std::ofstream(root / "plain" / "deeper" / "new.env") << "x"; }, true,
         root / "plain" / "deeper" / "new.env"},
        {"a folder holding a blocked file moved in", [&] { fs::rename(base / "outside", root / "moved"); }, true,
         root / "moved" / "deep" / "k.env"},
        {"a blocked file made below a folder moved in", [&] { std::ofstream(root / "moved" / "deep" / "l.env") << "x"; }, true,
         root / "moved" / "deep" / "l.env"},
        {"a blocked file made after its folder moved within the watched one",
         [&] {
             // The rename inside root must keep the moved tree watched under its new name,
             // "again".
             fs::rename(root / "moved", root / "again");
             std::ofstream(root / "again" / "deep" / "m.env") << "x";
         },
         true, root / "again" / "deep" / "m.env"},
        {"a blocked file written in place", [&] { std::ofstream(root / "again" / "deep" / "m.env") << "y"; }, true,
         root / "again" / "deep" / "m.env"},
        {"a folder moved out, then a blocked file made in it",
         [&] {
             // Once the folder is moved out of root it lies outside the watched tree, so the
             // ".env" file made in it afterwards must not be reported.
             fs::rename(root / "again", base / "gone");
             std::ofstream(base / "gone" / "deep" / "n.env") << "x";
         },
         false,
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Settling before the act keeps events from earlier rows out of this row's
        // before-and-after comparison.
        const std::uint64_t before = settled(*w);
        const int said_before = said;
        {
            std::lock_guard lock(mutex);
            // Cleared so that was_reported only sees paths reported during this row.
            reported.clear();
        }
        row.act();
        const std::uint64_t after = settled(*w);
        EXPECT_EQ(after > before, row.reported) << before << " -> " << after;
        EXPECT_EQ(said > said_before, row.reported);
        if (row.reported) {
            EXPECT_TRUE(was_reported(row.place)) << row.place;
        }
        // None of these acts takes the tree past the default limit, so the watch stays whole
        // throughout.
        EXPECT_TRUE(w->whole());
    }
}

// Past its limit of folders, and when it cannot start at all, the watch is not
// whole (each call then walks the folders itself), and the log says so once.
TEST_F(WorkspaceWatchTest, PastItsLimitItIsNotWholeAndSaysSo) {
    // The ring buffer keeps the last 10 lines. The "%l|%v" pattern gives "level|message", which
    // matches the "warning|" prefix of said_line.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10);
    sink->set_pattern("%l|%v");
    auto logger = log::get("vaxo_trel_lib::container_runtime");
    logger->sinks().push_back(sink);
    {
        // The root and "sub": two folders.
        auto w = watch(2);
        ASSERT_TRUE(w);
        EXPECT_TRUE(w->whole());
        // A third folder passes the limit of 2, so once the events are read the watch is no longer
        // whole.
        fs::create_directories(root / "sub" / "third");
        settled(*w);
        EXPECT_FALSE(w->whole());
        // A fourth folder past the limit must not log again, since the expected lines hold a
        // single warning for this watch.
        fs::create_directories(root / "fourth");
        settled(*w);
        // What is still watched is still reported.
        std::ofstream(root / "sub" / "a.env") << "x";
        // "sub" was watched before the limit was passed, so a ".env" file made in it still raises
        // the count.
        EXPECT_GT(settled(*w), 0u);
    }
    {
        // With a limit of 1, root and "sub" already pass it at the start, so this watch is not
        // whole from the beginning and logs the limit 1.
        auto w = watch(1);
        ASSERT_TRUE(w);
        EXPECT_FALSE(w->whole());
    }
    // The sink is taken off the shared logger before it is read, so the logger does not keep
    // writing to this test's sink.
    logger->sinks().pop_back();
    auto lines = sink->last_formatted();
    // Trailing CR and LF are stripped so each line compares equal to said_line.
    for (auto& line : lines) line.erase(line.find_last_not_of("\r\n") + 1);
    const std::string said_line =
        "warning|[container] the folders of bot bot-1 are no longer watched whole (more than {} folders); each call "
        "into its container checks them again";
    auto with = [&](int n) {
        std::string out = said_line;
        // Replaces the "{}" placeholder with the limit: with(2) gives "...(more than 2
        // folders)...".
        out.replace(out.find("{}"), 2, std::to_string(n));
        return out;
    };
    // Exactly one warning per watch, in the order the watches were made.
    EXPECT_EQ(lines, (std::vector<std::string>{with(2), with(1)}));
}

}  // namespace
}  // namespace vt::container_runtime
