/*
 * Declares, as coroutine interfaces, everything the multi-device client keeps between runs:
 * end-to-end keys and sessions, app-state sync data, protocol bookkeeping and the account's own
 * device record. Lookups hand back plain values, optionals or vectors, so a caller only ever
 * learns "absent". Writes return a Result. SignalStore also has two non-virtual helpers built on
 * its own virtuals: has_session asks get_session, and store_prekeys loops over store_prekey. The
 * session store in session_store.cpp implements all four interfaces against one in-memory state.
 * ClientRecordMakers lets the client supply records that the store must otherwise invent.
 */
#pragma once
// The four store interfaces through which the WhatsApp multi-device client
// keeps its protocol state. Reads never fail; a change fails only when the
// store could not write it.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "channels/whatsapp_backend/session_state.h"
#include "util/result.h"

namespace vt::channels::whatsapp_backend {

using IdentityKey = std::array<std::uint8_t, 32>;

// End-to-end keys and sessions.
class SignalStore {
public:
    virtual ~SignalStore() = default;

    // Keyed by the address string; putting again under the same address replaces the key.
    virtual boost::asio::awaitable<Result<void>> put_identity(std::string address, IdentityKey key) = 0;
    virtual boost::asio::awaitable<std::optional<IdentityKey>> load_identity(std::string address) = 0;
    virtual boost::asio::awaitable<Result<void>> delete_identity(std::string address) = 0;

    // The session record is opaque bytes to the store and is handed back unchanged.
    virtual boost::asio::awaitable<std::optional<Bytes>> get_session(std::string address) = 0;
    virtual boost::asio::awaitable<Result<void>> put_session(std::string address, Bytes record) = 0;
    virtual boost::asio::awaitable<Result<void>> delete_session(std::string address) = 0;
    // Answered through get_session.
    boost::asio::awaitable<bool> has_session(std::string address);

    // The uploaded flag is stored with the record, and a later call with the same id replaces
    // both.
    virtual boost::asio::awaitable<Result<void>> store_prekey(std::uint32_t id, Bytes record, bool uploaded) = 0;
    // One store_prekey per item, in order; stops at the first failure.
    boost::asio::awaitable<Result<void>> store_prekeys(std::vector<std::pair<std::uint32_t, Bytes>> items, bool uploaded);
    // Only the record comes back; the uploaded flag given to store_prekey is not returned by any
    // lookup here.
    virtual boost::asio::awaitable<std::optional<Bytes>> load_prekey(std::uint32_t id) = 0;
    virtual boost::asio::awaitable<Result<void>> remove_prekey(std::uint32_t id) = 0;
    // With no prekeys stored, the session store here answers 0.
    virtual boost::asio::awaitable<std::uint32_t> get_max_prekey_id() = 0;

    virtual boost::asio::awaitable<Result<void>> store_signed_prekey(std::uint32_t id, Bytes record) = 0;
    virtual boost::asio::awaitable<std::optional<Bytes>> load_signed_prekey(std::uint32_t id) = 0;
    // In the session store here the order follows its hash map, so callers get no id order.
    virtual boost::asio::awaitable<std::vector<std::pair<std::uint32_t, Bytes>>> load_all_signed_prekeys() = 0;
    virtual boost::asio::awaitable<Result<void>> remove_signed_prekey(std::uint32_t id) = 0;

    virtual boost::asio::awaitable<Result<void>> put_sender_key(std::string name, Bytes record) = 0;
    virtual boost::asio::awaitable<std::optional<Bytes>> get_sender_key(std::string name) = 0;
    virtual boost::asio::awaitable<Result<void>> delete_sender_key(std::string name) = 0;
};

// App-state synchronisation: sync keys, collection versions, mutation MACs.
class AppStateStore {
public:
    virtual ~AppStateStore() = default;

    // Sync key ids are raw bytes and are compared byte for byte.
    virtual boost::asio::awaitable<std::optional<AppStateSyncKey>> get_sync_key(Bytes id) = 0;
    // In the session store here, each set also makes this id the one get_latest_sync_key_id
    // returns.
    virtual boost::asio::awaitable<Result<void>> set_sync_key(Bytes id, AppStateSyncKey key) = 0;
    // A collection never set still gets a state: the session store falls back to
    // ClientRecordMakers::default_hash_state, or to an empty HashState.
    virtual boost::asio::awaitable<HashState> get_version(std::string collection) = 0;
    virtual boost::asio::awaitable<Result<void>> set_version(std::string collection, HashState state) = 0;
    // Items are (index MAC, value MAC); the version is not kept.
    virtual boost::asio::awaitable<Result<void>> put_mutation_macs(std::string collection, std::uint64_t version,
                                                                   std::vector<std::pair<Bytes, Bytes>> items) = 0;
    // Looked up by the pair of collection and index MAC; the same index MAC under another
    // collection is a separate entry.
    virtual boost::asio::awaitable<std::optional<Bytes>> get_mutation_mac(std::string collection, Bytes index_mac) = 0;
    virtual boost::asio::awaitable<Result<void>> delete_mutation_macs(std::string collection, std::vector<Bytes> index_macs) = 0;
    // Nullopt until the first set_sync_key; afterwards it is the id of the most recent set,
    // whatever its timestamp.
    virtual boost::asio::awaitable<std::optional<Bytes>> get_latest_sync_key_id() = 0;
};

// Protocol facts: sender-key recipients, LID mappings, base keys, device
// lists, forget marks, trusted-contact tokens and recently sent messages.
class ProtocolStore {
public:
    virtual ~ProtocolStore() = default;

    // An unknown group gives an empty vector, not an error.
    virtual boost::asio::awaitable<std::vector<JidAddress>> get_skdm_recipients(std::string group) = 0;
    // Devices already listed for the group are not added twice.
    virtual boost::asio::awaitable<Result<void>> add_skdm_recipients(std::string group, std::vector<JidAddress> devices) = 0;
    virtual boost::asio::awaitable<Result<void>> clear_skdm_recipients(std::string group) = 0;

    virtual boost::asio::awaitable<std::optional<LidMapping>> get_lid_mapping(std::string lid) = 0;
    // Reached through the reverse phone-number index kept by put_lid_mapping.
    virtual boost::asio::awaitable<std::optional<LidMapping>> get_pn_mapping(std::string phone_number) = 0;
    virtual boost::asio::awaitable<Result<void>> put_lid_mapping(LidMapping mapping) = 0;
    virtual boost::asio::awaitable<std::vector<LidMapping>> get_all_lid_mappings() = 0;

    virtual boost::asio::awaitable<Result<void>> save_base_key(std::string address, std::string message_id, Bytes key) = 0;
    // True only when a key was saved for exactly this address and message id and its bytes equal
    // key.
    virtual boost::asio::awaitable<bool> has_same_base_key(std::string address, std::string message_id, Bytes key) = 0;
    virtual boost::asio::awaitable<Result<void>> delete_base_key(std::string address, std::string message_id) = 0;

    virtual boost::asio::awaitable<Result<void>> update_device_list(DeviceListRecord record) = 0;
    virtual boost::asio::awaitable<std::optional<DeviceListRecord>> get_devices(std::string user) = 0;

    virtual boost::asio::awaitable<Result<void>> mark_forget_sender_key(std::string group, std::string participant) = 0;
    // Returns the group's marks and removes them in the same change, so a second call gives an
    // empty list.
    virtual boost::asio::awaitable<Result<std::vector<std::string>>> consume_forget_marks(std::string group) = 0;

    virtual boost::asio::awaitable<std::optional<TcTokenEntry>> get_tc_token(std::string jid) = 0;
    virtual boost::asio::awaitable<Result<void>> put_tc_token(std::string jid, TcTokenEntry entry) = 0;
    virtual boost::asio::awaitable<Result<void>> delete_tc_token(std::string jid) = 0;
    virtual boost::asio::awaitable<std::vector<std::string>> get_all_tc_token_jids() = 0;
    // cutoff uses the units of TcTokenEntry::token_timestamp; entries strictly older are removed
    // and their count is returned.
    virtual boost::asio::awaitable<Result<std::uint32_t>> delete_expired_tc_tokens(std::int64_t cutoff) = 0;

    // Kept with a Unix-seconds time taken when stored, which delete_expired_sent_messages compares
    // against its cutoff.
    virtual boost::asio::awaitable<Result<void>> store_sent_message(std::string chat, std::string message_id, Bytes payload) = 0;
    // Removes the entry as it returns it, so each stored message can be taken at most once.
    virtual boost::asio::awaitable<Result<std::optional<Bytes>>> take_sent_message(std::string chat, std::string message_id) = 0;
    virtual boost::asio::awaitable<Result<std::uint32_t>> delete_expired_sent_messages(std::int64_t cutoff) = 0;
};

// The account's own linked-device record.
class DeviceStore {
public:
    virtual ~DeviceStore() = default;

    virtual boost::asio::awaitable<Result<void>> save_device(DeviceRecord device) = 0;
    virtual boost::asio::awaitable<std::optional<DeviceRecord>> load_device() = 0;
    virtual boost::asio::awaitable<bool> device_exists() = 0;
    // The new device number; the record is made by the client's routine.
    virtual boost::asio::awaitable<Result<std::int32_t>> create_device() = 0;
    // In the session store here, the debug row follows a fresh write of the main snapshot.
    virtual boost::asio::awaitable<Result<void>> write_debug_snapshot(std::string name, std::optional<Bytes> extra) = 0;
};

// What the client supplies to the store: a fresh device record and the
// default hash state of a collection that has none.
struct ClientRecordMakers {
    // Called by create_device only when no device record exists yet; left empty, a default
    // DeviceRecord is stored.
    std::function<DeviceRecord()> new_device;
    // Left empty, get_version answers a default-constructed HashState.
    std::function<HashState()> default_hash_state;
};

}  // namespace vt::channels::whatsapp_backend
