#pragma once
// Binary snapshot of a WhatsApp session: the state followed by the device counter.

#include <cstdint>
#include <string>
#include <string_view>

#include "channels/whatsapp_backend/session_state.h"
#include "util/result.h"

namespace vt::channels::whatsapp_backend {

struct DecodedSnapshot {
    PersistedBackendState state;
    std::int32_t next_device_id = 0;
};

Result<Bytes> encode_snapshot(const PersistedBackendState& state, std::int32_t next_device_id);
Result<DecodedSnapshot> decode_snapshot(std::string_view blob);

// Checks that `bytes` is a well-formed signed device identity message.
Result<void> validate_account_record(std::string_view bytes);

}  // namespace vt::channels::whatsapp_backend
