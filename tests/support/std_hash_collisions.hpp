#pragma once
// Texts that all have one value under the standard library's string hash, as
// an attacker computes them. libstdc++ hashes a text of 8-byte blocks as
//   h = seed ^ (length * M);  per block x: h = (h ^ mix(x * M) * M) * M
// followed by a final mix of h alone, where mix(v) = v ^ (v >> 47). Every step
// can be undone: M is odd, so it has an inverse modulo 2^64, and mix is its
// own inverse. So for any state s, first block a and chosen next state t, the
// second block b with (((s ^ f(a)) * M) ^ f(b)) * M == t is computed, not
// searched; it is kept when all its bytes are letters, digits or "_" (one try
// in about 73,000). With `choices` such pairs for each of `pairs` fixed states
// in a row, every combination of pairs gives a key with the same hash value:
// choices^pairs keys of 16 * pairs bytes, at the cost of choices * pairs
// pairs found.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zavik::testing {

inline std::vector<std::string> std_hash_colliding_keys(std::size_t choices, std::size_t pairs) {
    constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;
    constexpr std::uint64_t kSeed = 0xc70f6907ULL;
    // The inverse of kMul modulo 2^64, by Newton's iteration.
    std::uint64_t inverse = kMul;
    for (int i = 0; i < 6; ++i) inverse *= 2 - kMul * inverse;
    const auto mix = [](std::uint64_t v) { return v ^ (v >> 47); };
    const auto block_term = [&](std::uint64_t x) { return mix(x * kMul) * kMul; };
    const auto block_of_term = [&](std::uint64_t y) { return mix(y * inverse) * inverse; };

    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";
    constexpr std::size_t kCharCount = sizeof kChars - 1;
    bool allowed[256] = {};
    for (std::size_t k = 0; k < kCharCount; ++k) allowed[static_cast<unsigned char>(kChars[k])] = true;
    const auto plain = [&](std::uint64_t block) {
        for (int i = 0; i < 8; ++i) {
            if (!allowed[(block >> (8 * i)) & 0xFF]) return false;
        }
        return true;
    };
    const auto text_of = [](std::uint64_t block) {
        std::string out(8, '\0');
        for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(block >> (8 * i));
        return out;
    };

    std::mt19937_64 random(20261216);
    std::uniform_int_distribution<std::size_t> pick(0, kCharCount - 1);
    std::uint64_t state = kSeed ^ (static_cast<std::uint64_t>(16 * pairs) * kMul);
    std::vector<std::vector<std::string>> found(pairs);
    for (std::size_t p = 0; p < pairs; ++p) {
        const std::uint64_t next = random();
        while (found[p].size() < choices) {
            std::uint64_t a = 0;
            for (int i = 0; i < 8; ++i) a |= static_cast<std::uint64_t>(kChars[pick(random)]) << (8 * i);
            const std::uint64_t b = block_of_term(((state ^ block_term(a)) * kMul) ^ (next * inverse));
            if (!plain(b)) continue;
            std::string piece = text_of(a) + text_of(b);
            bool fresh = true;
            for (const auto& earlier : found[p]) fresh = fresh && earlier != piece;
            if (fresh) found[p].push_back(std::move(piece));
        }
        state = next;
    }

    std::vector<std::string> keys{""};
    for (const auto& options : found) {
        std::vector<std::string> longer;
        longer.reserve(keys.size() * options.size());
        for (const auto& key : keys) {
            for (const auto& piece : options) longer.push_back(key + piece);
        }
        keys = std::move(longer);
    }
    return keys;
}

}  // namespace zavik::testing
