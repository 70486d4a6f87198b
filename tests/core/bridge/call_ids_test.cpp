// A call's ids read from its text, whole or by its two ends only, without
// building its tree.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/bridge/call_ids.hpp"

namespace {

using zavik::core::CallIds;
using zavik::core::scan_call_ids;
using zavik::core::scan_cut_call_ids;

// A text whose middle (its arguments) is `filler` long, with the ids where
// each of the bridge's two forms of a call writes them.
std::string call_text(bool ids_first, const std::string& filler) {
    const std::string args = R"("cmd":"x","message":{"path":")" + filler + R"(","n":[1,{"callback":7}]})";
    const std::string ids = R"("callback":12,"error":13)";
    const std::string key = R"("__ZAVIK_INVOKE_KEY__":"k3y")";
    return ids_first ? "{" + ids + "," + args + "," + key + "}" : "{" + args + "," + ids + "," + key + "}";
}

std::string head_of(const std::string& text, std::size_t n) { return text.substr(0, n); }
std::string tail_of(const std::string& text, std::size_t n) { return text.substr(text.size() - n); }

TEST(CallIds, ACutTextsIdsAreReadFromItsEnds) {
    const std::string filler(100000, 'a');
    for (bool ids_first : {true, false}) {
        const std::string text = call_text(ids_first, filler);
        // The key read is a view into the text it was read from.
        const std::string head = head_of(text, 4096);
        const std::string tail = tail_of(text, 4096);
        auto whole = scan_call_ids(text);
        auto cut = scan_cut_call_ids(head, tail);
        for (const auto& ids : {whole, cut}) {
            ASSERT_TRUE(ids) << ids_first;
            EXPECT_EQ(ids->callback, 12u);
            EXPECT_EQ(ids->error, 13u);
            ASSERT_TRUE(ids->invoke_key);
            EXPECT_EQ(*ids->invoke_key, "k3y");
        }
    }
}

TEST(CallIds, ACutTextGivesNoIdsItCannotReadPlainly) {
    const std::string filler(100000, 'a');
    const std::string first = call_text(true, filler);
    const std::string last = call_text(false, filler);
    struct Case {
        const char* what;
        std::string head;
        std::string tail;
    };
    const Case cases[] = {
        // "callback":12 cut after its 1: the number may go on past the head.
        {"a number cut by the head's end", head_of(first, first.find("12") + 1), tail_of(first, 64)},
        // Members inside the arguments are not the call's.
        {"an id inside the arguments", R"({"cmd":"x","message":{"callback":1,"error":2,)", R"("z"}}})"},
        {"a tail that ends inside a value", head_of(last, 64), tail_of(last, 64).substr(0, 60)},
        {"a string whose quote is escaped", R"({"cmd":"x",)", R"(\",\"callback\":1,\"error\":2,\"k\":\"v\"")" "}"},
        {"a fraction", R"({"cmd":"x",)", R"(,"callback":1.5,"error":2})"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(scan_cut_call_ids(c.head, c.tail)) << c.what;
    }
    // Escaped quotes in a value are read past, back to its opening quote.
    auto escaped = scan_cut_call_ids(R"({"cmd":"x",)", R"("a":"q\"\\","callback":3,"error":4})");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->error, 4u);
    EXPECT_FALSE(escaped->invoke_key);
}

// The bridge's number of a call is read with its ids, whole or from either
// end; one that is not a plain unsigned number is no number, and leaves the
// ids as they were read (but a fraction, which a tail is not read back past).
TEST(CallIds, TheCallsNumberIsReadWhenPlain) {
    const std::string filler(100000, 'a');
    struct Case {
        const char* what;
        std::string number;
        std::optional<std::uint64_t> read;
    };
    const Case cases[] = {
        {"a number", "9007199254740991", 9007199254740991u},
        {"null", "null", std::nullopt},
        {"a string", "\"5\"", std::nullopt},
        {"a fraction", "5.5", std::nullopt},
    };
    for (const Case& c : cases) {
        for (bool last : {true, false}) {
            const std::string member = R"("__ZAVIK_CALL__":)" + c.number;
            const std::string body = R"("cmd":"x","message":")" + filler + R"(","callback":12,"error":13)";
            const std::string text = last ? "{" + body + "," + member + "}" : "{" + member + "," + body + "}";
            auto whole = scan_call_ids(text);
            auto cut = scan_cut_call_ids(head_of(text, 4096), tail_of(text, 4096));
            if (last && c.number == "5.5") {
                EXPECT_FALSE(cut);
                cut = whole;
            }
            for (const auto& ids : {whole, cut}) {
                ASSERT_TRUE(ids) << c.what << last;
                EXPECT_EQ(ids->error, 13u) << c.what;
                EXPECT_EQ(ids->call, c.read) << c.what << last;
            }
        }
    }
}

}  // namespace
