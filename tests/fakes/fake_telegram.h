#pragma once
// A loopback Telegram Bot API: routes on /bot<token>/<method>, confirms
// updates by offset, and holds getUpdates briefly when nothing is pending.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/scripted_http_server.h"
#include "util/json.h"

namespace vt::test {

class FakeTelegram {
public:
    struct Call {
        std::string method;
        std::string query;  // after "?", for getUpdates
        Json body;          // parsed JSON body of POST requests, else null
        std::chrono::steady_clock::time_point at;
    };

    explicit FakeTelegram(std::string token);
    ~FakeTelegram();

    std::string base() const { return server_->base(); }

    // Queues one update; `message` becomes its "message" (omitted when null).
    // Returns the update id given to it.
    std::int64_t push_update(Json message);
    // The next getUpdates is answered with this body instead of the pending updates.
    void push_raw_answer(Json body);
    // The getMe answer (default: ok with first name "Helper" and username "helper_bot").
    void set_get_me(Json body);
    // The n-th (1-based) sendMessage from now on gets its connection dropped unanswered.
    void drop_send_message(int nth);
    // The next sendMessage calls are answered with these, in turn, as the Bot API refuses.
    void refuse_send_message(int status, Json body);
    // The next sendMessage waits unanswered until release_held_send().
    void hold_send_message();
    void release_held_send();
    // getMe waits unanswered until release_held_get_me().
    void hold_get_me();
    void release_held_get_me();

    std::vector<Call> calls();
    std::vector<Call> calls(const std::string& method);
    // Waits until `seen` holds for the calls made so far (checked at each new
    // call); false after `limit`, a bound a passing run never comes near.
    bool wait_until(const std::function<bool(const std::vector<Call>&)>& seen, std::chrono::seconds limit = std::chrono::seconds(120));
    // Waits until at least `count` calls of `method` were made.
    bool wait_for_calls(const std::string& method, std::size_t count, std::chrono::seconds limit = std::chrono::seconds(120));

private:
    void handle(const HttpRequestSeen& request, const std::function<bool(const std::string&)>& write);

    std::string token_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Json> pending_;  // updates not yet confirmed
    std::deque<Json> raw_answers_;
    std::int64_t next_update_id_ = 1000;
    Json get_me_;
    int drop_send_at_ = 0;
    std::deque<std::pair<int, Json>> send_refusals_;
    bool hold_next_send_ = false;
    bool release_sends_ = false;
    bool hold_get_me_ = false;
    int sends_seen_ = 0;
    std::vector<Call> calls_;
    std::unique_ptr<ScriptedHttpServer> server_;
};

}  // namespace vt::test
