/*
 * Runs the runtime's thread pool, fans events and page departures out to their sinks, and keeps
 * one cancel token per page for its calls. Sink lists are copied under sinks_mutex_ and called
 * after it is released, so a sink may call back into the App without deadlocking on that mutex.
 */
#include "core/app.h"

#include <string_view>

#include "core/call_token.h"
#include "util/app_folders.h"

namespace vt {

// The work guard keeps runtime_.run() from returning while the queue is empty, until stop_runtime
// resets it.
App::App() : work_(asio::make_work_guard(runtime_)) {}

App::~App() {
    stop_runtime();
    // Service objects own I/O objects of the runtime: they go while it still exists.
    decltype(states_) states;
    {
        // Swapped out under the lock and destroyed after it, so a service's destructor may still
        // call has_state or state_ptr.
        std::lock_guard lock(states_mutex_);
        states.swap(states_);
    }
    states.clear();
}

void App::start_runtime(unsigned threads) {
    if (!threads_.empty()) return;
    // Zero asks for one thread per hardware thread, at least four: 2 cores give 4 threads, 16 give
    // 16, and an unknown count (0) gives 4.
    if (threads == 0) threads = std::max(4u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { runtime_.run(); });
}

void App::stop_runtime() {
    work_.reset();
    runtime_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
}

void App::emit(const std::string& event, const Json& payload) const {
    std::vector<EventSink> sinks;
    {
        std::lock_guard lock(sinks_mutex_);
        sinks = sinks_;
    }
    for (auto& sink : sinks) sink(event, payload);
}

void App::add_event_sink(EventSink sink) {
    std::lock_guard lock(sinks_mutex_);
    sinks_.push_back(std::move(sink));
}

void App::page_gone(std::uint64_t page) const {
    std::vector<PageGoneSink> sinks;
    std::shared_ptr<CancelToken> calls;
    {
        std::lock_guard lock(sinks_mutex_);
        sinks = page_gone_sinks_;
        if (auto it = page_calls_.find(page); it != page_calls_.end()) {
            calls = std::move(it->second);
            // Erased here, so a later page_calls for the same page gets a fresh token.
            page_calls_.erase(it);
        }
    }
    if (calls) calls->cancel();
    for (auto& sink : sinks) sink(page);
}

std::shared_ptr<CancelToken> App::page_calls(std::uint64_t page) const {
    if (page == 0) return nullptr;
    // A call the page may stop alone watches its own token, which its page's going cancels too.
    if (auto own = OwnCallToken::current(page)) return own;
    std::lock_guard lock(sinks_mutex_);
    auto& calls = page_calls_[page];
    if (!calls) calls = std::make_shared<CancelToken>();
    return calls;
}

void App::add_page_gone_sink(PageGoneSink sink) {
    std::lock_guard lock(sinks_mutex_);
    page_gone_sinks_.push_back(std::move(sink));
}

// The per-user folders are named after the application identifier.
static_assert(std::string_view(kAppIdentifier) == util::kAppFolderName);

Result<std::filesystem::path> App::app_data_dir() const { return util::data_folder(); }

Result<std::filesystem::path> App::app_config_dir() const { return util::config_folder(); }

Result<std::filesystem::path> config_dir_from_env() { return util::config_folder(); }

}  // namespace vt
