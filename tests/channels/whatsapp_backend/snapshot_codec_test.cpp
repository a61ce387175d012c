/*
 * Tests a binary snapshot codec that turns a PersistedBackendState plus a signed 32-bit device
 * counter into one byte string and back. The layout pinned here is a fixed sequence of eighteen
 * fields. Each map is an 8-byte little-endian entry count followed by its entries, texts and byte
 * strings carry an 8-byte length prefix, and optionals carry a one-byte 0/1 tag. The counter ends
 * the blob as 4 little-endian bytes. Hand-built blobs check exact offsets, round trips,
 * truncation, corruption errors and the account-record check, and the Golden writer rebuilds the
 * whole layout on its own so the encoder and the decoder are each compared against fixed bytes.
 */
#include "channels/whatsapp_backend/snapshot_codec.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace wb = vt::channels::whatsapp_backend;
using wb::Bytes;

namespace {

// Writes `v` as eight little-endian bytes, the form of every count and length prefix; le64(1) is
// 01 followed by seven zero bytes.
Bytes le64(std::uint64_t v) {
    Bytes b;
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return b;
}

// Encoding of an empty state with counter 1: six empty map counts for fields 0-5 (48 bytes), the
// absent tag of field 6, ten empty counts for fields 7-16 (80 bytes), the absent device tag, then
// the counter; 48+1+80+1+4 = 134 bytes, with the device tag at offset 129.
Bytes empty_blob() { return Bytes(48, '\0') + Bytes(1, '\0') + Bytes(80, '\0') + Bytes(1, '\0') + Bytes("\x01\x00\x00\x00", 4); }

// Builds an address on the s.whatsapp.net server with agent 1 and integrator 7, so only the user
// and device vary between addresses.
wb::JidAddress addr(std::string user, std::uint16_t device) { return wb::JidAddress{std::move(user), "s.whatsapp.net", 1, device, 7}; }

// Gives each key pair distinct bytes: private byte i is seed+i and public byte i is seed+100+i,
// wrapping modulo 256, the same pattern Golden::key_pair writes.
wb::KeyPair key_pair(std::uint8_t seed) {
    wb::KeyPair k;
    for (std::size_t i = 0; i < 32; ++i) {
        k.private_key[i] = static_cast<std::uint8_t>(seed + i);
        k.public_key[i] = static_cast<std::uint8_t>(seed + 100 + i);
    }
    return k;
}

// Every field and every optional value filled.
wb::PersistedBackendState full_state() {
    wb::PersistedBackendState s;
    std::array<std::uint8_t, 32> ik{};
    ik.fill(0xab);
    s.identities["111@s.whatsapp.net.0"] = ik;
    // An all-zero identity key here, and an empty prekey record with a false flag below, check
    // that zero and empty values survive as entries.
    s.identities["222@lid.1"] = {};
    // Session bytes include NUL and 0xff, so they must travel as length-prefixed binary.
    s.sessions["111.0"] = Bytes("\x00\xff\x10", 3);
    s.prekeys[5] = {"pk5", true};
    s.prekeys[6] = {"", false};
    s.signed_prekeys[1] = "spk";
    s.sender_keys["group::me"] = "sk";
    // A negative timestamp (-9) checks that signed 64-bit values keep their sign through the round
    // trip.
    s.sync_keys[Bytes("\x01\x02", 2)] = {"keydata", "fp", -9};
    s.latest_sync_key_id = Bytes("\x01\x02", 2);
    wb::HashState h;
    h.version = 42;
    h.hash.fill(0x5a);
    h.index_value_map["idx"] = "val";
    s.app_state_versions["regular"] = h;
    s.mutation_macs[{"regular", Bytes("\x00\x01", 2)}] = "mac";
    s.skdm_recipients["grp@g.us"] = {addr("1", 0), addr("2", 3)};
    s.lid_mappings["99@lid"] = {"99@lid", "123", 10, 20, "usync"};
    s.pn_to_lid["123"] = "99@lid";
    s.base_keys[{"111.0", "MSGID"}] = "base";
    // One device with its optional absent and one with 17 present, next to a record whose device
    // list is empty and whose hash is absent.
    s.device_lists["111"] = {"111", {{0, std::nullopt}, {2, 17u}}, 1700000000, std::string("phash")};
    s.device_lists["112"] = {"112", {}, 0, std::nullopt};
    s.forget_marks["grp@g.us"] = {"a", "b"};
    s.tc_tokens["111@s.whatsapp.net"] = {"tok", 5, std::int64_t{-6}};
    s.tc_tokens["112@s.whatsapp.net"] = {"tok2", 7, std::nullopt};
    s.sent_messages[{"chat", "id1"}] = {"payload", 1700000001};
    wb::DeviceRecord d;
    d.pn = addr("111", 0);
    d.lid = addr("99", 12);
    d.registration_id = 0x01020304;
    d.noise_key = key_pair(1);
    d.identity_key = key_pair(2);
    d.signed_pre_key = key_pair(3);
    d.signed_pre_key_id = 9;
    d.signed_pre_key_signature.fill(0x44);
    d.adv_secret_key.fill(0x33);
    d.account = Bytes("\x0a\x02hi\x12\x00\x1a\x01x\x22\x00", 11);
    // A non-ASCII push name, so a text field carries multi-byte UTF-8.
    d.push_name = "Büro";
    d.app_version_primary = 2;
    d.app_version_secondary = 3000;
    d.app_version_tertiary = 1;
    // -1 encodes as eight 0xff bytes and must decode back as -1.
    d.app_version_last_fetched_ms = -1;
    d.edge_routing_info = "route";
    d.props_hash = "props";
    d.next_pre_key_id = 77;
    s.device = d;
    return s;
}

}  // namespace

TEST(SnapshotCodec, EmptyStateIsExactBytesAndIgnoresTrailingBytes) {
    auto blob = wb::encode_snapshot({}, 1);
    ASSERT_TRUE(blob.ok());
    EXPECT_EQ(blob->size(), 134u);
    EXPECT_EQ(*blob, empty_blob());

    // The decoder stops after the counter and does not require the input to end there.
    auto padded = wb::decode_snapshot(empty_blob() + "trailing junk");
    ASSERT_TRUE(padded.ok()) << padded.error();
    EXPECT_EQ(padded->state, wb::PersistedBackendState{});
    EXPECT_EQ(padded->next_device_id, 1);

    auto negative = wb::encode_snapshot({}, -2);
    ASSERT_TRUE(negative.ok());
    // The counter is the signed 32-bit value at offset 130: -2 is fe ff ff ff in two's complement.
    EXPECT_EQ(negative->substr(130), Bytes("\xfe\xff\xff\xff", 4));
}

TEST(SnapshotCodec, SingleEntriesHaveExactLayout) {
    wb::PersistedBackendState s;
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i + 1);
    s.identities["a"] = key;
    auto blob = wb::encode_snapshot(s, 1);
    ASSERT_TRUE(blob.ok());
    // One identity entry replaces the 8-byte empty count with count 1, key length 1, the key 'a'
    // and the 32 raw key bytes, which have no length prefix: 8+8+1+32 = 49, so the blob grows by
    // 41.
    Bytes identities = le64(1) + le64(1) + "a" + Bytes(reinterpret_cast<const char*>(key.data()), 32);
    EXPECT_EQ(identities.size(), 49u);
    EXPECT_EQ(blob->substr(0, 49), identities);
    EXPECT_EQ(blob->size(), 134u + 49u - 8u);

    wb::PersistedBackendState p;
    // The key 0x01020304 is written as a 4-byte little-endian u32, hence 04 03 02 01; the empty
    // record is just its zero length prefix.
    p.prekeys[0x01020304] = {"", true};
    blob = wb::encode_snapshot(p, 1);
    ASSERT_TRUE(blob.ok());
    // field 2 starts after two empty maps: count, key, empty record, flag
    EXPECT_EQ(blob->substr(16, 8 + 4 + 8 + 1), le64(1) + Bytes("\x04\x03\x02\x01", 4) + Bytes(8, '\0') + "\x01");

    wb::PersistedBackendState r;
    // A default JidAddress encodes as two empty texts (8 zero bytes each), a u8 agent and two u16
    // fields, 21 zero bytes in all; offset 65 is 48 for fields 0-5, 1 for the absent tag and 16
    // for fields 7 and 8.
    r.skdm_recipients["g"] = {wb::JidAddress{}};
    blob = wb::encode_snapshot(r, 1);
    ASSERT_TRUE(blob.ok());
    // field 9 starts after eight empty maps and the absent optional of field 6
    EXPECT_EQ(blob->substr(65, 8 + 9 + 8 + 21), le64(1) + le64(1) + "g" + le64(1) + Bytes(21, '\0'));
}

TEST(SnapshotCodec, FullStateRoundTripsAndReencodesToSameLength) {
    const auto state = full_state();
    auto blob = wb::encode_snapshot(state, 31);
    ASSERT_TRUE(blob.ok()) << blob.error();
    auto back = wb::decode_snapshot(*blob);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->state, state);
    EXPECT_EQ(back->next_device_id, 31);

    // Encoding the decoded state again must give a blob of the same length, and decoding that must
    // give the original state, so no value drifts across a second pass.
    auto again = wb::encode_snapshot(back->state, back->next_device_id);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->size(), blob->size());
    auto back2 = wb::decode_snapshot(*again);
    ASSERT_TRUE(back2.ok());
    EXPECT_EQ(back2->state, state);
}

TEST(SnapshotCodec, OptionalValuesAbsentAndPresent) {
    // device present with every inner optional absent, then each one present
    wb::PersistedBackendState s;
    // A default-constructed device sets the device's present tag while both address tags and every
    // inner optional stay absent.
    s.device = wb::DeviceRecord{};
    auto blob = wb::encode_snapshot(s, 0);
    ASSERT_TRUE(blob.ok());
    // 2 tags + u32 + 3 x (len + 64) + u32 + 64 + 32 + tag + text len + 3 x u32 + i64 + tag + tag + u32
    const std::size_t device_size = 2 + 4 + 3 * 72 + 4 + 64 + 32 + 1 + 8 + 12 + 8 + 1 + 1 + 4;
    // The 134 already counts the device tag byte, now 1 instead of 0, and device_size adds 357
    // bytes of body.
    EXPECT_EQ(blob->size(), 134u + device_size);
    auto back = wb::decode_snapshot(*blob);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->state, s);

    auto full = full_state();
    auto full_blob = wb::encode_snapshot(full, 0);
    ASSERT_TRUE(full_blob.ok());
    auto full_back = wb::decode_snapshot(*full_blob);
    ASSERT_TRUE(full_back.ok());
    // The full state covers the present side of the account and latest-sync-key optionals.
    EXPECT_TRUE(full_back->state.device->account.has_value());
    EXPECT_TRUE(full_back->state.latest_sync_key_id.has_value());
}

TEST(SnapshotCodec, RepeatedKeyKeepsLaterValue) {
    // Sessions holds two entries with the same key 'k'; the 32 zero bytes after them are the empty
    // counts of fields 2-5, followed by the absent tag, ten counts, the absent device and counter
    // 5.
    Bytes blob = le64(0) + (le64(2) + le64(1) + "k" + le64(1) + "A" + le64(1) + "k" + le64(1) + "B") + Bytes(32, '\0') + Bytes(1, '\0') +
                 Bytes(80, '\0') + Bytes(1, '\0') + Bytes("\x05\x00\x00\x00", 4);
    auto back = wb::decode_snapshot(blob);
    ASSERT_TRUE(back.ok()) << back.error();
    // The duplicate key is not rejected: the second value overwrites the first, leaving one entry.
    ASSERT_EQ(back->state.sessions.size(), 1u);
    EXPECT_EQ(back->state.sessions.at("k"), "B");
    EXPECT_EQ(back->next_device_id, 5);
}

TEST(SnapshotCodec, TruncatedBlobsFail) {
    auto blob = wb::encode_snapshot(full_state(), 3);
    ASSERT_TRUE(blob.ok());
    // Cuts at 0, inside the first count, mid-blob and one byte short of the end all fail with the
    // same message.
    for (std::size_t len : {std::size_t{0}, std::size_t{7}, std::size_t{100}, blob->size() / 2, blob->size() - 5, blob->size() - 1}) {
        auto r = wb::decode_snapshot(std::string_view(*blob).substr(0, len));
        ASSERT_FALSE(r.ok()) << "length " << len;
        EXPECT_EQ(r.error(), "unexpected end of input") << "length " << len;
    }
    // 133 bytes leaves the 4-byte counter one byte short.
    EXPECT_FALSE(wb::decode_snapshot(empty_blob().substr(0, 133)).ok());
}

TEST(SnapshotCodec, CorruptedBlobsFailWithReason) {
    const Bytes tail_after_sessions = le64(0) + Bytes(32, '\0') + Bytes(1, '\0') + Bytes(80, '\0') + Bytes(1, '\0') + Bytes(4, '\0');
    struct Case {
        const char* name;
        Bytes blob;
        std::string error_part;
    };
    // Prekeys (field 2) holds one entry with key 0 and an empty record whose flag byte is 2,
    // outside the 0/1 range; the 24 zero bytes are the counts of fields 3-5.
    Bytes bad_flag = le64(0) + le64(0) + le64(1) + Bytes(4, '\0') + le64(0) + "\x02" + Bytes(24, '\0') + Bytes(1, '\0') + Bytes(80, '\0') +
                     Bytes(1, '\0') + Bytes(4, '\0');
    // The optional of field 6 carries tag 7 instead of 0 or 1.
    Bytes bad_tag = Bytes(48, '\0') + "\x07" + Bytes(80, '\0') + Bytes(1, '\0') + Bytes(4, '\0');
    // The two-byte session key is checked as UTF-8 and rejected while the key is read.
    Bytes bad_utf8 = le64(0) + le64(1) + le64(2) + "\xc3\x28" + le64(0) + tail_after_sessions;
    // A sessions count far beyond the bytes that remain must be reported as end of input.
    Bytes huge_count = le64(0) + le64(0xffffffffffffULL) + Bytes(200, '\0');
    // A key length near 2^64 must also report end of input, which a check of position plus length
    // that wrapped around would miss.
    Bytes huge_len = le64(1) + le64(0xfffffffffffffff0ULL) + Bytes(200, '\0');

    // a device whose identity key pair is 63 bytes long
    wb::PersistedBackendState with_device;
    with_device.device = wb::DeviceRecord{};
    Bytes short_key = *wb::encode_snapshot(with_device, 0);
    // The device body begins at 130; past the two absent address tags, the u32 registration id and
    // the 72-byte noise key lies the identity key's length prefix.
    const std::size_t identity_len_at = 130 + 2 + 4 + 72;
    // A 63-byte key pair is rejected, and the error must name that length.
    short_key.replace(identity_len_at, 8, le64(63));

    Bytes bad_account_state;
    {
        wb::PersistedBackendState s;
        s.device = wb::DeviceRecord{};
        s.device->account = Bytes("\x08\x01", 2);  // field 1 as a number, not bytes
        bad_account_state = *wb::encode_snapshot(s, 0);
    }

    const Case cases[] = {
        {"flag", bad_flag, "flag byte 2"},
        {"tag", bad_tag, "tag 7"},
        {"utf8", bad_utf8, "UTF-8"},
        {"huge count", huge_count, "unexpected end of input"},
        {"huge length", huge_len, "unexpected end of input"},
        {"key pair", short_key, "63"},
        {"account", bad_account_state, "account record"},
    };
    // Each case must fail, and its error must contain the given part, so every failure keeps a
    // specific reason.
    for (const auto& c : cases) {
        auto r = wb::decode_snapshot(c.blob);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
    }
}

TEST(SnapshotCodec, AccountRecordValidation) {
    struct Case {
        Bytes bytes;
        bool ok;
    };
    const Case cases[] = {
        {"", true},
        {Bytes("\x0a\x00\x12\x01z", 5), true},
        {Bytes("\x28\x96\x01", 3), true},  // unknown varint field is skipped
        {Bytes("\x0a\x05"
               "ab",
               4),
         false},                                    // length past the end
        {Bytes("\x0d\x01\x02\x03\x04", 5), false},  // field 1 with fixed32 wire type
        {Bytes("\x0b", 1), false},                  // group wire type
        {Bytes("\x02\x00", 2), false},              // field number 0
        {Bytes("\x0a", 1), false},                  // missing length
    };
    // Only ok() is compared, so the messages of these failures are not pinned.
    for (const auto& c : cases) EXPECT_EQ(wb::validate_account_record(c.bytes).ok(), c.ok) << testing::PrintToString(c.bytes);
}

namespace {

// A writer of the stored layout, written from the layout's description and
// sharing nothing with the codec, so the fixtures below catch a codec that
// reads and writes the same wrong layout.
class Golden {
public:
    Golden& u8(std::uint8_t v) { return raw(v, 1); }
    Golden& u16(std::uint16_t v) { return raw(v, 2); }
    Golden& u32(std::uint32_t v) { return raw(v, 4); }
    Golden& u64(std::uint64_t v) { return raw(v, 8); }
    // Casting through uint32_t keeps the 32-bit two's-complement bytes of negative values, so -2
    // becomes fe ff ff ff.
    Golden& i32(std::int32_t v) { return raw(static_cast<std::uint32_t>(v), 4); }
    Golden& i64(std::int64_t v) { return raw(static_cast<std::uint64_t>(v), 8); }
    Golden& flag(bool v) { return u8(v ? 1 : 0); }
    Golden& absent() { return u8(0); }
    Golden& present() { return u8(1); }
    Golden& count(std::uint64_t n) { return u64(n); }
    // Texts and byte strings share one layout, an 8-byte length then the raw bytes; bytes() only
    // names the second use.
    Golden& text(std::string_view s) { return u64(s.size()).fixed(s); }
    Golden& bytes(std::string_view s) { return text(s); }
    // Appends raw bytes with no prefix, for text bodies and fixed-width arrays.
    Golden& fixed(std::string_view s) {
        out_.append(s);
        return *this;
    }
    Golden& filled(std::size_t n, std::uint8_t byte) {
        out_.append(n, static_cast<char>(byte));
        return *this;
    }
    // A key pair: one 64-byte string, private half then public half.
    Golden& key_pair(std::uint8_t seed) {
        u64(64);
        for (int i = 0; i < 32; ++i) u8(static_cast<std::uint8_t>(seed + i));
        for (int i = 0; i < 32; ++i) u8(static_cast<std::uint8_t>(seed + 100 + i));
        return *this;
    }
    // An address is two texts, a u8 agent, a u16 device and a u16 integrator, with the server
    // fixed to s.whatsapp.net in these fixtures.
    Golden& address(std::string_view user, std::uint8_t agent, std::uint16_t device, std::uint16_t integrator) {
        return text(user).text("s.whatsapp.net").u8(agent).u16(device).u16(integrator);
    }
    const Bytes& bytes() const { return out_; }

private:
    // Writes the low `width` bytes of `v` least significant first; higher bits are dropped.
    Golden& raw(std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        return *this;
    }
    Bytes out_;
};

// Values whose every byte differs, so a swapped, narrowed or reordered field shows.
constexpr std::int64_t kTimeA = 0x0102030405060708LL;
constexpr std::int64_t kTimeB = -0x1112131415161718LL;
constexpr std::int64_t kTimeC = 0x2122232425262728LL;
// The same account bytes full_state uses; they must pass the account-record check for the fixture
// to decode.
const Bytes kAccount("\x0a\x02hi\x12\x00\x1a\x01x\x22\x00", 11);

// One entry in every map; `optionals` sets every optional value inside the
// state (the device is present in both, with or without its own optionals).
wb::PersistedBackendState one_of_each(bool optionals) {
    wb::PersistedBackendState s;
    std::array<std::uint8_t, 32> ik{};
    ik.fill(0xab);
    s.identities["id-addr"] = ik;
    s.sessions["sess-addr"] = Bytes("\x00\xff", 2);
    s.prekeys[0x0a0b0c0d] = {"pre", true};
    s.signed_prekeys[0x01020304] = "signed";
    s.sender_keys["sk-name"] = "sender";
    s.sync_keys["sk-id"] = {"keydata", "fp", kTimeA};
    if (optionals) s.latest_sync_key_id = Bytes("latest");
    wb::HashState h;
    // Every byte of the version differs, so the order of its 8-byte little-endian write is
    // checked.
    h.version = 0x0807060504030201ULL;
    h.hash.fill(0x5a);
    h.index_value_map["idx"] = "val";
    s.app_state_versions["regular"] = h;
    s.mutation_macs[{"coll", "imac"}] = "vmac";
    // Device 0x0203 and integrator 0x0405 make the order of the two u16 fields and their byte
    // order visible.
    s.skdm_recipients["grp@g.us"] = {wb::JidAddress{"rcpt", "s.whatsapp.net", 9, 0x0203, 0x0405}};
    s.lid_mappings["99@lid"] = {"99@lid", "123", kTimeB, kTimeC, "usync"};
    s.pn_to_lid["123"] = "99@lid";
    s.base_keys[{"bk-addr", "bk-msg"}] = "base";
    s.device_lists["dl-user"] = {"dl-user",
                                 {{0x31323334, optionals ? std::optional<std::uint32_t>(0x41424344) : std::nullopt}},
                                 kTimeA,
                                 optionals ? std::optional<std::string>("phash") : std::nullopt};
    s.forget_marks["fm-group"] = {"participant"};
    s.tc_tokens["tc-jid"] = {"token", kTimeB, optionals ? std::optional<std::int64_t>(kTimeC) : std::nullopt};
    s.sent_messages[{"chat", "msg"}] = {"payload", kTimeC};
    wb::DeviceRecord d;
    if (optionals) {
        d.pn = wb::JidAddress{"pn", "s.whatsapp.net", 1, 0x0506, 0x0708};
        d.lid = wb::JidAddress{"lid", "s.whatsapp.net", 2, 0x090a, 0x0b0c};
        d.account = kAccount;
        d.edge_routing_info = "route";
        d.props_hash = "props";
    }
    d.registration_id = 0x51525354;
    d.noise_key = key_pair(1);
    d.identity_key = key_pair(2);
    d.signed_pre_key = key_pair(3);
    d.signed_pre_key_id = 0x61626364;
    d.signed_pre_key_signature.fill(0x44);
    d.adv_secret_key.fill(0x33);
    d.push_name = "Büro";
    d.app_version_primary = 0x71727374;
    d.app_version_secondary = 0x75767778;
    d.app_version_tertiary = 0x797a7b7c;
    d.app_version_last_fetched_ms = kTimeB;
    d.next_pre_key_id = 0x7d7e7f80;
    s.device = d;
    return s;
}

Bytes one_of_each_bytes(bool optionals, std::int32_t counter) {
    Golden g;
    // Field 0 writes the 32-byte identity key raw, without a length prefix.
    g.count(1).text("id-addr").filled(32, 0xab);                         // 0 identities
    g.count(1).text("sess-addr").bytes(Bytes("\x00\xff", 2));            // 1 sessions
    g.count(1).u32(0x0a0b0c0d).bytes("pre").flag(true);                  // 2 prekeys
    g.count(1).u32(0x01020304).bytes("signed");                          // 3 signed_prekeys
    g.count(1).text("sk-name").bytes("sender");                          // 4 sender_keys
    g.count(1).bytes("sk-id").bytes("keydata").bytes("fp").i64(kTimeA);  // 5 sync_keys
    if (optionals) g.present().bytes("latest");                          // 6 latest_sync_key_id
    else g.absent();
    // Each app state is the u64 version, then its 128-byte hash raw, then the count and entries of
    // its index map.
    g.count(1)
        .text("regular")
        .u64(0x0807060504030201ULL)
        .filled(128, 0x5a)  // 7 app_state_versions
        .count(1)
        .text("idx")
        .bytes("val");
    g.count(1).text("coll").bytes("imac").bytes("vmac");                      // 8 mutation_macs
    // Each recipient list is a count followed by the addresses.
    g.count(1).text("grp@g.us").count(1).address("rcpt", 9, 0x0203, 0x0405);  // 9 skdm_recipients
    g.count(1)
        .text("99@lid")
        .text("99@lid")
        .text("123")
        .i64(kTimeB)
        .i64(kTimeC)  // 10 lid_mappings
        .text("usync");
    g.count(1).text("123").text("99@lid");                                // 11 pn_to_lid
    g.count(1).text("bk-addr").text("bk-msg").bytes("base");              // 12 base_keys
    // A device-list entry repeats the user inside its record, then the device count, each id with
    // its optional u32, the i64 timestamp and the optional hash text.
    g.count(1).text("dl-user").text("dl-user").count(1).u32(0x31323334);  // 13 device_lists
    if (optionals) g.present().u32(0x41424344);
    else g.absent();
    g.i64(kTimeA);
    if (optionals) g.present().text("phash");
    else g.absent();
    g.count(1).text("fm-group").count(1).text("participant");  // 14 forget_marks
    g.count(1).text("tc-jid").bytes("token").i64(kTimeB);      // 15 tc_tokens
    if (optionals) g.present().i64(kTimeC);
    else g.absent();
    g.count(1).text("chat").text("msg").bytes("payload").i64(kTimeC);  // 16 sent_messages
    // Field 17 is the device optional, present in both fixtures; inside it the pn and lid
    // addresses are optionals of their own.
    g.present();                                                       // 17 device
    if (optionals) g.present().address("pn", 1, 0x0506, 0x0708).present().address("lid", 2, 0x090a, 0x0b0c);
    else g.absent().absent();
    // Key pairs are 64-byte strings with a length prefix, while the signature (64 bytes) and
    // secret (32 bytes) are raw fixed bytes.
    g.u32(0x51525354).key_pair(1).key_pair(2).key_pair(3).u32(0x61626364).filled(64, 0x44).filled(32, 0x33);
    if (optionals) g.present().bytes(kAccount);
    else g.absent();
    // The push name is written as text, so its prefix counts UTF-8 bytes, not characters.
    g.text("Büro").u32(0x71727374).u32(0x75767778).u32(0x797a7b7c).i64(kTimeB);
    if (optionals) g.present().bytes("route").present().text("props");
    else g.absent().absent();
    g.u32(0x7d7e7f80);
    g.i32(counter);  // the device counter
    return g.bytes();
}

}  // namespace

// Both directions against fixtures built from the layout alone: the encoder
// must write exactly these bytes and the decoder must read them back.
TEST(SnapshotCodec, GoldenFixturesWithEveryOptionalPresentAndAbsent) {
    for (bool optionals : {true, false}) {
        SCOPED_TRACE(optionals ? "every optional present" : "every optional absent");
        const auto state = one_of_each(optionals);
        // A negative counter whose bytes all differ shows both the sign handling and the byte
        // order of the final i32.
        const Bytes golden = one_of_each_bytes(optionals, -0x12345678);
        auto encoded = wb::encode_snapshot(state, -0x12345678);
        ASSERT_TRUE(encoded.ok()) << encoded.error();
        // Finds the first differing offset to report, since the equality failure alone would not
        // show where the layouts part.
        const auto differs = std::mismatch(encoded->begin(), encoded->end(), golden.begin(), golden.end());
        EXPECT_EQ(*encoded, golden) << "first difference at byte " << (differs.first - encoded->begin());
        // The golden bytes are decoded too, so a decoder that reads only what this encoder writes
        // is still caught.
        auto decoded = wb::decode_snapshot(golden);
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        EXPECT_EQ(decoded->state, state);
        EXPECT_EQ(decoded->next_device_id, -0x12345678);
    }
}
