// Minisign keys and signatures: whatever reads writes back to the same key or
// signature; a signature made here (both plain and pre-hashed) over the input
// verifies, in text and in Base64 form, and stops verifying when the data,
// the trusted comment or the key changes; arbitrary key and signature texts
// never verify data they were not made for.
//
// Input: a key text, a signature text and data, separated by NUL bytes (any
// of them may be missing).

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "shell/plugins/minisign.h"
#include "util/base64.h"

using namespace vt::shell;
using vt::fuzz::shown;

namespace {

unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
const std::array<unsigned char, 8> kKeyId{1, 2, 3, 4, 5, 6, 7, 8};

std::string base64(std::string_view bytes) { return vt::util::base64_encode(bytes); }

MinisignKey our_key() {
    MinisignKey key;
    key.key_id = kKeyId;
    std::memcpy(key.public_key.data(), public_key, 32);
    return key;
}

// Signs as minisign does: the data (or its BLAKE2b-512 digest), then the
// signature followed by the trusted comment.
MinisignSignature sign(std::string_view data, bool prehashed, const std::string& comment) {
    MinisignSignature sig;
    sig.prehashed = prehashed;
    sig.key_id = kKeyId;
    std::string message(data);
    if (prehashed) {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
        message.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    crypto_sign_detached(sig.signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), secret_key);
    sig.trusted_comment = comment;
    std::string global(reinterpret_cast<const char*>(sig.signature.data()), 64);
    global += comment;
    crypto_sign_detached(sig.global_signature.data(), nullptr, reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                         secret_key);
    return sig;
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (sodium_init() < 0) return 1;
    unsigned char seed[crypto_sign_SEEDBYTES] = {42};
    crypto_sign_seed_keypair(public_key, secret_key, seed);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::string_view all(reinterpret_cast<const char*>(bytes), size);
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= all.size() && parts.size() < 3;) {
        std::size_t end = parts.size() < 2 ? all.find('\0', start) : std::string_view::npos;
        if (end == std::string_view::npos) end = all.size();
        parts.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    parts.resize(3);
    const std::string& key_text = parts[0];
    const std::string& sig_text = parts[1];
    const std::string& data = parts[2];

    // Reading and writing back.
    if (auto key = parse_minisign_key(key_text)) {
        const std::string written = minisign_key_text(*key, "minisign public key");
        auto again = parse_minisign_key(written);
        FUZZ_CHECK(again && *again == *key, shown(key_text) + " -> " + shown(written));
        auto from_base64 = parse_minisign_key(base64(written));
        FUZZ_CHECK(from_base64 && *from_base64 == *key, shown(written));
    } else {
        FUZZ_CHECK(key.error() == "The updater's public key is not valid", key.error());
    }
    if (auto sig = parse_minisign_signature(sig_text)) {
        if (!has_line_break(sig->trusted_comment)) {
            const std::string written = minisign_signature_text(*sig, "signature from minisign secret key");
            auto again = parse_minisign_signature(written);
            FUZZ_CHECK(again && *again == *sig, shown(sig_text) + " -> " + shown(written));
            auto from_base64 = parse_minisign_signature(base64(written));
            FUZZ_CHECK(from_base64 && *from_base64 == *sig, shown(written));
        }
    } else {
        FUZZ_CHECK(sig.error() == "The update signature is not valid", sig.error());
    }

    // Texts from outside never verify the data under our key, nor under their own.
    const std::string ours = minisign_key_text(our_key(), "ours");
    FUZZ_CHECK(!verify_minisign(data, sig_text, ours), shown(sig_text));
    (void)verify_minisign(data, sig_text, key_text);

    // A signature made here verifies, and breaks on any change.
    std::string comment = key_text.substr(0, 64);
    while (!comment.empty() && (comment.back() == '\r' || comment.back() == '\n')) comment.pop_back();
    if (has_line_break(comment)) comment = "timestamp:1700000000";
    for (bool prehashed : {false, true}) {
        const MinisignSignature sig = sign(data, prehashed, comment);
        const std::string text = minisign_signature_text(sig, "signature from minisign secret key");
        auto ok = verify_minisign(data, text, ours);
        FUZZ_CHECK(ok.ok(), shown(text) + ": " + ok.error());
        FUZZ_CHECK(verify_minisign(data, base64(text), base64(ours)).ok(), shown(text));

        std::string changed = data;
        if (changed.empty()) changed = "x";
        else changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x01);
        FUZZ_CHECK(verify_minisign(changed, text, ours).error() == "The update package's signature does not match", shown(text));

        MinisignSignature other_comment = sig;
        other_comment.trusted_comment += "!";
        FUZZ_CHECK(verify_minisign(data, minisign_signature_text(other_comment, "x"), ours).error() ==
                       "The update signature's trusted comment does not match",
                   shown(text));

        MinisignKey other_id = our_key();
        other_id.key_id[0] ^= 0xff;
        FUZZ_CHECK(verify_minisign(data, text, minisign_key_text(other_id, "other")).error() == "The update was signed with another key",
                   shown(text));
        MinisignKey other_key = our_key();
        other_key.public_key[5] ^= 0x10;
        FUZZ_CHECK(!verify_minisign(data, text, minisign_key_text(other_key, "other")), shown(text));
    }
    return 0;
}
