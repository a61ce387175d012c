/*
 * Loopback Telegram Bot API built on ScriptedHttpServer, whose callback passes each request to
 * handle. handle checks the /bot<token>/ prefix, logs a Call, and answers according to the method.
 * getMe and getUpdates may block the server thread on changed_; sendMessage can be held, dropped
 * or refused by queued scripts; every other method gets a plain ok. All state is under mutex_.
 * changed_ is notified on each logged call and each test-side change, so blocked handlers and
 * wait_until wake up to recheck.
 */
#include "fakes/fake_telegram.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace vt::test {

namespace {
// When nothing is queued, getUpdates waits this long and then answers an empty list.
constexpr auto kHold = std::chrono::milliseconds(300);

std::string json_response(int status, const Json& body) {
    return ScriptedHttpServer::response(status, status == 200 ? "OK" : "Error", body.dump(), {{"Content-Type", "application/json"}});
}
}  // namespace

FakeTelegram::FakeTelegram(std::string token) : token_(std::move(token)) {
    get_me_ = {{"ok", true}, {"result", {{"id", 42}, {"is_bot", true}, {"first_name", "Helper"}, {"username", "helper_bot"}}}};
    server_ = std::make_unique<ScriptedHttpServer>(
        [this](const HttpRequestSeen& request, const std::function<bool(const std::string&)>& write) { handle(request, write); });
}

FakeTelegram::~FakeTelegram() {
    // Held calls are released before the server is reset, so blocked handlers can return and the
    // server can shut down.
    release_held_send();
    release_held_get_me();
    server_.reset();
}

void FakeTelegram::refuse_send_message(int status, Json body) {
    std::lock_guard lock(mutex_);
    send_refusals_.emplace_back(status, std::move(body));
}

void FakeTelegram::hold_send_message() {
    std::lock_guard lock(mutex_);
    hold_next_send_ = true;
}

void FakeTelegram::hold_get_me() {
    std::lock_guard lock(mutex_);
    hold_get_me_ = true;
}

void FakeTelegram::release_held_get_me() {
    std::lock_guard lock(mutex_);
    hold_get_me_ = false;
    changed_.notify_all();
}

void FakeTelegram::release_held_send() {
    std::lock_guard lock(mutex_);
    release_sends_ = true;
    changed_.notify_all();
}

std::int64_t FakeTelegram::push_update(Json message) {
    std::lock_guard lock(mutex_);
    // Update ids start at 1000 and go up by one with each push.
    std::int64_t id = next_update_id_++;
    Json update = {{"update_id", id}};
    if (!message.is_null()) update["message"] = std::move(message);
    pending_.push_back(std::move(update));
    changed_.notify_all();
    return id;
}

void FakeTelegram::push_raw_answer(Json body) {
    std::lock_guard lock(mutex_);
    raw_answers_.push_back(std::move(body));
    changed_.notify_all();
}

void FakeTelegram::set_get_me(Json body) {
    std::lock_guard lock(mutex_);
    get_me_ = std::move(body);
}

void FakeTelegram::drop_send_message(int nth) {
    std::lock_guard lock(mutex_);
    // The count is relative to sends already seen: after 3 sends, drop_send_message(2) drops the
    // 5th send overall.
    drop_send_at_ = sends_seen_ + nth;
}

std::vector<FakeTelegram::Call> FakeTelegram::calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<FakeTelegram::Call> FakeTelegram::calls(const std::string& method) {
    std::vector<Call> out;
    for (auto& call : calls()) {
        if (call.method == method) out.push_back(call);
    }
    return out;
}

bool FakeTelegram::wait_until(const std::function<bool(const std::vector<Call>&)>& seen, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate is checked once at the start and again on every notify, including test-side
    // changes as well as new calls.
    return changed_.wait_for(lock, limit, [&] { return seen(calls_); });
}

bool FakeTelegram::wait_for_calls(const std::string& method, std::size_t count, std::chrono::seconds limit) {
    return wait_until(
        [&](const std::vector<Call>& calls) {
            return static_cast<std::size_t>(
                       std::count_if(calls.begin(), calls.end(), [&](const Call& call) { return call.method == method; })) >= count;
        },
        limit);
}

void FakeTelegram::handle(const HttpRequestSeen& request, const std::function<bool(const std::string&)>& write) {
    std::string path = request.target.substr(0, request.target.find('?'));
    std::string query = request.target.find('?') == std::string::npos ? "" : request.target.substr(request.target.find('?') + 1);
    std::string prefix = "/bot" + token_ + "/";
    // A wrong token, or any path outside /bot<token>/, gets 401 and is not logged as a call.
    if (path.rfind(prefix, 0) != 0) {
        write(json_response(401, {{"ok", false}, {"error_code", 401}, {"description", "Unauthorized"}}));
        return;
    }
    Call call{path.substr(prefix.size()), query, Json(), std::chrono::steady_clock::now()};
    // The Bot API reads a JSON body only when it is declared as one.
    auto type = request.headers.find("content-type");
    bool json = type != request.headers.end() && type->second.rfind("application/json", 0) == 0;
    // A body that is not valid JSON parses to a discarded value instead of throwing.
    if (json && !request.body.empty()) call.body = Json::parse(request.body, nullptr, false);

    std::unique_lock lock(mutex_);
    calls_.push_back(call);
    changed_.notify_all();
    if (call.method == "getMe") {
        // wait releases the lock while blocked. The answer is the getMe body in place when the
        // hold ends.
        changed_.wait(lock, [&] { return !hold_get_me_; });
        Json body = get_me_;
        lock.unlock();
        write(json_response(200, body));
    } else if (call.method == "getUpdates") {
        // Confirm everything below the offset, as the Bot API does.
        auto at = query.find("offset=");
        if (at != std::string::npos) {
            // stoll reads the leading digits after "offset=". For example, offset=1002&limit=5
            // gives 1002, which pops updates 1000 and 1001.
            std::int64_t offset = std::stoll(query.substr(at + 7));
            while (!pending_.empty() && pending_.front()["update_id"].get<std::int64_t>() < offset) pending_.pop_front();
        }
        // A queued raw answer also ends the wait and comes before pending updates. Unconfirmed
        // updates are returned again on every poll.
        changed_.wait_for(lock, kHold, [&] { return !pending_.empty() || !raw_answers_.empty(); });
        Json body;
        if (!raw_answers_.empty()) {
            body = raw_answers_.front();
            raw_answers_.pop_front();
        } else {
            body = {{"ok", true}, {"result", Json::array()}};
            for (const auto& update : pending_) body["result"].push_back(update);
        }
        lock.unlock();
        write(json_response(200, body));
    } else if (call.method == "sendMessage") {
        // sends_seen_ counts every send from 1, including dropped and refused ones. A
        // drop_send_at_ of 0 never matches.
        bool drop = ++sends_seen_ == drop_send_at_;
        // hold_next_send_ is used up by this one send. release_sends_ stays true once set, so a
        // later hold passes straight through.
        if (std::exchange(hold_next_send_, false)) changed_.wait(lock, [&] { return release_sends_; });
        std::optional<std::pair<int, Json>> refusal;
        if (!send_refusals_.empty()) {
            refusal = send_refusals_.front();
            send_refusals_.pop_front();
        }
        int id = sends_seen_;
        lock.unlock();
        // A dropped send writes nothing and leaves the connection unanswered, even though it has
        // already used up a queued refusal.
        if (drop) return;
        if (refusal) {
            write(json_response(refusal->first, refusal->second));
            return;
        }
        write(json_response(200, {{"ok", true}, {"result", {{"message_id", id}}}}));
    } else {
        lock.unlock();
        write(json_response(200, {{"ok", true}, {"result", true}}));
    }
}

}  // namespace vt::test
