#pragma once
// Update packages are trusted only when their minisign signature verifies
// against the public key built into the settings.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/errors/updater_error.hpp"

namespace zavik::updater {

// Standard base64 with padding, decoded to text: Base64 when it is not
// base64, SignatureUtf8 (holding the input) when the bytes are not UTF-8.
std::expected<std::string, core::UpdaterError> decode_base64_text(std::string_view text);

// True, or the reason the payload is not trusted (Base64, SignatureUtf8 or
// Minisign). Accepts the legacy signature over the data and the prehashed
// one over its BLAKE2b-512 digest; the key ids and the global signature over
// the signature and its trusted comment must match too.
std::expected<bool, core::UpdaterError> verify_update_signature(std::span<const std::uint8_t> payload,
                                                                std::string_view signature_text,
                                                                std::string_view public_key_text);

}  // namespace zavik::updater
