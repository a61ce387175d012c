/*
 * Tests the per-channel WhatsApp session store, which keeps every record in memory and writes the
 * whole state as one sealed snapshot row per channel in an SQLite file. Each test opens a store
 * through the fixture and drives it with run_awaitable. A second raw connection, Peek, inspects
 * the rows, adds triggers that count or refuse writes, and plants hand-made blobs. The tests check
 * which calls write and what survives a failed write. They also cover how stored blobs are read
 * back on reopen, replacement of legacy tables, debug snapshots, and two channels sharing one
 * sealing key when first opened together.
 */
#include "channels/whatsapp_backend/session_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "channels/whatsapp_backend/snapshot_codec.h"
#include "channels/whatsapp_backend/snapshot_seal.h"
#include "shell/credential_store.h"
#include "support/run_awaitable.h"
#include "support/test_env.h"

namespace vt {
namespace {

namespace wb = channels::whatsapp_backend;
using test::run_awaitable;
using wb::AppDbBackedMemoryBackend;
using wb::Bytes;
using wb::JidAddress;
using StorePtr = std::shared_ptr<AppDbBackedMemoryBackend>;

// A second connection on the same file, as the front end has one.
class Peek {
public:
    explicit Peek(const std::filesystem::path& path) {
        // The busy timeout lets this connection wait for the store's own connection to release its
        // lock, instead of failing at once with SQLITE_BUSY.
        sqlite3_open(path.c_str(), &db_);
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Peek() { sqlite3_close(db_); }
    void exec(const std::string& sql) {
        char* error = nullptr;
        // A failure reports SQLite's error text followed by the statement, so a broken setup
        // statement shows what was run.
        ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
    }
    // The first column of each row, as bytes; "NULL" for a null.
    std::vector<std::string> column(const std::string& sql, std::vector<std::string> binds = {}) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
        for (std::size_t i = 0; i < binds.size(); ++i) {
            // Every bind is a blob, with SQLITE_TRANSIENT so SQLite takes its own copy of the
            // bytes. Because the loop below stops at anything but SQLITE_ROW, this method also
            // runs INSERTs with blob parameters and then returns an empty vector.
            sqlite3_bind_blob(st, static_cast<int>(i + 1), binds[i].data(), static_cast<int>(binds[i].size()), SQLITE_TRANSIENT);
        }
        std::vector<std::string> out;
        while (sqlite3_step(st) == SQLITE_ROW) {
            if (sqlite3_column_type(st, 0) == SQLITE_NULL) {
                out.push_back("NULL");
                continue;
            }
            const void* data = sqlite3_column_blob(st, 0);
            // Integer results come back as their text form, so "SELECT count(*)" over two rows
            // reads as "2". That is why callers compare counts with strings.
            out.emplace_back(static_cast<const char*>(data), static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
        }
        sqlite3_finalize(st);
        return out;
    }
    std::string blob(const std::string& channel) {
        // Reads the snapshot blob of the channel 'ch', or gives an empty string when that row
        // doesn't exist.
        auto rows = column("SELECT snapshot_blob FROM whatsapp_session_snapshots WHERE channel_id = 'ch'");
        (void)channel;
        return rows.empty() ? "" : rows[0];
    }
    // Reads the row count of the writes table that count_writes fills, parsing "5" into 5 with
    // stoi.
    int writes() { return std::stoi(column("SELECT count(*) FROM writes")[0]); }

private:
    sqlite3* db_ = nullptr;
};

// Device maker handed to the store: its registration id 4242 and push name let tests recognise a
// record made by the client rather than one loaded or saved.
wb::DeviceRecord fresh_device() {
    wb::DeviceRecord d;
    d.registration_id = 4242;
    d.push_name = "made by the client";
    return d;
}

// Hash-state maker with version 99, so a collection that reports version 99 was served the client
// default.
wb::HashState default_hash() {
    wb::HashState h;
    h.version = 99;
    return h;
}

class SessionStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The database lives in cfg/VaxoTrel while the credential store is rooted one level up at
        // cfg. The first test checks that opening creates this folder with mode 0700.
        folder = home.path() / "cfg" / "VaxoTrel";
        db_path = folder / "vaxo-trel.db";
        credentials = std::make_shared<shell::CredentialStore>(home.path() / "cfg");
    }

    Result<StorePtr> try_open() {
        wb::ClientRecordMakers makers{&fresh_device, &default_hash};
        // The channel id "ch" matches the id Peek::blob queries, so every fixture-opened store is
        // the one Peek reads.
        return run_awaitable(AppDbBackedMemoryBackend::open(db_path, "ch", credentials, makers));
    }
    StorePtr open() {
        auto store = try_open();
        EXPECT_TRUE(store.ok()) << store.error();
        // The EXPECT records a failed opening, and the null return lets the caller's ASSERT_TRUE
        // stop the test.
        return store.ok() ? *store : nullptr;
    }
    // Counts every write of a snapshot row from here on.
    void count_writes(Peek& peek) {
        peek.exec("CREATE TABLE IF NOT EXISTS writes(x)");
        // One trigger for inserts and one for updates: the first write of a channel inserts its
        // row and later writes update it, so together they count every snapshot write.
        peek.exec("CREATE TRIGGER IF NOT EXISTS w1 AFTER INSERT ON whatsapp_session_snapshots BEGIN INSERT INTO writes VALUES(1); END");
        peek.exec("CREATE TRIGGER IF NOT EXISTS w2 AFTER UPDATE ON whatsapp_session_snapshots BEGIN INSERT INTO writes VALUES(1); END");
    }

    test::TempHome home;
    // Points the session bus at a path that does not exist, so no code in these tests can reach a
    // real session bus.
    test::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent/vaxotrel-test-bus")};
    std::filesystem::path folder;
    std::filesystem::path db_path;
    std::shared_ptr<shell::CredentialStore> credentials;
};

TEST_F(SessionStoreTest, ChangesPersistSealedAcrossReopen) {
    auto store = open();
    ASSERT_TRUE(store);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // Only the permission bits are compared: the folder must be owner-only 0700 and the database
    // file 0600.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(db_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Peek peek(db_path);
    // Opening creates both tables and writes nothing.
    EXPECT_EQ(peek.column("SELECT count(*) FROM whatsapp_session_snapshots")[0], "0");
    EXPECT_EQ(peek.column("SELECT count(*) FROM whatsapp_session_debug_snapshots")[0], "0");
    // Before any device is created the counter reads 1. After create_device returns 1, a reopened
    // store reports 2, which shows the counter itself persists.
    EXPECT_EQ(store->next_device_id(), 1);

    wb::IdentityKey ik{};
    ik.fill(7);
    ASSERT_TRUE(run_awaitable(store->put_identity("111@s.whatsapp.net.0", ik)));
    ASSERT_TRUE(run_awaitable(store->put_session("111@s.whatsapp.net.0", "SECRET-SESSION-RECORD")));
    ASSERT_TRUE(run_awaitable(store->store_prekey(5, "pk5", true)));
    ASSERT_TRUE(run_awaitable(store->store_signed_prekey(1, "spk1")));
    ASSERT_TRUE(run_awaitable(store->put_sender_key("grp:111", "sk")));
    ASSERT_TRUE(run_awaitable(store->set_sync_key("K1", wb::AppStateSyncKey{"data", "fp", 3})));
    ASSERT_TRUE(run_awaitable(store->set_version("regular", default_hash())));
    ASSERT_TRUE(run_awaitable(store->put_mutation_macs("regular", 1, {{"i1", "v1"}})));
    ASSERT_TRUE(run_awaitable(store->add_skdm_recipients("g@g.us", {JidAddress{"1", "s.whatsapp.net", 0, 2, 0}})));
    ASSERT_TRUE(run_awaitable(store->put_lid_mapping(wb::LidMapping{"L1", "P1", 1, 2, "usync"})));
    ASSERT_TRUE(run_awaitable(store->save_base_key("a", "m", "bk")));
    ASSERT_TRUE(run_awaitable(store->update_device_list(wb::DeviceListRecord{"u", {{1, 5u}}, 9, "h"})));
    ASSERT_TRUE(run_awaitable(store->mark_forget_sender_key("g@g.us", "p1")));
    ASSERT_TRUE(run_awaitable(store->put_tc_token("j", wb::TcTokenEntry{"tok", 10, std::nullopt})));
    ASSERT_TRUE(run_awaitable(store->store_sent_message("c", "id", "payload")));
    auto created = run_awaitable(store->create_device());
    ASSERT_TRUE(created);
    EXPECT_EQ(*created, 1);

    // The row is sealed: none of the session's bytes show.
    const std::string row = peek.blob("ch");
    EXPECT_TRUE(wb::is_sealed(row));
    EXPECT_EQ(row.find("SECRET-SESSION-RECORD"), std::string::npos);
    // The sealing key now exists in the credential store, created on demand by the first sealed
    // write.
    EXPECT_TRUE(credentials->get(wb::kSealKeyName).value().has_value());

    store.reset();
    auto again = open();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->next_device_id(), 2);
    EXPECT_EQ(run_awaitable(again->load_identity("111@s.whatsapp.net.0")), std::optional<wb::IdentityKey>(ik));
    EXPECT_EQ(run_awaitable(again->get_session("111@s.whatsapp.net.0")), std::optional<Bytes>("SECRET-SESSION-RECORD"));
    EXPECT_TRUE(run_awaitable(again->has_session("111@s.whatsapp.net.0")));
    EXPECT_EQ(run_awaitable(again->load_prekey(5)), std::optional<Bytes>("pk5"));
    EXPECT_EQ(run_awaitable(again->load_signed_prekey(1)), std::optional<Bytes>("spk1"));
    EXPECT_EQ(run_awaitable(again->get_sender_key("grp:111")), std::optional<Bytes>("sk"));
    EXPECT_EQ(run_awaitable(again->get_latest_sync_key_id()), std::optional<Bytes>("K1"));
    EXPECT_EQ(run_awaitable(again->get_mutation_mac("regular", "i1")), std::optional<Bytes>("v1"));
    EXPECT_EQ(run_awaitable(again->get_skdm_recipients("g@g.us")).size(), 1u);
    EXPECT_EQ(run_awaitable(again->get_pn_mapping("P1"))->lid, "L1");
    EXPECT_TRUE(run_awaitable(again->has_same_base_key("a", "m", "bk")));
    EXPECT_EQ(run_awaitable(again->get_devices("u"))->phash, std::optional<std::string>("h"));
    EXPECT_EQ(run_awaitable(again->get_tc_token("j"))->token, "tok");
    // take_sent_message returns the payload and removes it, as the second take in ProtocolRules
    // shows.
    EXPECT_EQ(run_awaitable(again->take_sent_message("c", "id")).value(), std::optional<Bytes>("payload"));
    auto device = run_awaitable(again->load_device());
    ASSERT_TRUE(device);
    EXPECT_EQ(device->registration_id, 4242u);
}

TEST_F(SessionStoreTest, SignalAndAppStateRules) {
    auto store = open();
    ASSERT_TRUE(store);
    // With no prekeys stored the maximum id is 0.
    EXPECT_EQ(run_awaitable(store->get_max_prekey_id()), 0u);
    ASSERT_TRUE(run_awaitable(store->store_prekeys({{5, "a"}, {4294967295u, "b"}}, false)));
    // The largest 32-bit id must come back whole, with no sign or width loss.
    EXPECT_EQ(run_awaitable(store->get_max_prekey_id()), 4294967295u);
    EXPECT_TRUE(run_awaitable(store->load_all_signed_prekeys()).empty());

    EXPECT_FALSE(run_awaitable(store->has_session("x")));
    ASSERT_TRUE(run_awaitable(store->put_session("x", "s")));
    EXPECT_TRUE(run_awaitable(store->has_session("x")));
    ASSERT_TRUE(run_awaitable(store->delete_session("x")));
    EXPECT_FALSE(run_awaitable(store->has_session("x")));

    ASSERT_TRUE(run_awaitable(store->set_sync_key("B", {})));
    ASSERT_TRUE(run_awaitable(store->set_sync_key("A", {})));
    // The latest key is the one set last, not the greatest: "A" sorts before "B" and still wins.
    EXPECT_EQ(run_awaitable(store->get_latest_sync_key_id()), std::optional<Bytes>("A"));

    // A collection without a version gets the client's default, which is not stored.
    EXPECT_EQ(run_awaitable(store->get_version("never")).version, 99u);

    ASSERT_TRUE(run_awaitable(store->put_mutation_macs("c1", 1, {{"i", "v1"}, {"i", "v2"}, {"j", "w"}})));
    ASSERT_TRUE(run_awaitable(store->put_mutation_macs("c2", 1, {{"i", "other"}})));
    // Within one batch a repeated index keeps its last value, so "i" reads "v2". Collection "c2"
    // holds its own "i" apart from "c1".
    EXPECT_EQ(run_awaitable(store->get_mutation_mac("c1", "i")), std::optional<Bytes>("v2"));
    // Deleting an index that was never stored is not an error; the other indexes and collections
    // stay as they were.
    ASSERT_TRUE(run_awaitable(store->delete_mutation_macs("c1", {"i", "absent"})));
    EXPECT_EQ(run_awaitable(store->get_mutation_mac("c1", "i")), std::nullopt);
    EXPECT_EQ(run_awaitable(store->get_mutation_mac("c1", "j")), std::optional<Bytes>("w"));
    EXPECT_EQ(run_awaitable(store->get_mutation_mac("c2", "i")), std::optional<Bytes>("other"));

    // Creating the device twice numbers both calls and keeps the first record.
    EXPECT_EQ(run_awaitable(store->create_device()).value(), 1);
    ASSERT_TRUE(run_awaitable(store->save_device([] {
        auto d = fresh_device();
        d.push_name = "saved";
        return d;
    }())));
    EXPECT_EQ(run_awaitable(store->create_device()).value(), 2);
    EXPECT_EQ(run_awaitable(store->load_device())->push_name, "saved");
    EXPECT_TRUE(run_awaitable(store->device_exists()));
}

TEST_F(SessionStoreTest, ProtocolRules) {
    auto store = open();
    ASSERT_TRUE(store);
    const JidAddress a{"1", "s.whatsapp.net", 0, 1, 0}, a2{"1", "s.whatsapp.net", 0, 2, 0}, b{"2", "s.whatsapp.net", 0, 0, 0};
    EXPECT_TRUE(run_awaitable(store->get_skdm_recipients("g")).empty());
    ASSERT_TRUE(run_awaitable(store->add_skdm_recipients("g", {b})));
    // The result b, a, a2 shows duplicates dropped in first-seen order, with b kept from the
    // earlier call. a and a2 differ only in their fourth field and both count as distinct
    // recipients.
    ASSERT_TRUE(run_awaitable(store->add_skdm_recipients("g", {a, a, b, a2})));
    EXPECT_EQ(run_awaitable(store->get_skdm_recipients("g")), (std::vector<JidAddress>{b, a, a2}));
    ASSERT_TRUE(run_awaitable(store->clear_skdm_recipients("g")));
    EXPECT_TRUE(run_awaitable(store->get_skdm_recipients("g")).empty());

    // A LID that changes its number drops the old number; a number that moves to another LID follows it.
    ASSERT_TRUE(run_awaitable(store->put_lid_mapping({"L1", "P1", 0, 0, ""})));
    ASSERT_TRUE(run_awaitable(store->put_lid_mapping({"L1", "P2", 0, 0, ""})));
    // Remapping L1 from P1 to P2 removes the P1 lookup entirely instead of leaving a stale reverse
    // entry.
    EXPECT_EQ(run_awaitable(store->get_pn_mapping("P1")), std::nullopt);
    EXPECT_EQ(run_awaitable(store->get_pn_mapping("P2"))->lid, "L1");
    ASSERT_TRUE(run_awaitable(store->put_lid_mapping({"L2", "P2", 0, 0, ""})));
    EXPECT_EQ(run_awaitable(store->get_pn_mapping("P2"))->lid, "L2");
    // After P2 moved to L2, the forward entry of L1 still names P2. Two mappings therefore remain:
    // L1 to P2 and L2 to P2.
    EXPECT_EQ(run_awaitable(store->get_lid_mapping("L1"))->phone_number, "P2");
    EXPECT_EQ(run_awaitable(store->get_all_lid_mappings()).size(), 2u);
    EXPECT_EQ(run_awaitable(store->get_pn_mapping("never")), std::nullopt);

    struct BaseKeyCase {
        Bytes probe;
        bool same;
    };
    EXPECT_FALSE(run_awaitable(store->has_same_base_key("a", "m", "key")));
    ASSERT_TRUE(run_awaitable(store->save_base_key("a", "m", "old")));
    ASSERT_TRUE(run_awaitable(store->save_base_key("a", "m", "key")));
    // Only the key saved last matches, and the bytes must be equal: one changed byte ("kez"), an
    // extra byte ("key2") or the replaced "old" key all fail.
    for (const auto& c : std::vector<BaseKeyCase>{{"key", true}, {"kez", false}, {"key2", false}, {"old", false}}) {
        EXPECT_EQ(run_awaitable(store->has_same_base_key("a", "m", c.probe)), c.same) << c.probe;
    }
    // Addresses are compared exactly, so "A" is not the address "a".
    EXPECT_FALSE(run_awaitable(store->has_same_base_key("A", "m", "key")));

    ASSERT_TRUE(run_awaitable(store->mark_forget_sender_key("g", "p2")));
    ASSERT_TRUE(run_awaitable(store->mark_forget_sender_key("g", "p1")));
    ASSERT_TRUE(run_awaitable(store->mark_forget_sender_key("g", "p2")));
    // Marks come back deduplicated in first-mark order, p2 then p1. Consuming clears them, so a
    // second consume is empty.
    EXPECT_EQ(run_awaitable(store->consume_forget_marks("g")).value(), (std::vector<std::string>{"p2", "p1"}));
    EXPECT_TRUE(run_awaitable(store->consume_forget_marks("g")).value().empty());

    // Sweeps keep entries whose time equals the cut-off.
    EXPECT_EQ(run_awaitable(store->delete_expired_tc_tokens(100)).value(), 0u);
    for (std::int64_t t : {98, 99, 100, 101}) {
        ASSERT_TRUE(run_awaitable(store->put_tc_token("j" + std::to_string(t), {"t", t, std::nullopt})));
    }
    // With cut-off 100, tokens at 98 and 99 go and 100 and 101 stay, giving 2.
    EXPECT_EQ(run_awaitable(store->delete_expired_tc_tokens(100)).value(), 2u);
    auto jids = run_awaitable(store->get_all_tc_token_jids());
    // Sorted first because the order of the returned jids is not fixed by the store.
    std::sort(jids.begin(), jids.end());
    EXPECT_EQ(jids, (std::vector<std::string>{"j100", "j101"}));

    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(run_awaitable(store->store_sent_message("c", "1", "first")));
    ASSERT_TRUE(run_awaitable(store->store_sent_message("c", "1", "second")));
    // A second store with the same chat and id replaces the first payload. Both were stored just
    // now, so a cut-off a minute back removes none.
    EXPECT_EQ(run_awaitable(store->delete_expired_sent_messages(now - 60)).value(), 0u);
    EXPECT_EQ(run_awaitable(store->take_sent_message("c", "1")).value(), std::optional<Bytes>("second"));
    EXPECT_EQ(run_awaitable(store->take_sent_message("c", "1")).value(), std::nullopt);
    ASSERT_TRUE(run_awaitable(store->store_sent_message("c", "2", "x")));
    // A cut-off an hour ahead covers the message just stored, so exactly one is removed.
    EXPECT_EQ(run_awaitable(store->delete_expired_sent_messages(now + 3600)).value(), 1u);
}

TEST_F(SessionStoreTest, EveryChangeWritesOnceAndAFailedWriteKeepsTheChange) {
    auto store = open();
    ASSERT_TRUE(store);
    // The first put_session inserts the row before the triggers exist, so every write counted
    // below is an update.
    ASSERT_TRUE(run_awaitable(store->put_session("s", "r")));
    Peek peek(db_path);
    count_writes(peek);

    // Changes that change nothing still write once; reads and an empty batch never write.
    ASSERT_TRUE(run_awaitable(store->delete_session("absent")));
    ASSERT_TRUE(run_awaitable(store->delete_tc_token("absent")));
    ASSERT_TRUE(run_awaitable(store->put_mutation_macs("c", 1, {})));
    ASSERT_TRUE(run_awaitable(store->add_skdm_recipients("new", {})));
    EXPECT_EQ(run_awaitable(store->delete_expired_sent_messages(0)).value(), 0u);
    ASSERT_TRUE(run_awaitable(store->store_prekeys({}, true)));
    (void)run_awaitable(store->get_session("s"));
    // The count is 5: the two deletes of absent entries, the empty mutation and recipient lists,
    // and the sweep each write once. The empty prekey batch and the read write nothing.
    EXPECT_EQ(peek.writes(), 5);

    // The second write of a batch is refused: the batch stops there.
    peek.exec("CREATE TABLE n(x)");
    peek.exec(
        "CREATE TRIGGER refuse BEFORE UPDATE ON whatsapp_session_snapshots BEGIN INSERT INTO n VALUES(1); "
        "SELECT RAISE(FAIL, 'disk says no') WHERE (SELECT count(*) FROM n) = 2; END");
    // Each prekey of a batch is written on its own. Prekey 1's write passes, prekey 2's write is
    // refused and the batch returns there, so prekey 3 is never applied.
    auto batch = run_awaitable(store->store_prekeys({{1, "one"}, {2, "two"}, {3, "three"}}, false));
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error(), "Database operation error: disk says no");
    // Prekey 2 stays in memory although its write failed.
    EXPECT_EQ(run_awaitable(store->load_prekey(2)), std::optional<Bytes>("two"));
    EXPECT_EQ(run_awaitable(store->load_prekey(3)), std::nullopt);
    // A single change whose write fails is kept in memory all the same.
    peek.exec("DELETE FROM n");
    // Leaving one row in n makes the very next update the second one, so store_sent_message's
    // write is refused.
    peek.exec("INSERT INTO n VALUES(1)");
    ASSERT_TRUE(run_awaitable(store->store_sent_message("c", "m", "p")).ok() == false);
    peek.exec("DROP TRIGGER refuse");

    // Meanwhile the database still holds the state of the last good write.
    {
        // A fresh store reads only what reached the file: prekey 1 from the last good write,
        // without prekey 2.
        auto reader = open();
        ASSERT_TRUE(reader);
        EXPECT_EQ(run_awaitable(reader->load_prekey(1)), std::optional<Bytes>("one"));
        EXPECT_EQ(run_awaitable(reader->load_prekey(2)), std::nullopt);
    }
    // The next good write carries every change kept in memory.
    ASSERT_TRUE(run_awaitable(store->put_sender_key("k", "v")));
    store.reset();
    auto again = open();
    ASSERT_TRUE(again);
    EXPECT_EQ(run_awaitable(again->load_prekey(2)), std::optional<Bytes>("two"));
    EXPECT_EQ(run_awaitable(again->take_sent_message("c", "m")).value(), std::optional<Bytes>("p"));
}

TEST_F(SessionStoreTest, UnreadableRowsFailTheOpeningAndStayUntouched) {
    ASSERT_TRUE(open());  // creates the tables
    Peek peek(db_path);
    // An unsealed snapshot with no records and a device counter of 7, the base for most of the
    // planted rows.
    auto empty = wb::encode_snapshot({}, 7).value();
    struct Case {
        std::string name;
        std::string blob;
        bool opens;
        std::int32_t next_device_id;
    };
    // A row sealed under a key this user no longer has.
    wb::SealKey other{};
    other.fill(3);
    std::vector<Case> cases = {
        {"unsealed blob of an earlier run", empty, true, 7},
        {"unsealed counter 0", wb::encode_snapshot({}, 0).value(), true, 1},
        {"unsealed counter -5", wb::encode_snapshot({}, -5).value(), true, 1},
        {"truncated", empty.substr(0, 133), false, 0},
        {"garbage", "not a snapshot", false, 0},
        {"wrong seal", wb::seal_snapshot(other, empty), false, 0},
        {"damaged seal",
         [&] {
             // Sealed under the user's real key, then its last byte is flipped, so only the seal's
             // integrity check can reject it.
             auto sealed = wb::seal_snapshot(wb::load_or_create_seal_key(*credentials).value(), empty);
             sealed[sealed.size() - 1] ^= 1;
             return sealed;
         }(),
         false, 0},
        {"sealed under the user's key", wb::seal_snapshot(wb::load_or_create_seal_key(*credentials).value(), empty), true, 7},
    };
    for (const auto& c : cases) {
        peek.exec("DELETE FROM whatsapp_session_snapshots");
        auto st = std::string("INSERT INTO whatsapp_session_snapshots (channel_id, snapshot_blob) VALUES ('ch', ?)");
        // Runs the INSERT with the case's blob bound as its one parameter; column returns nothing
        // for a statement without rows.
        peek.column(st, {c.blob});
        auto store = try_open();
        EXPECT_EQ(store.ok(), c.opens) << c.name;
        if (store.ok()) {
            EXPECT_EQ((*store)->next_device_id(), c.next_device_id) << c.name;
        } else {
            // rfind with position 0 tests that the error starts with the serialization prefix. The
            // next check shows that a refused row is left byte for byte as it was planted.
            EXPECT_EQ(store.error().rfind("Serialization/deserialization error: ", 0), 0u) << c.name << ": " << store.error();
            EXPECT_EQ(peek.blob("ch"), c.blob) << c.name;
        }
    }
    // An unsealed row is sealed by the next write.
    peek.exec("DELETE FROM whatsapp_session_snapshots");
    peek.column("INSERT INTO whatsapp_session_snapshots (channel_id, snapshot_blob) VALUES ('ch', ?)", {empty});
    auto store = open();
    ASSERT_TRUE(store);
    // Deleting an absent session still writes, as the write-count test shows, so it rewrites the
    // planted row in sealed form.
    ASSERT_TRUE(run_awaitable(store->delete_session("none")));
    EXPECT_TRUE(wb::is_sealed(peek.blob("ch")));
}

TEST_F(SessionStoreTest, LegacyTablesAreReplacedAndCurrentOnesKept) {
    folder = home.path() / "cfg" / "VaxoTrel";
    // The folder must exist before Peek opens the file, since sqlite3_open does not create missing
    // directories.
    std::filesystem::create_directories(folder);
    {
        Peek peek(db_path);
        // A legacy snapshot table with a data column instead of snapshot_blob and one row in it.
        peek.exec("CREATE TABLE whatsapp_session_snapshots (channel_id TEXT PRIMARY KEY, data BLOB)");
        peek.exec("INSERT INTO whatsapp_session_snapshots VALUES ('ch', x'00')");
        peek.exec("CREATE TABLE whatsapp_session_debug_snapshots (id INTEGER PRIMARY KEY, snapshot_blob BLOB, note TEXT)");
        peek.exec("INSERT INTO whatsapp_session_debug_snapshots (snapshot_blob, note) VALUES (x'01', 'kept')");
    }
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(run_awaitable(store->device_exists()), false);
    Peek peek(db_path);
    // The legacy snapshot table is replaced by an empty one with the current columns, including
    // updated_at. Its old row is gone, so no device exists.
    EXPECT_EQ(peek.column("SELECT count(*) FROM whatsapp_session_snapshots")[0], "0");
    EXPECT_EQ(peek.column("SELECT count(*) FROM pragma_table_info('whatsapp_session_snapshots') WHERE name = 'updated_at'")[0], "1");
    // The debug table already has a snapshot_blob column, so it is kept along with its row and
    // even its extra note column.
    EXPECT_EQ(peek.column("SELECT note FROM whatsapp_session_debug_snapshots"), std::vector<std::string>{"kept"});
}

TEST_F(SessionStoreTest, DebugSnapshotsAreSealedNamedAndOnlyAdded) {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(run_awaitable(store->put_session("s", "SECRET")));
    // An empty name is stored as "snapshot", and a missing extra content as SQL NULL.
    ASSERT_TRUE(run_awaitable(store->write_debug_snapshot("", std::nullopt)));
    ASSERT_TRUE(run_awaitable(store->write_debug_snapshot("pairing", Bytes())));
    Peek peek(db_path);
    EXPECT_EQ(peek.column("SELECT name FROM whatsapp_session_debug_snapshots ORDER BY id"),
              (std::vector<std::string>{"snapshot", "pairing"}));
    // quote() shows the difference between NULL and an empty blob, which reads as X''.
    EXPECT_EQ(peek.column("SELECT quote(extra_content) FROM whatsapp_session_debug_snapshots ORDER BY id"),
              (std::vector<std::string>{"NULL", "X''"}));
    for (const auto& blob : peek.column("SELECT snapshot_blob FROM whatsapp_session_debug_snapshots")) {
        EXPECT_TRUE(wb::is_sealed(blob));
        EXPECT_EQ(blob.find("SECRET"), std::string::npos);
    }
    // Rows accumulate: none is ever removed, however many are written.
    constexpr int kMore = 30;
    for (int i = 0; i < kMore; ++i) {
        ASSERT_TRUE(run_awaitable(store->write_debug_snapshot("n" + std::to_string(i), std::nullopt)));
    }
    auto names = peek.column("SELECT name FROM whatsapp_session_debug_snapshots ORDER BY id");
    // 2 earlier rows plus 30 more give 32, in the order they were added.
    ASSERT_EQ(names.size(), static_cast<std::size_t>(kMore + 2));
    EXPECT_EQ(names[0], "snapshot");
    EXPECT_EQ(names[2], "n0");
    EXPECT_EQ(names.back(), "n" + std::to_string(kMore - 1));
}

// Two channels opened at once for the first time must agree on one sealing
// key; otherwise one of them writes snapshots nobody can open again.
TEST_F(SessionStoreTest, ConcurrentFirstOpeningsShareOneSealingKey) {
    // Each of the 60 rounds uses a new folder and credential store, so both channels start with no
    // sealing key.
    wb::ClientRecordMakers makers{&fresh_device, &default_hash};
    constexpr int kRounds = 60;
    int failed_rounds = 0;
    for (int round = 0; round < kRounds; ++round) {
        const auto dir = home.path() / ("round" + std::to_string(round));
        const auto db = dir / "vaxo-trel.db";
        auto shared = std::make_shared<shell::CredentialStore>(dir);
        std::atomic<int> ready{0};
        auto first_open = [&](const std::string& channel) {
            ready.fetch_add(1);
            // Spins until both threads have arrived, so the two first openings, each creating a
            // sealing key if none exists, start as close together as possible.
            while (ready.load() < 2) {}
            auto store = run_awaitable(AppDbBackedMemoryBackend::open(db, channel, shared, makers));
            // An ASSERT here ends only this thread's lambda; the join calls below still run.
            ASSERT_TRUE(store.ok()) << store.error();
            ASSERT_TRUE(run_awaitable((*store)->put_session("peer", "record of " + channel)));
        };
        std::thread a(first_open, "wa-a");
        std::thread b(first_open, "wa-b");
        a.join();
        b.join();
        // A later start, with a new credential store object, opens both.
        auto later = std::make_shared<shell::CredentialStore>(dir);
        bool both = true;
        for (const std::string channel : {"wa-a", "wa-b"}) {
            auto store = run_awaitable(AppDbBackedMemoryBackend::open(db, channel, later, makers));
            if (!store.ok()) {
                both = false;
                continue;
            }
            // Each channel reads back its own record, which shows both rows were sealed under the
            // one key that was kept.
            EXPECT_EQ(run_awaitable((*store)->get_session("peer")), std::optional<Bytes>("record of " + channel));
        }
        if (!both) ++failed_rounds;
    }
    EXPECT_EQ(failed_rounds, 0) << "rounds whose channels no longer open, of " << kRounds;
}

}  // namespace
}  // namespace vt
