/*
 * Reads, writes and checks minisign public keys and signatures with libsodium's Ed25519 calls.
 * Parsing accepts a file as its text or as Base64 of that text, splits it into non-empty lines and
 * copies the fixed-size fields of each decoded blob into the key and signature structs. The two
 * text writers build the same layout back. verify_minisign parses both inputs, requires the key
 * ids to match, checks the signature over the data or its digest, and then checks the global
 * signature over the trusted comment; any failed step returns an error.
 */
#include "shell/plugins/minisign.h"

#include "util/base64.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace vt::shell {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

std::optional<std::string> base64_decode(std::string_view text) { return util::base64_decode(text, " \r\n\t"); }

using util::base64_encode;

// Splits on '\n', drops one trailing '\r' per line and skips empty lines, so "a\r\n\nb\n" yields
// {"a", "b"}. The loop runs once more when start equals the size, so a last line without a newline
// is still kept.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(start, end - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// A minisign file given as its text or as Base64 of its text.
std::string file_text(const std::string& given) {
    // Any newline means plain text. A single line counts as Base64 only if it decodes to text
    // holding the untrusted comment marker; otherwise it is passed on unchanged.
    if (given.find('\n') != std::string::npos) return given;
    auto decoded = base64_decode(given);
    if (decoded && decoded->find(kUntrusted) != std::string::npos) return *decoded;
    return given;
}

template <std::size_t N>
void copy_out(std::array<unsigned char, N>& to, std::string_view from) {
    // Copies exactly N bytes. The caller must first make sure `from` holds at least N bytes, which
    // the size checks before each call do.
    std::memcpy(to.data(), from.data(), N);
}

template <std::size_t N>
std::string_view bytes_of(const std::array<unsigned char, N>& a) {
    return {reinterpret_cast<const char*>(a.data()), N};
}

}  // namespace

Result<MinisignKey> parse_minisign_key(const std::string& text) {
    std::optional<std::string> raw;
    for (const auto& line : lines_of(file_text(text))) {
        // The last line that is not an untrusted comment wins. If that line fails to decode, raw
        // becomes empty and the key is rejected.
        if (line.rfind(kUntrusted, 0) != 0) raw = base64_decode(line);
    }
    // A decoded key is 42 bytes: "Ed", an 8-byte key id at offset 2, and the 32-byte public key at
    // offset 10.
    if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return fail("The updater's public key is not valid");
    MinisignKey key;
    copy_out(key.key_id, std::string_view(*raw).substr(2, 8));
    copy_out(key.public_key, std::string_view(*raw).substr(10, 32));
    return key;
}

Result<MinisignSignature> parse_minisign_signature(const std::string& text) {
    auto lines = lines_of(file_text(text));
    // The first four lines must be, in order, the untrusted comment, the signature blob, the
    // trusted comment and the global signature. Any lines after the fourth are ignored.
    if (lines.size() < 4 || lines[0].rfind(kUntrusted, 0) != 0 || lines[2].rfind(kTrusted, 0) != 0) {
        return fail("The update signature is not valid");
    }
    auto sig = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    // 74 bytes = 2 algorithm bytes + 8-byte key id + 64-byte signature.
    if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) {
        return fail("The update signature is not valid");
    }
    std::string algorithm = sig->substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED") return fail("The update signature is not valid");
    MinisignSignature out;
    out.prehashed = algorithm == "ED";
    copy_out(out.key_id, std::string_view(*sig).substr(2, 8));
    copy_out(out.signature, std::string_view(*sig).substr(10, 64));
    out.trusted_comment = lines[2].substr(kTrusted.size());
    copy_out(out.global_signature, *global);
    return out;
}

std::string minisign_key_text(const MinisignKey& key, std::string_view untrusted_comment) {
    std::string raw = "Ed";
    raw += bytes_of(key.key_id);
    raw += bytes_of(key.public_key);
    // Writes the two-line form that parse_minisign_key reads back, with the comment placed after
    // one space.
    return std::string(kUntrusted) + " " + std::string(untrusted_comment) + "\n" + base64_encode(raw) + "\n";
}

std::string minisign_signature_text(const MinisignSignature& signature, std::string_view untrusted_comment) {
    std::string raw = signature.prehashed ? "ED" : "Ed";
    raw += bytes_of(signature.key_id);
    raw += bytes_of(signature.signature);
    return std::string(kUntrusted) + " " + std::string(untrusted_comment) + "\n" + base64_encode(raw) + "\n" + std::string(kTrusted) +
           signature.trusted_comment + "\n" + base64_encode(bytes_of(signature.global_signature)) + "\n";
}

Result<void> verify_minisign(std::string_view data, const std::string& signature, const std::string& pubkey) {
    if (sodium_init() < 0) return fail("The update signature could not be checked");
    VT_TRY(auto key, parse_minisign_key(pubkey));
    VT_TRY(auto sig, parse_minisign_signature(signature));
    if (sig.key_id != key.key_id) return fail("The update was signed with another key");

    // Starts as a copy of the data and is replaced by the 64-byte digest in the pre-hashed form.
    std::string message(data);
    if (sig.prehashed) {
        // The pre-hashed form signs the BLAKE2b-512 digest of the file.
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
        message.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    if (crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                    key.public_key.data()) != 0) {
        return fail("The update package's signature does not match");
    }
    // The trusted comment is signed together with the signature.
    std::string trusted = std::string(bytes_of(sig.signature)) + sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(trusted.data()), trusted.size(),
                                    key.public_key.data()) != 0) {
        return fail("The update signature's trusted comment does not match");
    }
    return {};
}

}  // namespace vt::shell
