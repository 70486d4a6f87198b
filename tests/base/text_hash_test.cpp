#include "base/text_hash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/decode_parse.hpp"
#include "base/object_entries.hpp"
#include "tests/support/std_hash_collisions.hpp"

namespace {

using zavik::base::Json;

// 4,096 keys of 64 plain bytes, computed to share one standard hash value.
const std::vector<std::string>& colliding() {
    static const auto keys = zavik::testing::std_hash_colliding_keys(8, 4);
    return keys;
}

template <class Map>
std::size_t largest_bucket(const Map& map) {
    std::size_t most = 0;
    for (std::size_t b = 0; b < map.bucket_count(); ++b) most = std::max(most, map.bucket_size(b));
    return most;
}

TEST(TextHash, KeysComputedToCollideUnderTheStandardHashAreSpread) {
    const auto& keys = colliding();
    ASSERT_EQ(keys.size(), 4096u);
    for (const auto& key : keys) {
        ASSERT_EQ(key.size(), 64u);
        ASSERT_TRUE(std::all_of(key.begin(), key.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }));
        ASSERT_EQ(std::hash<std::string_view>{}(key), std::hash<std::string_view>{}(keys.front())) << key;
    }

    // With the standard hash every key lands in one bucket.
    std::unordered_map<std::string_view, std::size_t> standard;
    zavik::base::TextViewMap<std::size_t> keyed;
    zavik::base::TextMap<std::size_t> owning;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        standard.emplace(keys[i], i);
        keyed.emplace(keys[i], i);
        owning.emplace(keys[i], i);
    }
    EXPECT_EQ(largest_bucket(standard), keys.size());
    // A bucket of twelve at this load is a one-in-a-million draw.
    EXPECT_LE(largest_bucket(keyed), 12u);
    EXPECT_LE(largest_bucket(owning), 12u);
    EXPECT_EQ(keyed.at(keys[123]), 123u);
    EXPECT_EQ(owning.find(std::string_view(keys[4000]))->second, 4000u);
    EXPECT_EQ(owning.count(std::string_view("absent")), 0u);
}

TEST(ObjectEntries, KeysComputedToCollideCostAFewComparisonsEach) {
    const auto& keys = colliding();
    zavik::base::ObjectEntries entries(zavik::base::Marks::none, {});
    for (std::size_t i = 0; i < keys.size(); ++i) entries.value_at(entries.slot_for(keys[i])) = i;
    // A repeat late in the object is found, and keeps its first place.
    entries.value_at(entries.slot_for(keys[100])) = "again";
    // Under the standard hash the table compared each key with all before
    // it: about n * n / 2 = 8.4 million comparisons here.
    EXPECT_LT(entries.comparisons(), 8 * keys.size());

    const Json object = entries.take();
    ASSERT_EQ(object.size(), keys.size());
    std::size_t i = 0;
    for (const auto& [key, value] : object.items()) {
        ASSERT_EQ(key, keys[i]);
        EXPECT_EQ(value, i == 100 ? Json("again") : Json(i));
        ++i;
    }
}

// Both readers of page JSON read such an object whole, in order.
TEST(ObjectEntries, BothReadersReadCollidingKeysInOrder) {
    const auto& keys = colliding();
    std::string text = "{";
    for (std::size_t i = 0; i < keys.size(); ++i) text += (i ? ",\"" : "\"") + keys[i] + "\":" + std::to_string(i);
    text += ",\"" + keys[7] + "\":true}";
    for (auto read : {zavik::base::parse_json_unique_keys, zavik::base::library_parse_json_unique_keys}) {
        auto tree = read(text, {});
        ASSERT_TRUE(tree) << tree.error().message;
        ASSERT_EQ(tree->size(), keys.size());
        // The repeat keeps the first place and takes the last value.
        const auto& entries = static_cast<const Json::object_t::Container&>(tree->get_ref<const Json::object_t&>());
        EXPECT_EQ(entries[7].first, keys[7]);
        EXPECT_EQ(entries[7].second, Json(true));
        EXPECT_EQ(entries.back().first, keys.back());
        EXPECT_EQ(entries.back().second, Json(keys.size() - 1));
    }
}

}  // namespace
