#include <gtest/gtest.h>

#include <set>

#include "platform/toolkit/accelerator.hpp"

namespace zavik::platform::toolkit {
namespace {

TEST(Accelerator, SpellingsOfTheSameKeysGiveOneIdAndOneDescription) {
    auto canonical = parse_accelerator("Ctrl+Shift+K");
    ASSERT_TRUE(canonical);
    EXPECT_EQ(canonical->describe(), "Ctrl+Shift+K");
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
        EXPECT_EQ(parsed->modifiers, 0) << text;
    }
}

TEST(Accelerator, MalformedTextsAreRefusedWithTheirReason) {
    struct Case {
        const char* text;
        const char* message;
    };
    for (auto [text, message] : {
             Case{"", "invalid accelerator \"\": empty part"},
             Case{"Ctrl+", "invalid accelerator \"Ctrl+\": empty part"},
             Case{"Ctrl++K", "invalid accelerator \"Ctrl++K\": empty part"},
             Case{"Ctrl+Shift", "invalid accelerator \"Ctrl+Shift\": no key"},
             Case{"Ctrl+Hyper+K", "invalid accelerator \"Ctrl+Hyper+K\": unknown key \"Hyper\""},
             Case{"K+L", "invalid accelerator \"K+L\": \"L\" follows the key \"K\""},
             Case{"K+Ctrl", "invalid accelerator \"K+Ctrl\": \"Ctrl\" follows the key \"K\""},
             Case{"F25", "invalid accelerator \"F25\": unknown key \"F25\""},
             Case{"Ctrl+é", "invalid accelerator \"Ctrl+é\": unknown key \"é\""},
         }) {
        auto parsed = parse_accelerator(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().message(), message);
    }
    EXPECT_EQ(parse_accelerator("Ctrl+").error().debug(),
              "AcceleratorParseError(\"invalid accelerator \\\"Ctrl+\\\": empty part\")");
}

}  // namespace
}  // namespace zavik::platform::toolkit
