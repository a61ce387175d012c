#pragma once
// The application object every command and task is handed: shared service
// objects looked up by type, the asynchronous runtime, events to the page and
// the per-user folders.

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "core/app_version.h"
#include "util/cancel_token.h"
#include "util/json.h"
#include "util/result.h"

namespace vt {

namespace asio = boost::asio;

inline constexpr const char* kAppIdentifier = "VaxoTrel";
inline constexpr const char* kAppVersion = VT_APP_VERSION;

// Files of the configuration folder that hold secrets: the development bridge's
// port and token, and the credential store's fallback file.
inline constexpr const char* kDevBridgeFile = "dev-bridge.json";
inline constexpr const char* kCredentialsFallbackFile = "credentials.json";

class App {
public:
    using EventSink = std::function<void(const std::string& event, const Json& payload)>;
    using PageGoneSink = std::function<void(std::uint64_t page)>;

    App();
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Registers a service object once; it lives until the process ends.
    template <class T>
    void manage(std::shared_ptr<T> object) {
        std::lock_guard lock(states_mutex_);
        auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), std::move(object));
        if (!inserted) throw std::logic_error(std::string("state registered twice: ") + typeid(T).name());
    }

    // The registered object of type T. Start-up registers everything before the
    // first command is served, so a missing one is a programming error.
    template <class T>
    std::shared_ptr<T> state_ptr() const {
        std::lock_guard lock(states_mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) throw std::logic_error(std::string("state not registered: ") + typeid(T).name());
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

    template <class T>
    T& state() const {
        return *state_ptr<T>();
    }

    template <class T>
    bool has_state() const {
        std::lock_guard lock(states_mutex_);
        return states_.count(std::type_index(typeid(T))) != 0;
    }

    // The multi-threaded runtime on which asynchronous commands and tasks run.
    asio::io_context& runtime() { return runtime_; }
    asio::io_context::executor_type executor() { return runtime_.get_executor(); }
    void start_runtime(unsigned threads = 0);
    void stop_runtime();

    // Sends a named event to every page that listens to it. Safe from any thread.
    void emit(const std::string& event, const Json& payload) const;
    void add_event_sink(EventSink sink);

    // A page went away (its connection closed, or the window loaded a new
    // page): its calls still running are cancelled (`page_calls`) and what they
    // left behind can be let go. Safe from any thread.
    void page_gone(std::uint64_t page) const;
    void add_page_gone_sink(PageGoneSink sink);

    // The token the running calls of `page` watch: cancelled when the page goes.
    // Nothing for page 0 (a call that no page made). Safe from any thread.
    std::shared_ptr<CancelToken> page_calls(std::uint64_t page) const;

    // Per-user folders, named after the application identifier.
    Result<std::filesystem::path> app_data_dir() const;
    Result<std::filesystem::path> app_config_dir() const;

private:
    mutable std::mutex states_mutex_;
    std::unordered_map<std::type_index, std::any> states_;

    mutable std::mutex sinks_mutex_;
    std::vector<EventSink> sinks_;
    std::vector<PageGoneSink> page_gone_sinks_;
    mutable std::unordered_map<std::uint64_t, std::shared_ptr<CancelToken>> page_calls_;

    asio::io_context runtime_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// The configuration folder as the environment tells it: $XDG_CONFIG_HOME/VaxoTrel
// when that is an absolute path, else $HOME/.config/VaxoTrel. What
// App::app_config_dir answers.
Result<std::filesystem::path> config_dir_from_env();

}  // namespace vt
