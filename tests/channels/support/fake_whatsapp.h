/*
 * Scripts a WhatsApp client platform for the channel tests. A build waits while the gate is
 * closed, then fails with build_error if it is set. Otherwise it makes sure the session store
 * holds a device record, loads it into a new client, copies the platform's run_error and own
 * addresses into it, and keeps the client so the test can reach it through latest(). The client
 * records every parsed address and sent text under its mutex, and saves its device record only on
 * a flush while it is dirty. deliver() pushes client events into the channel's handler, which is
 * also how a send can echo back.
 */
#pragma once
// A scripted WhatsApp client platform: builds clients that read their device
// record through the real session store, record what they send, and let the
// test deliver client events to the channel's handler.

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "channels/whatsapp/client.h"
#include "channels/whatsapp_backend/session_store.h"

namespace vt::test {

namespace wa = channels::whatsapp;
namespace wb = channels::whatsapp_backend;

// abort() only raises the flag, so a test can check whether the channel aborted the run it
// started.
class FakeRunHandle : public wa::ClientRunHandle {
public:
    void abort() override { aborted = true; }
    std::atomic<bool> aborted{false};
};

struct SentText {
    wb::JidAddress to;
    std::string text;
};

class FakeWhatsAppClient : public wa::WhatsAppClient, public std::enable_shared_from_this<FakeWhatsAppClient> {
public:
    explicit FakeWhatsAppClient(wa::ClientCollaborators c) : collaborators(std::move(c)) {}

    // Fails with run_error when it is set; otherwise it keeps the new handle in `handle` so a test
    // can read its aborted flag.
    boost::asio::awaitable<Result<std::shared_ptr<wa::ClientRunHandle>>> run() override {
        if (run_error) co_return fail(*run_error);
        handle = std::make_shared<FakeRunHandle>();
        co_return std::shared_ptr<wa::ClientRunHandle>(handle);
    }
    // Every call is counted, even one with nothing to save. A clean record succeeds without
    // touching the store. A failed save leaves device_dirty set, so the next flush tries again.
    // Because device_dirty starts true, the first flush always reaches save_device.
    boost::asio::awaitable<Result<void>> flush_persisted_state() override {
        ++flushes;
        if (!device_dirty) co_return Result<void>{};
        auto saved = co_await collaborators.store->save_device(device);
        if (saved) device_dirty = false;
        co_return saved;
    }
    boost::asio::awaitable<wa::OwnAddresses> own_addresses() override { co_return own; }
    // Splits at the last '@' and then at the first ':' of the user part. For example,
    // "ann:12@host" gives user "ann", device 12 and server "host". Text with no '@', or with
    // nothing after it, fails. The device part must be one to four digits, so its largest value is
    // 9999: this fits in uint16 and cannot overflow stoi. Every text is logged to parsed before it
    // is checked, including the ones that fail.
    Result<wb::JidAddress> parse_jid(std::string_view text) const override {
        {
            std::lock_guard lock(mutex);
            parsed.emplace_back(text);
        }
        auto at = text.rfind('@');
        if (at == std::string_view::npos || at + 1 == text.size()) return fail("missing server part");
        wb::JidAddress jid;
        jid.server = std::string(text.substr(at + 1));
        auto user = text.substr(0, at);
        if (auto colon = user.find(':'); colon != std::string_view::npos) {
            auto device = user.substr(colon + 1);
            if (device.empty() || device.size() > 4 || device.find_first_not_of("0123456789") != std::string_view::npos) {
                return fail("bad device part");
            }
            jid.device = static_cast<std::uint16_t>(std::stoi(std::string(device)));
            user = user.substr(0, colon);
        }
        jid.user = std::string(user);
        return jid;
    }
    // The text is recorded and given an id from the running count before anything can fail, so the
    // first send is "MSG-1" and a send refused by send_error still shows in sent_texts. The echo
    // carries that same id, which lets the channel match it to its own send.
    boost::asio::awaitable<Result<std::string>> send_message(wb::JidAddress to, wa::MessageContent message) override {
        std::string id;
        {
            std::lock_guard lock(mutex);
            sent.push_back({to, message.conversation.value_or("")});
            id = "MSG-" + std::to_string(sent.size());
        }
        // The account's echo can arrive before the send is confirmed.
        if (echo_during_send) {
            auto echo = own_message(to, id, message.conversation.value_or(""));
            co_await deliver(std::move(echo));
        }
        if (send_error) co_return fail(*send_error);
        co_return id;
    }

    // Hands one event to the channel's handler and waits for it.
    boost::asio::awaitable<void> deliver(wa::ClientEvent event) {
        // Holding a shared pointer to itself keeps the client alive while the handler runs. This
        // needs the client to be owned by a shared_ptr, as build() does.
        auto self = shared_from_this();
        auto handled = collaborators.handler(std::move(event), self);
        co_await std::move(handled);
    }

    // Builds an incoming text with the fixed id "IN-1". Its third info field is false, where
    // own_message passes true.
    static wa::ClientEvent text_message(wb::JidAddress chat, wb::JidAddress sender, std::string text, std::string push_name = "Ann") {
        wa::MessageEvent m;
        m.info = {std::move(chat), std::move(sender), false, "IN-1", std::move(push_name)};
        m.content.conversation = std::move(text);
        return m;
    }
    // The sender is the account's own phone number, or a default address when none is set. The
    // caller supplies the id so that it matches the send.
    wa::ClientEvent own_message(wb::JidAddress chat, std::string id, std::string text) const {
        wa::MessageEvent m;
        m.info = {std::move(chat), own.phone_number.value_or(wb::JidAddress{}), true, std::move(id), "Me"};
        m.content.conversation = std::move(text);
        return m;
    }
    std::vector<SentText> sent_texts() {
        std::lock_guard lock(mutex);
        return sent;
    }

    wa::ClientCollaborators collaborators;
    wb::DeviceRecord device;
    // Starts dirty, so the record loaded at build time is written on the first flush.
    bool device_dirty = true;
    std::atomic<int> flushes{0};
    std::optional<std::string> run_error;
    std::optional<std::string> send_error;
    bool echo_during_send = false;
    wa::OwnAddresses own;
    std::shared_ptr<FakeRunHandle> handle;
    // Guards sent and parsed. It is mutable so the const parse_jid can lock it.
    mutable std::mutex mutex;
    std::vector<SentText> sent;
    mutable std::vector<std::string> parsed;  // address texts handed to the parser
};

class FakeWhatsAppPlatform : public wa::ClientPlatform {
public:
    // The closed gate is polled every 2 ms with a timer on the coroutine's own executor, so the
    // wait never blocks a runtime thread. run_error and own are copied at build time, so later
    // changes to them reach only clients built afterwards.
    boost::asio::awaitable<Result<std::shared_ptr<wa::WhatsAppClient>>> build(wa::ClientCollaborators c) override {
        // A closed gate holds the build until the test opens it.
        auto executor = co_await boost::asio::this_coro::executor;
        while (!gate_open.load()) {
            boost::asio::steady_timer pause(executor, std::chrono::milliseconds(2));
            co_await pause.async_wait(boost::asio::use_awaitable);
        }
        if (build_error) co_return fail(*build_error);
        // As the real client does: the device record is read, and made when missing.
        auto store = c.store;
        bool exists = co_await store->device_exists();
        if (!exists) {
            auto created = co_await store->create_device();
            if (!created) co_return fail(created.error());
        }
        auto device = co_await store->load_device();
        auto client = std::make_shared<FakeWhatsAppClient>(std::move(c));
        client->device = device.value_or(wb::DeviceRecord{});
        client->run_error = run_error;
        client->own = own;
        std::lock_guard lock(mutex);
        clients.push_back(client);
        co_return std::shared_ptr<wa::WhatsAppClient>(client);
    }
    // The device maker sets registration_id to 77, so a test can tell a record made here from a
    // default one.
    wb::ClientRecordMakers record_makers() override {
        return {[] {
                    wb::DeviceRecord d;
                    d.registration_id = 77;
                    return d;
                },
                [] { return wb::HashState{}; }};
    }
    // Returns null until a build has succeeded.
    std::shared_ptr<FakeWhatsAppClient> latest() {
        std::lock_guard lock(mutex);
        return clients.empty() ? nullptr : clients.back();
    }

    // Open by default, so builds go through unless a test closes it first.
    std::atomic<bool> gate_open{true};
    std::optional<std::string> build_error;
    std::optional<std::string> run_error;
    wa::OwnAddresses own;
    std::mutex mutex;
    std::vector<std::shared_ptr<FakeWhatsAppClient>> clients;
};

}  // namespace vt::test
