/*
 * Checks the key a page sends with its calls: the form make_invoke_key gives it, how strictly
 * invoke_key_matches compares it, and what check_invoke_key writes when it is absent or wrong. The
 * tests share only the alphabet constant and no state.
 */
#include "core/pages/invoke_key.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace zavik::core;

// The 85 characters of Z85, which writes 4 bytes as 5 characters.
constexpr std::string_view kZ85Alphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

TEST(InvokeKey, FormatAndFreshness) {
    std::string first = make_invoke_key();
    std::string second = make_invoke_key();
    for (const std::string& key : {first, second}) {
        EXPECT_EQ(key.size(), 20u);
        EXPECT_EQ(key.find_first_not_of(kZ85Alphabet), std::string::npos) << key;
    }
    EXPECT_NE(first, second);
}

TEST(InvokeKey, Matching) {
    const std::string key = "0123456789abcdefghij";
    EXPECT_TRUE(invoke_key_matches(key, key));
    // Of the same length as the key, so only the case of ten letters can refuse it.
    EXPECT_FALSE(invoke_key_matches("0123456789ABCDEFGHIJ", key));  // letter case counts
    EXPECT_FALSE(invoke_key_matches(key + " ", key));
    EXPECT_FALSE(invoke_key_matches(key.substr(0, 19), key));
    EXPECT_FALSE(invoke_key_matches("", key));
    // Differs in the last character alone, so a comparison that stops early would let it through.
    EXPECT_FALSE(invoke_key_matches("0123456789abcdefghiJ", key));
}

TEST(InvokeKey, CheckWritesOneLineWithoutAnyKey) {
    const std::string key = make_invoke_key();
    struct Row {
        std::optional<std::string> received;
        bool passes;
        std::string_view line;
    };
    const std::vector<Row> rows = {
        {key, true, ""},
        {std::nullopt, false, "received ipc message without a __ZAVIK_INVOKE_KEY__"},
        {std::string("wrong-key-from-page!"), false, kWrongInvokeKeyLine},
    };
    for (const auto& row : rows) {
        std::ostringstream err;
        EXPECT_EQ(check_invoke_key(row.received, key, err), row.passes);
        EXPECT_EQ(err.str(), row.line.empty() ? std::string() : std::string(row.line) + "\n");
        EXPECT_EQ(err.str().find(key), std::string::npos);
        EXPECT_EQ(err.str().find("wrong-key-from-page"), std::string::npos);
    }
}

}  // namespace
