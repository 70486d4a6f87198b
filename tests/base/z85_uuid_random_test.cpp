/*
 * Tests the Z85 codec, the random source and version 4 UUIDs. The random tests only look for
 * repeats, which are so unlikely in this many draws that one would point to a broken source.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/random.hpp"
#include "base/uuid.hpp"
#include "base/z85.hpp"

using namespace zavik::base;

TEST(Z85, EncodesTheReferenceVector) {
    // The reference vector of the Z85 specification.
    const std::uint8_t bytes[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
    EXPECT_EQ(z85_encode(bytes), "HelloWorld");
    EXPECT_EQ(z85_decode("HelloWorld"), std::vector<std::uint8_t>(std::begin(bytes), std::end(bytes)));
}

TEST(Z85, RoundTripsRandomKeysAndRefusesBadInput) {
    std::uint8_t key[16];
    ASSERT_TRUE(random_bytes(key));
    auto text = z85_encode(key);
    ASSERT_TRUE(text);
    // Z85 writes four bytes as five characters, so 16 bytes give 16 / 4 * 5 = 20.
    EXPECT_EQ(text->size(), 20u);
    EXPECT_EQ(z85_decode(*text), std::vector<std::uint8_t>(std::begin(key), std::end(key)));

    const std::uint8_t three[] = {1, 2, 3};
    EXPECT_FALSE(z85_encode(three));
    EXPECT_FALSE(z85_decode("abcd"));     // not a multiple of 5
    EXPECT_FALSE(z85_decode("abc\"d"));   // '"' is not in the alphabet
    // "%" has the value 82, so the group is 82 * (85^4 + 85^3 + 85^2 + 85 + 1) = 4331409002, which
    // does not fit in four bytes.
    EXPECT_FALSE(z85_decode("%%%%%"));    // above 2^32
    EXPECT_EQ(z85_decode(""), std::vector<std::uint8_t>{});
}

TEST(Random, DrawsDifferentValues) {
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 64; ++i) seen.insert(random_u64());
    EXPECT_EQ(seen.size(), 64u);
    std::vector<std::uint8_t> empty;
    // Asking for no bytes counts as success.
    EXPECT_TRUE(random_bytes(empty));
}

TEST(Uuid, IsVersion4InCanonicalForm) {
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 32; ++i) {
        auto id = uuid_v4();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 32u);
}
