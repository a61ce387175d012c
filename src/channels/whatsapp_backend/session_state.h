/*
 * Plain value types for one WhatsApp channel's session, gathered into PersistedBackendState: the
 * single state that the session store edits, copies and serialises as a whole. Every type has
 * defaulted member-wise equality, so two whole states can be compared directly. Maps keyed by two
 * strings use PairHash.
 */
#pragma once
// In-memory session state of one WhatsApp channel and the client records it holds.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vt::channels::whatsapp_backend {

using Bytes = std::string;  // raw byte string; never treated as text

// Mixes the second hash with shifted copies of the first, so swapping the two members usually
// changes the result; mutation_macs, base_keys and sent_messages are keyed this way.
struct PairHash {
    template <class A, class B>
    std::size_t operator()(const std::pair<A, B>& p) const {
        std::size_t h = std::hash<A>{}(p.first);
        return h ^ (std::hash<B>{}(p.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};

// Equality compares all five fields, but jid_to_string prints only user, agent, device and server:
// two addresses that differ only in integrator print alike yet compare unequal.
struct JidAddress {
    std::string user;
    std::string server;
    std::uint8_t agent = 0;
    std::uint16_t device = 0;
    std::uint16_t integrator = 0;
    bool operator==(const JidAddress&) const = default;
};

struct AppStateSyncKey {
    Bytes key_data;
    Bytes fingerprint;
    std::int64_t timestamp = 0;
    bool operator==(const AppStateSyncKey&) const = default;
};

struct HashState {
    std::uint64_t version = 0;
    // A fixed 128-byte buffer, zero-filled by default.
    std::array<std::uint8_t, 128> hash{};
    std::unordered_map<std::string, Bytes> index_value_map;
    bool operator==(const HashState&) const = default;
};

// Stored in lid_mappings under lid; PersistedBackendState::pn_to_lid gives the way back from
// phone_number.
struct LidMapping {
    std::string lid;
    std::string phone_number;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::string learning_source;
    bool operator==(const LidMapping&) const = default;
};

struct DeviceListEntry {
    std::uint32_t device_id = 0;
    // Absent when the list gave no key index for this device.
    std::optional<std::uint32_t> key_index;
    bool operator==(const DeviceListEntry&) const = default;
};

struct DeviceListRecord {
    std::string user;
    std::vector<DeviceListEntry> devices;
    std::int64_t timestamp = 0;
    std::optional<std::string> phash;
    bool operator==(const DeviceListRecord&) const = default;
};

struct TcTokenEntry {
    Bytes token;
    std::int64_t token_timestamp = 0;
    std::optional<std::int64_t> sender_timestamp;
    bool operator==(const TcTokenEntry&) const = default;
};

struct KeyPair {
    std::array<std::uint8_t, 32> private_key{};
    std::array<std::uint8_t, 32> public_key{};
    bool operator==(const KeyPair&) const = default;
};

// The account's own linked device.
struct DeviceRecord {
    // Both addresses stay empty until they are known; resolve_outbound_chat_jid takes them as
    // optionals.
    std::optional<JidAddress> pn;
    std::optional<JidAddress> lid;
    std::uint32_t registration_id = 0;
    KeyPair noise_key;
    KeyPair identity_key;
    KeyPair signed_pre_key;
    std::uint32_t signed_pre_key_id = 0;
    std::array<std::uint8_t, 64> signed_pre_key_signature{};
    std::array<std::uint8_t, 32> adv_secret_key{};
    std::optional<Bytes> account;  // signed device identity, protocol message encoding
    std::string push_name;
    std::uint32_t app_version_primary = 0;
    std::uint32_t app_version_secondary = 0;
    std::uint32_t app_version_tertiary = 0;
    std::int64_t app_version_last_fetched_ms = 0;
    std::optional<Bytes> edge_routing_info;
    std::optional<std::string> props_hash;
    // Kept in the record itself, separate from the store's device-number counter.
    std::uint32_t next_pre_key_id = 0;
    bool operator==(const DeviceRecord&) const = default;
};

struct PreKeyEntry {
    Bytes record;
    bool uploaded = false;
    bool operator==(const PreKeyEntry&) const = default;
};

struct SentMessageEntry {
    Bytes payload;
    std::int64_t time = 0;  // whole seconds since the Unix epoch
    bool operator==(const SentMessageEntry&) const = default;
};

struct PersistedBackendState {
    std::unordered_map<std::string, std::array<std::uint8_t, 32>> identities;
    std::unordered_map<std::string, Bytes> sessions;
    std::unordered_map<std::uint32_t, PreKeyEntry> prekeys;
    std::unordered_map<std::uint32_t, Bytes> signed_prekeys;
    std::unordered_map<std::string, Bytes> sender_keys;
    // Keyed by raw key-id bytes held in a std::string.
    std::unordered_map<Bytes, AppStateSyncKey> sync_keys;
    // Set by each set_sync_key, so it names the last key written rather than the newest one.
    std::optional<Bytes> latest_sync_key_id;
    std::unordered_map<std::string, HashState> app_state_versions;
    // Key is (collection, index MAC); the value is the value MAC.
    std::unordered_map<std::pair<std::string, Bytes>, Bytes, PairHash> mutation_macs;
    std::unordered_map<std::string, std::vector<JidAddress>> skdm_recipients;
    std::unordered_map<std::string, LidMapping> lid_mappings;
    // Reverse index from phone number to lid, kept in step with lid_mappings by put_lid_mapping.
    std::unordered_map<std::string, std::string> pn_to_lid;
    // Key is (address, message id).
    std::unordered_map<std::pair<std::string, std::string>, Bytes, PairHash> base_keys;
    std::unordered_map<std::string, DeviceListRecord> device_lists;
    // Participants per group, kept free of duplicates by mark_forget_sender_key.
    std::unordered_map<std::string, std::vector<std::string>> forget_marks;
    std::unordered_map<std::string, TcTokenEntry> tc_tokens;
    // Key is (chat, message id).
    std::unordered_map<std::pair<std::string, std::string>, SentMessageEntry, PairHash> sent_messages;
    std::optional<DeviceRecord> device;
    bool operator==(const PersistedBackendState&) const = default;
};

}  // namespace vt::channels::whatsapp_backend
