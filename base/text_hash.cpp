/*
 * Hashes a text with libsodium's short hash under one key that lives as long as the process, so
 * equal texts hash alike within a run but not across runs.
 */
#include "base/text_hash.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "base/random.hpp"

namespace zavik::base {
namespace {

using Key = std::array<unsigned char, crypto_shorthash_KEYBYTES>;

// The static is initialised by the first call, and C++ makes concurrent first callers wait for the
// same key.
const Key& process_key() {
    static const Key key = [] {
        static_assert(crypto_shorthash_KEYBYTES == 2 * sizeof(std::uint64_t));
        const std::uint64_t halves[2] = {random_u64(), random_u64()};
        Key k;
        std::memcpy(k.data(), halves, k.size());
        return k;
    }();
    return key;
}

}  // namespace

std::size_t TextHash::operator()(std::string_view text) const noexcept {
    static_assert(crypto_shorthash_BYTES == sizeof(std::uint64_t));
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, reinterpret_cast<const unsigned char*>(text.data()), text.size(), process_key().data());
    std::uint64_t value;
    std::memcpy(&value, out, sizeof value);
    return static_cast<std::size_t>(value);
}

}  // namespace zavik::base
