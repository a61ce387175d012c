// The page's SQL statements while name lookups hang: `SELECT 1` through the SQL
// plugin, timed one after another, while N lookups whose name server never
// answers are under way. The lookups go through the resolver the web tools use
// (`pooled_resolver`, the lookups' share of the blocking pool); for comparison
// the same lookups are also run as they ran before they had a share, each
// straight on a pool thread (a share as large as the pool).
//   bench_stalled_lookups [STATEMENTS]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/app.h"
#include "core/command_registry.h"
#include "shell/plugins/plugins.h"
#include "util/blocking.h"
#include "util/name_resolver.h"

namespace {

using Clock = std::chrono::steady_clock;
using Addresses = vt::Result<std::vector<boost::asio::ip::address>>;

// Lookups that wait until released, as on a name server that never answers.
struct Stall {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    Addresses wait() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return released; });
        return vt::fail("Temporary failure in name resolution");
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

struct WaitNow {
    std::shared_ptr<Stall> stall;
    Addresses operator()() const { return stall->wait(); }
};

boost::asio::awaitable<void> look_up(vt::NameResolver resolver) { (void)co_await resolver("stalled.example", 443); }

boost::asio::awaitable<void> look_up_unshared(std::shared_ptr<Stall> stall, std::shared_ptr<vt::BlockingShare> whole_pool) {
    (void)co_await vt::run_blocking(*whole_pool, WaitNow{std::move(stall)});
}

// One statement's time in ms, or a negative value when none came within 10 s.
double select_one(vt::App& app, const vt::CommandRegistry& registry) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    const auto start = Clock::now();
    registry.handle(app, "plugin:sql|select", {{"db", "sqlite:vaxo-trel.db"}, {"query", "SELECT 1 AS one"}, {"values", vt::Json::array()}},
                    [done](bool, vt::Json) { done->set_value(); });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* label, unsigned lookups, std::vector<double> times) {
    std::size_t answered = 0;
    std::vector<double> ok;
    for (double t : times) {
        if (t >= 0) ok.push_back(t);
    }
    answered = ok.size();
    std::sort(ok.begin(), ok.end());
    if (ok.empty()) {
        std::printf("| %s | %u | 0 of %zu answered within 10 s | – | – |\n", label, lookups, times.size());
        return;
    }
    std::printf("| %s | %u | %zu of %zu | %.2f ms | %.2f ms |\n", label, lookups, answered, times.size(), ok[ok.size() / 2], ok.back());
}

}  // namespace

int main(int argc, char** argv) {
    const int statements = argc > 1 ? std::atoi(argv[1]) : 50;
    vt::App app;
    app.start_runtime(4);
    vt::CommandRegistry registry;
    vt::shell::register_sql_plugin(app, registry);
    auto loaded = std::make_shared<std::promise<bool>>();
    registry.handle(app, "plugin:sql|load", {{"db", "sqlite:vaxo-trel.db"}}, [loaded](bool ok, vt::Json) { loaded->set_value(ok); });
    if (!loaded->get_future().get()) {
        std::fprintf(stderr, "the database did not load\n");
        return 1;
    }
    std::printf("blocking pool: %u threads, lookups' share: %u\n", vt::kBlockingThreads, vt::lookup_share().limit());
    std::printf("| lookups run | stalled lookups | statements answered | median | slowest |\n|---|---|---|---|---|\n");
    for (unsigned lookups : {0u, 8u, 32u}) {
        for (bool shared : {true, false}) {
            if (lookups == 0 && !shared) continue;
            auto stall = std::make_shared<Stall>();
            auto whole_pool = std::make_shared<vt::BlockingShare>(vt::kBlockingThreads);
            vt::NameResolver resolver = vt::pooled_resolver([stall](const std::string&, std::uint16_t) { return stall->wait(); });
            for (unsigned i = 0; i < lookups; ++i) {
                if (shared) boost::asio::co_spawn(app.executor(), look_up(resolver), boost::asio::detached);
                else boost::asio::co_spawn(app.executor(), look_up_unshared(stall, whole_pool), boost::asio::detached);
            }
            // Let the lookups take what threads they can.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::vector<double> times;
            for (int i = 0; i < statements; ++i) {
                times.push_back(select_one(app, registry));
                if (times.back() < 0) break;
            }
            report(shared ? "in their share" : "each on a pool thread (as before)", lookups, times);
            stall->release();
            // The statements left waiting finish once the lookups are let go.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    app.stop_runtime();
    return 0;
}
