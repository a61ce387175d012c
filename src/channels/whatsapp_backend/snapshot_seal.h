#pragma once
// The seal around a stored session snapshot: authenticated encryption under a
// key kept in the user's credential store.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vt::shell {
class CredentialStore;
}

namespace vt::channels::whatsapp_backend {

using SealKey = std::array<std::uint8_t, 32>;

// Name of the sealing key in the credential store.
inline constexpr const char* kSealKeyName = "whatsapp:session-seal-key";

// The stored key, or a new one kept there first.
Result<SealKey> load_or_create_seal_key(shell::CredentialStore& credentials);

std::string seal_snapshot(const SealKey& key, std::string_view plain);
bool is_sealed(std::string_view blob);
// A sealed blob is opened; a blob written without a seal comes back unchanged.
Result<std::string> open_snapshot(const SealKey& key, std::string_view blob);

}  // namespace vt::channels::whatsapp_backend
