/*
 * Declares the store that serves a WhatsApp channel's Signal, app-state, protocol and device
 * records from one in-memory PersistedBackendState. open prepares the database and the loaded
 * state, and passes both to the constructor along with the channel id, the seal key and the first
 * free device id. Every write goes through mutate, which changes the state under state_mutex_ and
 * then hands a copy with a counter to persist_snapshot. Every lookup goes through read, which
 * copies its answer out under the same lock. write_mutex_ is a second lock kept apart from the
 * state lock.
 */
#pragma once
// The session store of one WhatsApp channel: the whole protocol state in
// memory, answered from there, and written after every change as one sealed
// snapshot into the channel's row of the application database.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "channels/whatsapp_backend/client_store.h"
#include "channels/whatsapp_backend/snapshot_seal.h"
#include "util/async_mutex.h"

namespace vt::shell {
// Only a forward declaration is needed here, because open takes the credential store by shared_ptr
// and the header never uses its members.
class CredentialStore;
}

namespace vt::channels::whatsapp_backend {

// The store's three error kinds, as texts.
std::string io_error(const std::string& text);
std::string serialization_error(const std::string& text);
std::string database_error(const std::string& text);

// Declared here only; the class holds it through the shared_ptr in db_, so its definition can stay
// out of this header.
class SessionDatabase;

// One object implements all four store interfaces, so each kind of record lands in the same state
// and is saved in the same snapshot.
class AppDbBackedMemoryBackend : public SignalStore, public AppStateStore, public ProtocolStore, public DeviceStore {
public:
    // Opens the database file, brings the two tables up to date and loads the
    // channel's snapshot. Runs on the pool for blocking work.
    static boost::asio::awaitable<Result<std::shared_ptr<AppDbBackedMemoryBackend>>> open(
        std::filesystem::path database, std::string channel_id, std::shared_ptr<shell::CredentialStore> credentials,
        ClientRecordMakers makers);

    // This empty tag is the constructor's first parameter; open hands the built store out inside a
    // shared_ptr.
    struct Private {};
    // Takes the loaded state and the next device id as ready values, so building the object does
    // no database work of its own.
    AppDbBackedMemoryBackend(Private, std::shared_ptr<SessionDatabase> db, std::string channel_id, SealKey key, PersistedBackendState state,
                             std::int32_t next_device_id, ClientRecordMakers makers);
    ~AppDbBackedMemoryBackend() override;

    const std::string& channel_id() const { return channel_id_; }
    // Reads the atomic directly and never takes state_mutex_, so callers can query it while a
    // change holds the lock.
    std::int32_t next_device_id() const { return next_device_id_.load(); }

    // Signal store.
    boost::asio::awaitable<Result<void>> put_identity(std::string address, IdentityKey key) override;
    // Lookups return plain values or optionals with no Result, because they are answered from
    // memory and cannot fail on the database.
    boost::asio::awaitable<std::optional<IdentityKey>> load_identity(std::string address) override;
    boost::asio::awaitable<Result<void>> delete_identity(std::string address) override;
    boost::asio::awaitable<std::optional<Bytes>> get_session(std::string address) override;
    boost::asio::awaitable<Result<void>> put_session(std::string address, Bytes record) override;
    boost::asio::awaitable<Result<void>> delete_session(std::string address) override;
    boost::asio::awaitable<Result<void>> store_prekey(std::uint32_t id, Bytes record, bool uploaded) override;
    boost::asio::awaitable<std::optional<Bytes>> load_prekey(std::uint32_t id) override;
    boost::asio::awaitable<Result<void>> remove_prekey(std::uint32_t id) override;
    // Returns a bare number with no optional, so callers get a value even when the store holds no
    // prekeys.
    boost::asio::awaitable<std::uint32_t> get_max_prekey_id() override;
    boost::asio::awaitable<Result<void>> store_signed_prekey(std::uint32_t id, Bytes record) override;
    boost::asio::awaitable<std::optional<Bytes>> load_signed_prekey(std::uint32_t id) override;
    boost::asio::awaitable<std::vector<std::pair<std::uint32_t, Bytes>>> load_all_signed_prekeys() override;
    boost::asio::awaitable<Result<void>> remove_signed_prekey(std::uint32_t id) override;
    boost::asio::awaitable<Result<void>> put_sender_key(std::string name, Bytes record) override;
    boost::asio::awaitable<std::optional<Bytes>> get_sender_key(std::string name) override;
    boost::asio::awaitable<Result<void>> delete_sender_key(std::string name) override;

    // App-state store.
    boost::asio::awaitable<std::optional<AppStateSyncKey>> get_sync_key(Bytes id) override;
    boost::asio::awaitable<Result<void>> set_sync_key(Bytes id, AppStateSyncKey key) override;
    boost::asio::awaitable<HashState> get_version(std::string collection) override;
    boost::asio::awaitable<Result<void>> set_version(std::string collection, HashState state) override;
    boost::asio::awaitable<Result<void>> put_mutation_macs(std::string collection, std::uint64_t version,
                                                           std::vector<std::pair<Bytes, Bytes>> items) override;
    boost::asio::awaitable<std::optional<Bytes>> get_mutation_mac(std::string collection, Bytes index_mac) override;
    boost::asio::awaitable<Result<void>> delete_mutation_macs(std::string collection, std::vector<Bytes> index_macs) override;
    boost::asio::awaitable<std::optional<Bytes>> get_latest_sync_key_id() override;

    // Protocol store.
    boost::asio::awaitable<std::vector<JidAddress>> get_skdm_recipients(std::string group) override;
    boost::asio::awaitable<Result<void>> add_skdm_recipients(std::string group, std::vector<JidAddress> devices) override;
    boost::asio::awaitable<Result<void>> clear_skdm_recipients(std::string group) override;
    boost::asio::awaitable<std::optional<LidMapping>> get_lid_mapping(std::string lid) override;
    boost::asio::awaitable<std::optional<LidMapping>> get_pn_mapping(std::string phone_number) override;
    boost::asio::awaitable<Result<void>> put_lid_mapping(LidMapping mapping) override;
    boost::asio::awaitable<std::vector<LidMapping>> get_all_lid_mappings() override;
    boost::asio::awaitable<Result<void>> save_base_key(std::string address, std::string message_id, Bytes key) override;
    // Answers only yes or no from the saved key for this address and message id; it saves nothing
    // itself.
    boost::asio::awaitable<bool> has_same_base_key(std::string address, std::string message_id, Bytes key) override;
    boost::asio::awaitable<Result<void>> delete_base_key(std::string address, std::string message_id) override;
    boost::asio::awaitable<Result<void>> update_device_list(DeviceListRecord record) override;
    boost::asio::awaitable<std::optional<DeviceListRecord>> get_devices(std::string user) override;
    boost::asio::awaitable<Result<void>> mark_forget_sender_key(std::string group, std::string participant) override;
    // Unlike the other lookups it returns a Result, so a database failure can reach the caller.
    boost::asio::awaitable<Result<std::vector<std::string>>> consume_forget_marks(std::string group) override;
    boost::asio::awaitable<std::optional<TcTokenEntry>> get_tc_token(std::string jid) override;
    boost::asio::awaitable<Result<void>> put_tc_token(std::string jid, TcTokenEntry entry) override;
    boost::asio::awaitable<Result<void>> delete_tc_token(std::string jid) override;
    boost::asio::awaitable<std::vector<std::string>> get_all_tc_token_jids() override;
    // The count in the Result is the number of entries removed for the given cutoff.
    boost::asio::awaitable<Result<std::uint32_t>> delete_expired_tc_tokens(std::int64_t cutoff) override;
    boost::asio::awaitable<Result<void>> store_sent_message(std::string chat, std::string message_id, Bytes payload) override;
    // Wrapped in a Result like the writes, so the outcome of the database write reaches the caller
    // along with any payload found.
    boost::asio::awaitable<Result<std::optional<Bytes>>> take_sent_message(std::string chat, std::string message_id) override;
    boost::asio::awaitable<Result<std::uint32_t>> delete_expired_sent_messages(std::int64_t cutoff) override;

    // Device store.
    boost::asio::awaitable<Result<void>> save_device(DeviceRecord device) override;
    boost::asio::awaitable<std::optional<DeviceRecord>> load_device() override;
    boost::asio::awaitable<bool> device_exists() override;
    // Returns the new id inside a Result, so a failed save is reported instead of an id.
    boost::asio::awaitable<Result<std::int32_t>> create_device() override;
    // The extra bytes are optional; the name labels the snapshot being written.
    boost::asio::awaitable<Result<void>> write_debug_snapshot(std::string name, std::optional<Bytes> extra) override;

private:
    // Applies `change` under the state lock, then writes the whole state once,
    // in change order. A failed write keeps the change in memory.
    template <class F>
    boost::asio::awaitable<Result<std::invoke_result_t<F&, PersistedBackendState&>>> mutate(F change);
    // Looks up under the state lock and hands out a copy.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F&, const PersistedBackendState&>> read(F lookup);

    // Works on its own copy of the state plus the counter, so the state lock is not needed while
    // the write runs.
    boost::asio::awaitable<Result<void>> persist_snapshot(PersistedBackendState copy, std::int32_t counter);
    // Const and free of I/O in its signature: it turns a state copy and counter into the text that
    // is stored, or an error.
    Result<std::string> sealed_blob(const PersistedBackendState& copy, std::int32_t counter) const;

    // Shared with the rest of the program, so it can outlive a single call.
    std::shared_ptr<SessionDatabase> db_;
    std::string channel_id_;
    // Held for the object's whole life and passed in at construction; it is the seal key open
    // prepared with the snapshot.
    SealKey key_;
    // Kept as given by open, for the client records the store builds.
    ClientRecordMakers makers_;
    // Guards state_ for both mutate and read; no lookup or change touches state_ without it.
    vt::AsyncMutex state_mutex_;
    PersistedBackendState state_;  // guarded by state_mutex_
    // Atomic so that next_device_id() can read it without state_mutex_.
    std::atomic<std::int32_t> next_device_id_;
    // Separate from state_mutex_, so holding the write lock and guarding the in-memory state are
    // never the same lock.
    vt::AsyncMutex write_mutex_;
};

}  // namespace vt::channels::whatsapp_backend
