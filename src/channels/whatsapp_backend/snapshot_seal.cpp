/*
 * Wraps snapshot bytes in libsodium's XChaCha20-Poly1305 authenticated encryption, under a 32-byte
 * key kept base64-encoded in the credential store. A sealed blob is the magic, a random nonce, and
 * then the ciphertext with its tag. The magic is also passed as associated data, so it is
 * authenticated along with the content. Callers get the key from load_or_create_seal_key and pass
 * it to seal_snapshot and open_snapshot. open_snapshot returns blobs without the magic unchanged.
 */
#include "channels/whatsapp_backend/snapshot_seal.h"

#include <sodium.h>

#include <mutex>

#include "shell/credential_store.h"

namespace vt::channels::whatsapp_backend {
namespace {

// Eight bytes no plain snapshot can start with: read as its first map count
// they claim more entries than any blob could hold.
constexpr std::string_view kMagic{"VTWSEAL\x01", 8};
// XChaCha's nonce is 24 bytes, large enough that a fresh random nonce can be drawn for every seal.
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// The function-local static runs sodium_init once, even across threads; a result of 1, meaning the
// library was already initialised, also counts as ready.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

Result<SealKey> load_or_create_seal_key(shell::CredentialStore& credentials) {
    if (!sodium_ready()) return fail("the sealing library could not start");
    // Channels open on the pool for blocking work, so two first openings can
    // meet here; without one lock across the read and the creation each would
    // keep a key of its own and only the last stored one could open snapshots.
    static std::mutex key_mutex;
    std::lock_guard lock(key_mutex);
    VT_TRY(auto stored, credentials.get(kSealKeyName));
    SealKey key{};
    if (stored) {
        std::size_t length = 0;
        // Decoding must give exactly 32 bytes; bad characters or any other length are reported as
        // a damaged key.
        if (sodium_base642bin(key.data(), key.size(), stored->data(), stored->size(), nullptr, &length, nullptr,
                              sodium_base64_VARIANT_ORIGINAL) != 0 ||
            length != key.size()) {
            return fail("the stored sealing key is damaged");
        }
        return key;
    }
    // A new key is stored before it is returned, so a failed store returns an error and no key is
    // handed out.
    randombytes_buf(key.data(), key.size());
    std::string text(sodium_base64_ENCODED_LEN(key.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
    // sodium_bin2base64 writes a terminating NUL that the encoded length counts; trimming at the
    // NUL stores only the base64 text.
    text.resize(std::char_traits<char>::length(text.c_str()));
    VT_TRY_VOID(credentials.set(kSealKeyName, text));
    sodium_memzero(text.data(), text.size());
    return key;
}

std::string seal_snapshot(const SealKey& key, std::string_view plain) {
    (void)sodium_ready();
    std::string out(kMagic.size() + kNonceBytes + plain.size() + kTagBytes, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    std::copy(kMagic.begin(), kMagic.end(), out.begin());
    unsigned char* nonce = bytes + kMagic.size();
    randombytes_buf(nonce, kNonceBytes);
    unsigned long long written = 0;
    // The magic is passed as associated data, so changing it makes decryption fail.
    crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceBytes, &written, reinterpret_cast<const unsigned char*>(plain.data()),
                                               plain.size(), bytes, kMagic.size(), nullptr, nonce, key.data());
    out.resize(kMagic.size() + kNonceBytes + written);
    return out;
}

bool is_sealed(std::string_view blob) { return blob.substr(0, kMagic.size()) == kMagic; }

Result<std::string> open_snapshot(const SealKey& key, std::string_view blob) {
    if (!is_sealed(blob)) return std::string(blob);
    if (!sodium_ready()) return fail("the sealing library could not start");
    // Requiring at least magic, nonce and tag keeps cipher_len - kTagBytes below from
    // underflowing.
    if (blob.size() < kMagic.size() + kNonceBytes + kTagBytes) return fail("sealed snapshot is truncated");
    const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
    const unsigned char* nonce = bytes + kMagic.size();
    const unsigned char* cipher = nonce + kNonceBytes;
    const std::size_t cipher_len = blob.size() - kMagic.size() - kNonceBytes;
    std::string plain(cipher_len - kTagBytes, '\0');
    unsigned long long plain_len = 0;
    // Decryption fails on a wrong key or on any altered byte of the magic, nonce, ciphertext or
    // tag.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr, cipher, cipher_len,
                                                   bytes, kMagic.size(), nonce, key.data()) != 0) {
        return fail("sealed snapshot cannot be opened with this key");
    }
    plain.resize(plain_len);
    return plain;
}

}  // namespace vt::channels::whatsapp_backend
