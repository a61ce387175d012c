#include "channels/whatsapp_backend/snapshot_codec.h"

#include <gtest/gtest.h>

namespace wb = vt::channels::whatsapp_backend;
using wb::Bytes;

namespace {

Bytes le64(std::uint64_t v) {
    Bytes b;
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return b;
}

Bytes empty_blob() { return Bytes(48, '\0') + Bytes(1, '\0') + Bytes(80, '\0') + Bytes(1, '\0') + Bytes("\x01\x00\x00\x00", 4); }

wb::JidAddress addr(std::string user, std::uint16_t device) {
    return wb::JidAddress{std::move(user), "s.whatsapp.net", 1, device, 7};
}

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
    s.identities["222@lid.1"] = {};
    s.sessions["111.0"] = Bytes("\x00\xff\x10", 3);
    s.prekeys[5] = {"pk5", true};
    s.prekeys[6] = {"", false};
    s.signed_prekeys[1] = "spk";
    s.sender_keys["group::me"] = "sk";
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
    d.push_name = "Büro";
    d.app_version_primary = 2;
    d.app_version_secondary = 3000;
    d.app_version_tertiary = 1;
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

    auto padded = wb::decode_snapshot(empty_blob() + "trailing junk");
    ASSERT_TRUE(padded.ok()) << padded.error();
    EXPECT_EQ(padded->state, wb::PersistedBackendState{});
    EXPECT_EQ(padded->next_device_id, 1);

    auto negative = wb::encode_snapshot({}, -2);
    ASSERT_TRUE(negative.ok());
    EXPECT_EQ(negative->substr(130), Bytes("\xfe\xff\xff\xff", 4));
}

TEST(SnapshotCodec, SingleEntriesHaveExactLayout) {
    wb::PersistedBackendState s;
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i + 1);
    s.identities["a"] = key;
    auto blob = wb::encode_snapshot(s, 1);
    ASSERT_TRUE(blob.ok());
    Bytes identities = le64(1) + le64(1) + "a" + Bytes(reinterpret_cast<const char*>(key.data()), 32);
    EXPECT_EQ(identities.size(), 49u);
    EXPECT_EQ(blob->substr(0, 49), identities);
    EXPECT_EQ(blob->size(), 134u + 49u - 8u);

    wb::PersistedBackendState p;
    p.prekeys[0x01020304] = {"", true};
    blob = wb::encode_snapshot(p, 1);
    ASSERT_TRUE(blob.ok());
    // field 2 starts after two empty maps: count, key, empty record, flag
    EXPECT_EQ(blob->substr(16, 8 + 4 + 8 + 1), le64(1) + Bytes("\x04\x03\x02\x01", 4) + Bytes(8, '\0') + "\x01");

    wb::PersistedBackendState r;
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
    s.device = wb::DeviceRecord{};
    auto blob = wb::encode_snapshot(s, 0);
    ASSERT_TRUE(blob.ok());
    // 2 tags + u32 + 3 x (len + 64) + u32 + 64 + 32 + tag + text len + 3 x u32 + i64 + tag + tag + u32
    const std::size_t device_size = 2 + 4 + 3 * 72 + 4 + 64 + 32 + 1 + 8 + 12 + 8 + 1 + 1 + 4;
    EXPECT_EQ(blob->size(), 134u + device_size);
    auto back = wb::decode_snapshot(*blob);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->state, s);

    auto full = full_state();
    auto full_blob = wb::encode_snapshot(full, 0);
    ASSERT_TRUE(full_blob.ok());
    auto full_back = wb::decode_snapshot(*full_blob);
    ASSERT_TRUE(full_back.ok());
    EXPECT_TRUE(full_back->state.device->account.has_value());
    EXPECT_TRUE(full_back->state.latest_sync_key_id.has_value());
}

TEST(SnapshotCodec, RepeatedKeyKeepsLaterValue) {
    Bytes blob = le64(0) + (le64(2) + le64(1) + "k" + le64(1) + "A" + le64(1) + "k" + le64(1) + "B") +
                 Bytes(32, '\0') + Bytes(1, '\0') + Bytes(80, '\0') + Bytes(1, '\0') + Bytes("\x05\x00\x00\x00", 4);
    auto back = wb::decode_snapshot(blob);
    ASSERT_TRUE(back.ok()) << back.error();
    ASSERT_EQ(back->state.sessions.size(), 1u);
    EXPECT_EQ(back->state.sessions.at("k"), "B");
    EXPECT_EQ(back->next_device_id, 5);
}

TEST(SnapshotCodec, TruncatedBlobsFail) {
    auto blob = wb::encode_snapshot(full_state(), 3);
    ASSERT_TRUE(blob.ok());
    for (std::size_t len : {std::size_t{0}, std::size_t{7}, std::size_t{100}, blob->size() / 2, blob->size() - 5, blob->size() - 1}) {
        auto r = wb::decode_snapshot(std::string_view(*blob).substr(0, len));
        ASSERT_FALSE(r.ok()) << "length " << len;
        EXPECT_EQ(r.error(), "unexpected end of input") << "length " << len;
    }
    EXPECT_FALSE(wb::decode_snapshot(empty_blob().substr(0, 133)).ok());
}

TEST(SnapshotCodec, CorruptedBlobsFailWithReason) {
    const Bytes tail_after_sessions = le64(0) + Bytes(32, '\0') + Bytes(1, '\0') + Bytes(80, '\0') + Bytes(1, '\0') + Bytes(4, '\0');
    struct Case {
        const char* name;
        Bytes blob;
        std::string error_part;
    };
    Bytes bad_flag = le64(0) + le64(0) + le64(1) + Bytes(4, '\0') + le64(0) + "\x02" + Bytes(24, '\0') + Bytes(1, '\0') +
                     Bytes(80, '\0') + Bytes(1, '\0') + Bytes(4, '\0');
    Bytes bad_tag = Bytes(48, '\0') + "\x07" + Bytes(80, '\0') + Bytes(1, '\0') + Bytes(4, '\0');
    Bytes bad_utf8 = le64(0) + le64(1) + le64(2) + "\xc3\x28" + le64(0) + tail_after_sessions;
    Bytes huge_count = le64(0) + le64(0xffffffffffffULL) + Bytes(200, '\0');
    Bytes huge_len = le64(1) + le64(0xfffffffffffffff0ULL) + Bytes(200, '\0');

    // a device whose identity key pair is 63 bytes long
    wb::PersistedBackendState with_device;
    with_device.device = wb::DeviceRecord{};
    Bytes short_key = *wb::encode_snapshot(with_device, 0);
    const std::size_t identity_len_at = 130 + 2 + 4 + 72;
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
        {Bytes("\x28\x96\x01", 3), true},   // unknown varint field is skipped
        {Bytes("\x0a\x05" "ab", 4), false},     // length past the end
        {Bytes("\x0d\x01\x02\x03\x04", 5), false},  // field 1 with fixed32 wire type
        {Bytes("\x0b", 1), false},           // group wire type
        {Bytes("\x02\x00", 2), false},       // field number 0
        {Bytes("\x0a", 1), false},           // missing length
    };
    for (const auto& c : cases) EXPECT_EQ(wb::validate_account_record(c.bytes).ok(), c.ok) << testing::PrintToString(c.bytes);
}
