/*
 * Checks how an accelerator text becomes a key, a set of modifiers and an id. Accepted texts are
 * tested from three sides: spellings of one combination agree, different combinations get
 * different ids, and a bare key parses without modifiers. Refused texts are then compared with
 * their exact error message. The tests call parse_accelerator directly and share no state.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/toolkit/accelerator.hpp"

namespace zavik::platform::toolkit {
namespace {

TEST(Accelerator, SpellingsOfTheSameKeysGiveOneIdAndOneDescription) {
    auto canonical = parse_accelerator("Ctrl+Shift+K");
    ASSERT_TRUE(canonical);
    EXPECT_EQ(canonical->describe(), "Ctrl+Shift+K");
    // The spellings differ in letter case, modifier order, spaces around the tokens and names:
    // Control for Ctrl, KeyK for K. CmdOrCtrl has to come out as Ctrl for its row to hold.
    for (const char* text : {"ctrl+shift+k", "Shift+Control+KeyK", " CmdOrCtrl + SHIFT + k ", "control+shift+K"}) {
        auto other = parse_accelerator(text);
        ASSERT_TRUE(other) << text << ": " << other.error().text;
        EXPECT_EQ(other->id(), canonical->id()) << text;
        EXPECT_EQ(*other, *canonical) << text;
    }
}

TEST(Accelerator, DifferentKeysOrModifiersGiveDifferentIds) {
    const char* texts[] = {"K", "Shift+K", "Ctrl+K", "Alt+K", "Super+K", "Ctrl+Shift+K", "Ctrl+Shift+L",
                           "F1", "F24", "Digit1", "Numpad1", "Space", "ArrowUp", "Ctrl+Alt+Shift+Super+Backquote"};
    // A set drops duplicates, so if two of the 14 texts shared an id, the size would be 13 or
    // less. Digit1 and Numpad1 must therefore stay apart, although both type a 1.
    std::set<std::uint16_t> ids;
    for (const char* text : texts) {
        auto parsed = parse_accelerator(text);
        ASSERT_TRUE(parsed) << text;
        ids.insert(parsed->id());
    }
    EXPECT_EQ(ids.size(), std::size(texts));
}

TEST(Accelerator, KeysByNameAndCode) {
    struct Case {
        const char* text;
        KeyCode key;
    };
    for (auto [text, key] : {Case{"a", KeyCode::KeyA}, Case{"KeyZ", KeyCode::KeyZ}, Case{"0", KeyCode::Digit0},
                             Case{"f12", KeyCode::F12}, Case{"Esc", KeyCode::Escape}, Case{"Return", KeyCode::Enter},
                             Case{"-", KeyCode::Minus}, Case{"Numpad7", KeyCode::Numpad7},
                             Case{"PageDown", KeyCode::PageDown}}) {
        auto parsed = parse_accelerator(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(parsed->key, key) << text;
        // With no modifier in the text, the mask stays 0.
        EXPECT_EQ(parsed->modifiers, 0) << text;
    }
}

TEST(Accelerator, MalformedTextsAreRefusedWithTheirReason) {
    struct Case {
        const char* text;
        const char* message;
    };
    constexpr const char* kEmpty = "Unexpected empty token while parsing accelerator";
    // An empty token wins over the other errors: "K+" is reported as empty, not as a key in the
    // wrong place. The key must be the last token, so "Ctrl+K+Hyper" is a format error and Hyper
    // is never named. The unknown-name message quotes the trimmed token, the format message the
    // whole text.
    for (auto [text, message] : {
             Case{"", kEmpty},
             Case{" ", kEmpty},
             Case{"Ctrl+", kEmpty},
             Case{"Ctrl++K", kEmpty},
             Case{"+K", kEmpty},
             Case{"K+", kEmpty},
             Case{"Ctrl+Hyper+K", "Couldn't identify \"Hyper\" as a modifier or a key"},
             Case{"Ctrl+ Hyper +K", "Couldn't identify \"Hyper\" as a modifier or a key"},
             Case{"F25", "Couldn't identify \"F25\" as a modifier or a key"},
             // Only the grammar's modifier names: "AltGr+K" must not fire on Alt+K.
             Case{"AltGr+K", "Couldn't identify \"AltGr\" as a modifier or a key"},
             Case{"Meta+K", "Couldn't identify \"Meta\" as a modifier or a key"},
             Case{"Ctrl+é", "Couldn't identify \"é\" as a modifier or a key"},
             Case{"K+L", "Unexpected accelerator string format: \"K+L\""},
             Case{"K+Ctrl", "Unexpected accelerator string format: \"K+Ctrl\""},
             Case{"Ctrl+K+Hyper", "Unexpected accelerator string format: \"Ctrl+K+Hyper\""},
             Case{"Ctrl+Shift", "Unexpected accelerator string format: \"Ctrl+Shift\""},
         }) {
        auto parsed = parse_accelerator(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().message(), message) << text;
    }
    // The debug form wraps the same message in the type name and quotes.
    EXPECT_EQ(parse_accelerator("Ctrl+").error().debug(),
              "AcceleratorParseError(\"Unexpected empty token while parsing accelerator\")");
}

}  // namespace
}  // namespace zavik::platform::toolkit
