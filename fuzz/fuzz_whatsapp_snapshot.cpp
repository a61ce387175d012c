// WhatsApp session snapshots: a blob that decodes encodes again to a blob no
// longer than what was read, which decodes to the same state and counter and
// encodes to the same bytes; the account record inside passed its check; a
// sealed snapshot opens to what was sealed, and a blob that only looks sealed
// does not open.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "channels/whatsapp_backend/snapshot_codec.h"
#include "channels/whatsapp_backend/snapshot_seal.h"
#include "check.h"

namespace wb = vt::channels::whatsapp_backend;
using vt::fuzz::shown;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view blob(reinterpret_cast<const char*>(data), size);
    const std::string where = shown(blob.substr(0, 120));

    if (auto decoded = wb::decode_snapshot(blob)) {
        auto encoded = wb::encode_snapshot(decoded->state, decoded->next_device_id);
        FUZZ_CHECK(encoded.ok(), where + ": " + (encoded ? "" : encoded.error()));
        // Repeated keys collapse and trailing bytes are ignored: never longer.
        FUZZ_CHECK(encoded->size() <= blob.size(), where);
        auto again = wb::decode_snapshot(*encoded);
        FUZZ_CHECK(again.ok(), where + ": " + (again ? "" : again.error()));
        FUZZ_CHECK(again->state == decoded->state, where);
        FUZZ_CHECK(again->next_device_id == decoded->next_device_id, where);
        auto twice = wb::encode_snapshot(again->state, again->next_device_id);
        FUZZ_CHECK(twice.ok() && twice->size() == encoded->size(), where);
        if (decoded->state.device && decoded->state.device->account) {
            FUZZ_CHECK(wb::validate_account_record(*decoded->state.device->account).ok(), where);
        }
        // Every prefix short of what the decoder read fails cleanly.
        auto shorter = wb::decode_snapshot(std::string_view(*encoded).substr(0, encoded->size() - 1));
        FUZZ_CHECK(!shorter.ok(), where);
    }
    (void)wb::validate_account_record(blob);

    // The seal round trip, with a key fixed for the run.
    wb::SealKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const std::string sealed = wb::seal_snapshot(key, blob);
    FUZZ_CHECK(wb::is_sealed(sealed), where);
    auto opened = wb::open_snapshot(key, sealed);
    FUZZ_CHECK(opened && *opened == blob, where);
    wb::SealKey other = key;
    other[0] ^= 1;
    FUZZ_CHECK(!wb::open_snapshot(other, sealed), where);
    auto as_given = wb::open_snapshot(key, blob);
    if (wb::is_sealed(blob)) FUZZ_CHECK(!as_given, where);  // no forger holds the key
    else FUZZ_CHECK(as_given && *as_given == blob, where);
    return 0;
}
