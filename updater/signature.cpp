/*
 * Verifies minisign signatures of update packages with libsodium. Key and signature each arrive as
 * a whole minisign text file wrapped in base64, so verify_update_signature unwraps both, parses
 * their lines, decodes the base64 inside them and compares the key ids. It then checks the
 * signature over the package and, last, the global signature that binds the trusted comment. The
 * first step that fails ends the work with an UpdaterError.
 */
#include "updater/signature.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "base/boxed_error.hpp"
#include "base/fatal.hpp"
#include "base/utf8.hpp"

namespace zavik::updater {
namespace {

using core::UpdaterError;

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init may be called again and again: it gives 0 the first time, 1 later and a negative
// value on failure. base64_bytes calls this, and verification decodes its texts before any other
// libsodium call.
void ensure_sodium() {
    if (sodium_init() < 0) base::fatal("the signature library could not be initialised");
}

std::unexpected<UpdaterError> minisign_error(std::string message) {
    return std::unexpected(UpdaterError(UpdaterError::Minisign{base::BoxedError(std::move(message))}));
}

bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        // A length of 0 marks a malformed sequence; it must end the loop, which would otherwise
        // stay at the same byte.
        std::size_t length = base::utf8_sequence_length(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> base64_bytes(std::string_view text) {
    ensure_sodium();
    // Four characters carry three bytes, and the extra 3 cover a remainder and keep the buffer
    // from being empty. The 56 characters of a key line get 45 bytes of room, cut to the 42
    // decoded ones below.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // No characters are ignored, so a blank or line end inside the text is not skipped. Given an
    // end pointer, libsodium reports where it stopped instead of failing on leftover text, so the
    // comparison with the real end is what refuses it.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// The file's lines without their line ends ("\n", "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    // The views point into `text`, which must outlive them. A final line end adds no empty line:
    // "a\r\nb\n" gives "a" and "b", and an empty text gives no lines.
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

struct PublicKey {
    std::array<std::uint8_t, kKeyIdBytes> key_id{};
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

// `signature` covers the package, or its digest if `prehashed` is set; `global_signature` covers
// the bytes of `signature` followed by the trusted comment.
struct Signature {
    bool prehashed = false;
    std::array<std::uint8_t, kKeyIdBytes> key_id{};
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, crypto_sign_BYTES> global_signature{};
};

std::expected<PublicKey, UpdaterError> parse_public_key(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) {
        return minisign_error("the public key is not a two-line key file with an untrusted comment");
    }
    auto bytes = base64_bytes(lines[1]);
    // Two algorithm bytes, 8 of key id and 32 of key make 42. The exact size is what keeps the
    // copies below within the buffer.
    if (!bytes || bytes->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES) {
        return minisign_error("the public key line is not a base64 key of the expected length");
    }
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return minisign_error("the public key's algorithm is not Ed25519");
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, kKeyIdBytes);
    std::memcpy(key.key.data(), bytes->data() + 2 + kKeyIdBytes, key.key.size());
    return key;
}

std::expected<Signature, UpdaterError> parse_signature(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
        return minisign_error("the signature is not a four-line signature file with its comments");
    }
    auto bytes = base64_bytes(lines[1]);
    if (!bytes || bytes->size() != 2 + kKeyIdBytes + crypto_sign_BYTES) {
        return minisign_error("the signature line is not a base64 signature of the expected length");
    }
    Signature sig;
    // "Ed" signs the package bytes themselves, "ED" their hash. The key's own mark is "Ed" for
    // both.
    if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd') {
        sig.prehashed = false;
    } else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D') {
        sig.prehashed = true;
    } else {
        return minisign_error("the signature's algorithm is neither Ed25519 nor prehashed Ed25519");
    }
    std::memcpy(sig.key_id.data(), bytes->data() + 2, kKeyIdBytes);
    std::memcpy(sig.signature.data(), bytes->data() + 2 + kKeyIdBytes, sig.signature.size());
    // The prefix is cut off because the global signature covers only the text after it.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    // This line holds the bare 64 signature bytes, without the algorithm and key id that lead the
    // first one.
    auto global = base64_bytes(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES) {
        return minisign_error("the global signature line is not a base64 signature of the expected length");
    }
    std::memcpy(sig.global_signature.data(), global->data(), global->size());
    return sig;
}

}  // namespace

std::expected<std::string, UpdaterError> decode_base64_text(std::string_view text) {
    auto bytes = base64_bytes(text);
    if (!bytes) {
        return std::unexpected(UpdaterError(UpdaterError::Base64{base::BoxedError("Invalid symbol or padding in base64 text")}));
    }
    std::string decoded(bytes->begin(), bytes->end());
    if (!valid_utf8(decoded)) {
        // The error carries the base64 text as given, since the decoded bytes are not valid text.
        return std::unexpected(UpdaterError(UpdaterError::SignatureUtf8{std::string(text)}));
    }
    return decoded;
}

std::expected<bool, UpdaterError> verify_update_signature(std::span<const std::uint8_t> payload,
                                                          std::string_view signature_text,
                                                          std::string_view public_key_text) {
    auto key_text = decode_base64_text(public_key_text);
    if (!key_text) return std::unexpected(std::move(key_text.error()));
    auto key = parse_public_key(*key_text);
    if (!key) return std::unexpected(std::move(key.error()));
    auto sig_text = decode_base64_text(signature_text);
    if (!sig_text) return std::unexpected(std::move(sig_text.error()));
    auto sig = parse_signature(*sig_text);
    if (!sig) return std::unexpected(std::move(sig.error()));

    // The id is only a label that allows a clearer message for a wrong key; the checks below are
    // what prove the signature.
    if (sig->key_id != key->key_id) {
        return minisign_error("the package was signed with another key than the built-in one");
    }
    bool valid = false;
    if (sig->prehashed) {
        // The digest must be the full 64 bytes of unkeyed BLAKE2b, as minisign signs it; another
        // size would make every prehashed signature fail.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), payload.data(), payload.size(), nullptr, 0);
        valid = crypto_sign_verify_detached(sig->signature.data(), digest.data(), digest.size(), key->key.data()) == 0;
    } else {
        valid = crypto_sign_verify_detached(sig->signature.data(), payload.data(), payload.size(), key->key.data()) == 0;
    }
    if (!valid) return minisign_error("the signature does not match the package");

    // The order is fixed by the format: the 64 signature bytes, then the comment, so a comment of
    // 20 bytes gives 84 to check.
    std::vector<std::uint8_t> global(sig->signature.begin(), sig->signature.end());
    global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
    if (crypto_sign_verify_detached(sig->global_signature.data(), global.data(), global.size(), key->key.data()) != 0) {
        return minisign_error("the global signature over the trusted comment does not match");
    }
    // False is never returned: a mismatch comes back as an error, so callers need only test
    // whether a value is there.
    return true;
}

}  // namespace zavik::updater
