/*
 * Encodes the backend state and a device counter into a binary form, and decodes that form back.
 * Integers are written little-endian, and strings, sequences and maps carry a u64 length or count
 * first. The Encoder template walks the state twice: once into a byte-counting sink and once into
 * a buffer sink, so the output is allocated once and the two passes can be checked against each
 * other. The Decoder reads fields in exactly the order Encoder::state writes them. It fails on
 * truncated input, bad flag or tag bytes, invalid UTF-8 in text fields, wrongly sized key pairs,
 * and account records that are not well-formed Protocol Buffers messages.
 */
#include "channels/whatsapp_backend/snapshot_codec.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "util/utf8.h"

namespace vt::channels::whatsapp_backend {
namespace {

// Entries reserved ahead of reading, whatever a count claims (about 1 MiB of entries).
constexpr std::uint64_t kMaxReserveBytes = 1u << 20;

// Counts bytes so the encoder can allocate the final buffer once.
struct SizeSink {
    // Only the running total is kept; put ignores the data pointer, so the counting pass writes
    // nothing.
    std::size_t size = 0;
    void put(const void*, std::size_t n) { size += n; }
};

// Appends each piece to the Bytes it points at; that buffer must outlive the sink.
struct BufferSink {
    Bytes* out;
    void put(const void* p, std::size_t n) { out->append(static_cast<const char*>(p), n); }
};

template <class Sink>
struct Encoder {
    Sink& sink;

    // Writes least significant byte first, for example u16 0x1234 becomes bytes 34 12; the decoder
    // rebuilds values in the same order.
    template <class U>
    void uint(U v) {
        unsigned char b[sizeof(U)];
        for (std::size_t i = 0; i < sizeof(U); ++i) b[i] = static_cast<unsigned char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff);
        sink.put(b, sizeof(U));
    }
    void u8(std::uint8_t v) { uint(v); }
    void u16(std::uint16_t v) { uint(v); }
    void u32(std::uint32_t v) { uint(v); }
    void u64(std::uint64_t v) { uint(v); }
    // Signed values go out as their two's-complement bit pattern, so i32 -1 is written as ff ff ff
    // ff and i32() on the decoder casts it back.
    void i32(std::int32_t v) { uint(static_cast<std::uint32_t>(v)); }
    void i64(std::int64_t v) { uint(static_cast<std::uint64_t>(v)); }
    void flag(bool v) { u8(v ? 1 : 0); }
    // A u64 length and then the raw bytes, with no terminator; text and binary fields share this
    // form.
    void bytes(std::string_view s) {
        u64(s.size());
        sink.put(s.data(), s.size());
    }
    // Fixed arrays carry no length prefix, so the reader must name the same N to stay aligned.
    template <std::size_t N>
    void fixed(const std::array<std::uint8_t, N>& a) {
        sink.put(a.data(), N);
    }
    // One tag byte, 0 or 1, then the value only when present; Decoder::tag rejects any other byte.
    template <class T, class F>
    void optional(const std::optional<T>& v, F write) {
        u8(v ? 1 : 0);
        if (v) write(*v);
    }
    template <class C, class F>
    void sequence(const C& c, F write) {
        u64(c.size());
        for (const auto& e : c) write(e);
    }
    // The count, then key and value alternately, in the container's own iteration order.
    template <class M, class K, class V>
    void map(const M& m, K key, V value) {
        u64(m.size());
        for (const auto& [k, v] : m) {
            key(k);
            value(v);
        }
    }

    void address(const JidAddress& a) {
        bytes(a.user);
        bytes(a.server);
        u8(a.agent);
        u16(a.device);
        u16(a.integrator);
    }
    // The literal 64 makes a key pair readable through the length-prefixed bytes path;
    // Decoder::key_pair demands exactly 64 and splits them 32 private, then 32 public.
    void key_pair(const KeyPair& k) {
        u64(64);
        fixed(k.private_key);
        fixed(k.public_key);
    }
    void device(const DeviceRecord& d) {
        optional(d.pn, [&](const JidAddress& a) { address(a); });
        optional(d.lid, [&](const JidAddress& a) { address(a); });
        u32(d.registration_id);
        key_pair(d.noise_key);
        key_pair(d.identity_key);
        key_pair(d.signed_pre_key);
        u32(d.signed_pre_key_id);
        fixed(d.signed_pre_key_signature);
        fixed(d.adv_secret_key);
        optional(d.account, [&](const Bytes& b) { bytes(b); });
        bytes(d.push_name);
        u32(d.app_version_primary);
        u32(d.app_version_secondary);
        u32(d.app_version_tertiary);
        i64(d.app_version_last_fetched_ms);
        optional(d.edge_routing_info, [&](const Bytes& b) { bytes(b); });
        optional(d.props_hash, [&](const std::string& s) { bytes(s); });
        u32(d.next_pre_key_id);
    }

    // The field order here is the format itself; Decoder::snapshot must read the same fields in
    // the same order, with the counter last.
    void state(const PersistedBackendState& s, std::int32_t counter) {
        auto text = [&](const std::string& t) { bytes(t); };
        auto text_pair = [&](const auto& p) {
            bytes(p.first);
            bytes(p.second);
        };
        auto id32 = [&](std::uint32_t v) { u32(v); };
        // Identity values are fixed 32-byte arrays read back with fixed<32>, with no length
        // prefix.
        map(s.identities, text, [&](const auto& a) { fixed(a); });
        map(s.sessions, text, text);
        map(s.prekeys, id32, [&](const PreKeyEntry& e) {
            bytes(e.record);
            flag(e.uploaded);
        });
        map(s.signed_prekeys, id32, text);
        map(s.sender_keys, text, text);
        map(s.sync_keys, text, [&](const AppStateSyncKey& k) {
            bytes(k.key_data);
            bytes(k.fingerprint);
            i64(k.timestamp);
        });
        optional(s.latest_sync_key_id, text);
        map(s.app_state_versions, text, [&](const HashState& h) {
            u64(h.version);
            fixed(h.hash);
            map(h.index_value_map, text, text);
        });
        // The decoder reads these keys as text then raw bytes; both use the same length-prefixed
        // form, and only the text side is checked for UTF-8.
        map(s.mutation_macs, text_pair, text);
        map(s.skdm_recipients, text, [&](const std::vector<JidAddress>& v) { sequence(v, [&](const JidAddress& a) { address(a); }); });
        map(s.lid_mappings, text, [&](const LidMapping& m) {
            bytes(m.lid);
            bytes(m.phone_number);
            i64(m.created_at);
            i64(m.updated_at);
            bytes(m.learning_source);
        });
        map(s.pn_to_lid, text, text);
        map(s.base_keys, text_pair, text);
        map(s.device_lists, text, [&](const DeviceListRecord& r) {
            bytes(r.user);
            sequence(r.devices, [&](const DeviceListEntry& e) {
                u32(e.device_id);
                optional(e.key_index, [&](std::uint32_t v) { u32(v); });
            });
            i64(r.timestamp);
            optional(r.phash, text);
        });
        map(s.forget_marks, text, [&](const std::vector<std::string>& v) { sequence(v, text); });
        map(s.tc_tokens, text, [&](const TcTokenEntry& t) {
            bytes(t.token);
            i64(t.token_timestamp);
            optional(t.sender_timestamp, [&](std::int64_t v) { i64(v); });
        });
        map(s.sent_messages, text_pair, [&](const SentMessageEntry& e) {
            bytes(e.payload);
            i64(e.time);
        });
        optional(s.device, [&](const DeviceRecord& d) { device(d); });
        // The counter is written after the optional device record, so it is the last field a
        // decoder reads.
        i32(counter);
    }
};

// Reads from a view of the caller's input, so that input must outlive the decoder. pos_ advances
// only past data that was actually read, and pos_ never exceeds in_.size().
class Decoder {
public:
    explicit Decoder(std::string_view in) : in_(in) {}

    Result<void> take(void* out, std::size_t n) {
        // Comparing n with the remaining bytes, rather than pos_ + n with the size, cannot
        // overflow, because pos_ is never past the end.
        if (n > in_.size() - pos_) return fail("unexpected end of input");
        std::memcpy(out, in_.data() + pos_, n);
        pos_ += n;
        return {};
    }
    template <class U>
    Result<U> uint() {
        unsigned char b[sizeof(U)];
        VT_TRY_VOID(take(b, sizeof(U)));
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < sizeof(U); ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
        return static_cast<U>(v);
    }
    Result<std::uint8_t> u8() { return uint<std::uint8_t>(); }
    Result<std::uint16_t> u16() { return uint<std::uint16_t>(); }
    Result<std::uint32_t> u32() { return uint<std::uint32_t>(); }
    Result<std::uint64_t> u64() { return uint<std::uint64_t>(); }
    Result<std::int32_t> i32() {
        VT_TRY(auto v, u32());
        return static_cast<std::int32_t>(v);
    }
    Result<std::int64_t> i64() {
        VT_TRY(auto v, u64());
        return static_cast<std::int64_t>(v);
    }
    Result<bool> flag() {
        VT_TRY(auto b, u8());
        // Only 0 and 1 are accepted, so a decoded flag re-encodes to the same byte.
        if (b > 1) return fail("invalid flag byte " + std::to_string(b));
        return b == 1;
    }
    Result<std::size_t> length() {
        VT_TRY(auto n, u64());
        // Where size_t is 64 bits this never fires; with a 32-bit size_t it rejects lengths of
        // 2^32 or more before the cast would truncate them.
        if (n > std::numeric_limits<std::size_t>::max()) return fail("length too large for this platform");
        return static_cast<std::size_t>(n);
    }
    Result<Bytes> bytes() {
        VT_TRY(auto n, length());
        if (n > in_.size() - pos_) return fail("unexpected end of input");
        Bytes out(in_.substr(pos_, n));
        pos_ += n;
        return out;
    }
    Result<std::string> text() {
        VT_TRY(auto s, bytes());
        if (!utf8::is_valid(s)) return fail("invalid UTF-8 in text");
        return s;
    }
    template <std::size_t N>
    Result<std::array<std::uint8_t, N>> fixed() {
        std::array<std::uint8_t, N> a{};
        VT_TRY_VOID(take(a.data(), N));
        return a;
    }
    // Reads the tag of an optional value: true when a value follows.
    Result<bool> tag() {
        VT_TRY(auto b, u8());
        if (b > 1) return fail("invalid option tag " + std::to_string(b));
        return b == 1;
    }
    template <class T, class F>
    Result<std::optional<T>> optional(F read) {
        VT_TRY(bool present, tag());
        if (!present) return std::optional<T>{};
        VT_TRY(T v, read());
        return std::optional<T>(std::move(v));
    }
    template <class T, class F>
    Result<std::vector<T>> sequence(F read) {
        VT_TRY(auto n, length());
        std::vector<T> out;
        // The count comes from the input, so the reservation is capped: with n = 2^60 and a
        // 32-byte T, at most 32768 elements are reserved, and the loop then fails at the end of
        // input instead of allocating up front.
        out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kMaxReserveBytes / std::max<std::size_t>(sizeof(T), 1))));
        for (std::size_t i = 0; i < n; ++i) {
            VT_TRY(T v, read());
            out.push_back(std::move(v));
        }
        return out;
    }
    template <class M, class K, class V>
    Result<void> map(M& out, K read_key, V read_value) {
        VT_TRY(auto n, length());
        // Clearing first means a reused container never mixes old entries with decoded ones.
        out.clear();
        // Same cap as in sequence, sized by the map's value_type; this needs a container with
        // reserve.
        out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kMaxReserveBytes / sizeof(typename M::value_type))));
        for (std::size_t i = 0; i < n; ++i) {
            VT_TRY(auto k, read_key());
            VT_TRY(auto v, read_value());
            out.insert_or_assign(std::move(k), std::move(v));  // a repeated key keeps the later value
        }
        return {};
    }

    Result<JidAddress> address() {
        JidAddress a;
        VT_TRY(a.user, text());
        VT_TRY(a.server, text());
        VT_TRY(a.agent, u8());
        VT_TRY(a.device, u16());
        VT_TRY(a.integrator, u16());
        return a;
    }
    Result<KeyPair> key_pair() {
        VT_TRY(auto raw, bytes());
        // Matches Encoder::key_pair: a 64-byte string whose first 32 bytes are the private key and
        // last 32 the public key.
        if (raw.size() != 64) return fail("key pair must be 64 bytes, got " + std::to_string(raw.size()));
        KeyPair k;
        std::memcpy(k.private_key.data(), raw.data(), 32);
        std::memcpy(k.public_key.data(), raw.data() + 32, 32);
        return k;
    }
    Result<DeviceRecord> device() {
        DeviceRecord d;
        auto addr = [&] { return address(); };
        auto byte_string = [&] { return bytes(); };
        VT_TRY(d.pn, optional<JidAddress>(addr));
        VT_TRY(d.lid, optional<JidAddress>(addr));
        VT_TRY(d.registration_id, u32());
        VT_TRY(d.noise_key, key_pair());
        VT_TRY(d.identity_key, key_pair());
        VT_TRY(d.signed_pre_key, key_pair());
        VT_TRY(d.signed_pre_key_id, u32());
        VT_TRY(d.signed_pre_key_signature, fixed<64>());
        VT_TRY(d.adv_secret_key, fixed<32>());
        VT_TRY(d.account, optional<Bytes>(byte_string));
        // The account record is checked as soon as it is read, so a malformed record fails the
        // whole decode.
        if (d.account) VT_TRY_VOID(validate_account_record(*d.account));
        VT_TRY(d.push_name, text());
        VT_TRY(d.app_version_primary, u32());
        VT_TRY(d.app_version_secondary, u32());
        VT_TRY(d.app_version_tertiary, u32());
        VT_TRY(d.app_version_last_fetched_ms, i64());
        VT_TRY(d.edge_routing_info, optional<Bytes>(byte_string));
        VT_TRY(d.props_hash, optional<std::string>([&] { return text(); }));
        VT_TRY(d.next_pre_key_id, u32());
        return d;
    }

    // Any failed read returns the error immediately, and the partly filled snapshot is dropped.
    Result<DecodedSnapshot> snapshot() {
        DecodedSnapshot out;
        PersistedBackendState& s = out.state;
        auto txt = [&] { return text(); };
        auto raw = [&] { return bytes(); };
        auto id32 = [&] { return u32(); };
        auto text_pair = [&]() -> Result<std::pair<std::string, std::string>> {
            VT_TRY(auto a, text());
            VT_TRY(auto b, text());
            return std::pair{std::move(a), std::move(b)};
        };
        VT_TRY_VOID(map(s.identities, txt, [&] { return fixed<32>(); }));
        VT_TRY_VOID(map(s.sessions, txt, raw));
        VT_TRY_VOID(map(s.prekeys, id32, [&]() -> Result<PreKeyEntry> {
            PreKeyEntry e;
            VT_TRY(e.record, bytes());
            VT_TRY(e.uploaded, flag());
            return e;
        }));
        VT_TRY_VOID(map(s.signed_prekeys, id32, raw));
        VT_TRY_VOID(map(s.sender_keys, txt, raw));
        // Sync key ids are read as raw bytes, so they are not checked for UTF-8 even though the
        // encoder writes them through its text lambda.
        VT_TRY_VOID(map(s.sync_keys, raw, [&]() -> Result<AppStateSyncKey> {
            AppStateSyncKey k;
            VT_TRY(k.key_data, bytes());
            VT_TRY(k.fingerprint, bytes());
            VT_TRY(k.timestamp, i64());
            return k;
        }));
        VT_TRY(s.latest_sync_key_id, optional<Bytes>(raw));
        VT_TRY_VOID(map(s.app_state_versions, txt, [&]() -> Result<HashState> {
            HashState h;
            VT_TRY(h.version, u64());
            // The hash is a fixed 128-byte array with no length prefix.
            VT_TRY(h.hash, fixed<128>());
            VT_TRY_VOID(map(h.index_value_map, txt, raw));
            return h;
        }));
        VT_TRY_VOID(map(
            s.mutation_macs,
            [&]() -> Result<std::pair<std::string, Bytes>> {
                VT_TRY(auto a, text());
                VT_TRY(auto b, bytes());
                return std::pair{std::move(a), std::move(b)};
            },
            raw));
        VT_TRY_VOID(map(s.skdm_recipients, txt, [&] { return sequence<JidAddress>([&] { return address(); }); }));
        VT_TRY_VOID(map(s.lid_mappings, txt, [&]() -> Result<LidMapping> {
            LidMapping m;
            VT_TRY(m.lid, text());
            VT_TRY(m.phone_number, text());
            VT_TRY(m.created_at, i64());
            VT_TRY(m.updated_at, i64());
            VT_TRY(m.learning_source, text());
            return m;
        }));
        VT_TRY_VOID(map(s.pn_to_lid, txt, txt));
        VT_TRY_VOID(map(s.base_keys, text_pair, raw));
        VT_TRY_VOID(map(s.device_lists, txt, [&]() -> Result<DeviceListRecord> {
            DeviceListRecord r;
            VT_TRY(r.user, text());
            VT_TRY(r.devices, sequence<DeviceListEntry>([&]() -> Result<DeviceListEntry> {
                       DeviceListEntry e;
                       VT_TRY(e.device_id, u32());
                       VT_TRY(e.key_index, optional<std::uint32_t>(id32));
                       return e;
                   }));
            VT_TRY(r.timestamp, i64());
            VT_TRY(r.phash, optional<std::string>(txt));
            return r;
        }));
        VT_TRY_VOID(map(s.forget_marks, txt, [&] { return sequence<std::string>(txt); }));
        VT_TRY_VOID(map(s.tc_tokens, txt, [&]() -> Result<TcTokenEntry> {
            TcTokenEntry t;
            VT_TRY(t.token, bytes());
            VT_TRY(t.token_timestamp, i64());
            VT_TRY(t.sender_timestamp, optional<std::int64_t>([&] { return i64(); }));
            return t;
        }));
        VT_TRY_VOID(map(s.sent_messages, text_pair, [&]() -> Result<SentMessageEntry> {
            SentMessageEntry e;
            VT_TRY(e.payload, bytes());
            VT_TRY(e.time, i64());
            return e;
        }));
        VT_TRY(s.device, optional<DeviceRecord>([&] { return device(); }));
        // Read as the u32 bit pattern and cast back to signed, mirroring Encoder::i32.
        VT_TRY(out.next_device_id, i32());
        return out;  // bytes after the counter are ignored
    }

private:
    std::string_view in_;
    std::size_t pos_ = 0;
};

// Reads a base-128 varint with seven bits per byte, least significant group first, where a set
// high bit means more bytes follow. For example, 96 01 gives 0x16 | (1 << 7) = 150. Shifts run 0,
// 7, …, 63, so a tenth byte that still has its high bit set fails as too long.
Result<std::uint64_t> read_varint(std::string_view in, std::size_t& pos) {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (pos >= in.size()) return fail("account record: truncated varint");
        auto b = static_cast<std::uint8_t>(in[pos++]);
        v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        if ((b & 0x80) == 0) return v;
    }
    return fail("account record: varint too long");
}

}  // namespace

// The first pass only measures, so the buffer is reserved once at its final size; the second pass
// fills it.
Result<Bytes> encode_snapshot(const PersistedBackendState& state, std::int32_t next_device_id) {
    SizeSink counter;
    Encoder<SizeSink>{counter}.state(state, next_device_id);
    Bytes out;
    out.reserve(counter.size);
    BufferSink sink{&out};
    Encoder<BufferSink>{sink}.state(state, next_device_id);
    // Both passes walk the same state, so the sizes differ only if the two encodings diverged.
    if (out.size() != counter.size) return fail("snapshot encoding size mismatch");
    return out;
}

// The decoder is a temporary, so the blob only needs to live for the duration of this call.
Result<DecodedSnapshot> decode_snapshot(std::string_view blob) { return Decoder(blob).snapshot(); }

// Fields 1-4 (details, account signature key, account signature, device signature)
// are byte strings; unknown fields are skipped as the message encoding allows.
Result<void> validate_account_record(std::string_view in) {
    // Each field starts with a varint key holding field << 3 | wire type; for example, key 0x0a is
    // field 1 with wire type 2.
    std::size_t pos = 0;
    while (pos < in.size()) {
        VT_TRY(auto key, read_varint(in, pos));
        const auto field = key >> 3;
        const auto wire = key & 7;
        // Field 0 is invalid, and 0x1fffffff (2^29 - 1) is the largest field number the format
        // allows.
        if (field == 0 || field > 0x1fffffff) return fail("account record: invalid field number");
        // The first four fields must be length-delimited byte strings; any other wire type for
        // them is rejected.
        if (field <= 4 && wire != 2) return fail("account record: field " + std::to_string(field) + " has the wrong wire type");
        switch (wire) {
            // Wire types: 0 is a varint, 1 is eight fixed bytes, 2 is a varint length followed by
            // that many bytes, and 5 is four fixed bytes. Group types 3 and 4 fall to the default
            // case and are refused.
            case 0: {
                VT_TRY(auto ignored, read_varint(in, pos));
                (void)ignored;
                break;
            }
            case 1:
                if (in.size() - pos < 8) return fail("account record: truncated field");
                pos += 8;
                break;
            case 2: {
                VT_TRY(auto n, read_varint(in, pos));
                // Checked against the remaining bytes so that pos_ + n cannot overflow and a
                // length running past the end fails.
                if (n > in.size() - pos) return fail("account record: truncated field");
                pos += static_cast<std::size_t>(n);
                break;
            }
            case 5:
                if (in.size() - pos < 4) return fail("account record: truncated field");
                pos += 4;
                break;
            default:
                return fail("account record: unsupported wire type " + std::to_string(wire));
        }
    }
    return {};
}

}  // namespace vt::channels::whatsapp_backend
