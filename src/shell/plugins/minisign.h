#pragma once
// Minisign public keys and signature files: reading them, writing them back,
// and checking a file against both.
//
// Key file:        "untrusted comment: ..." and Base64 of "Ed" + key id (8) + Ed25519 key (32).
// Signature file:  "untrusted comment: ...", Base64 of "Ed"|"ED" + key id (8) + signature (64),
//                  "trusted comment: ...", Base64 of the signature of signature + trusted comment.
// "ED" signs the BLAKE2b-512 digest of the file rather than the file itself.
// Either file may also be given as Base64 of its whole text.

#include <array>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vt::shell {

struct MinisignKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> public_key{};
    bool operator==(const MinisignKey&) const = default;
};

struct MinisignSignature {
    bool prehashed = false;  // "ED"
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;  // without the "trusted comment: " prefix
    std::array<unsigned char, 64> global_signature{};
    bool operator==(const MinisignSignature&) const = default;
};

// The key file (or its last key line alone); fails with "The updater's public key is not valid".
Result<MinisignKey> parse_minisign_key(const std::string& text);
// Fails with "The update signature is not valid".
Result<MinisignSignature> parse_minisign_signature(const std::string& text);

// The files as minisign writes them (line feeds; comments must hold no line break).
std::string minisign_key_text(const MinisignKey& key, std::string_view untrusted_comment);
std::string minisign_signature_text(const MinisignSignature& signature, std::string_view untrusted_comment);

// Checks `data` against a minisign signature file text and public key.
Result<void> verify_minisign(std::string_view data, const std::string& signature, const std::string& pubkey);

}  // namespace vt::shell
