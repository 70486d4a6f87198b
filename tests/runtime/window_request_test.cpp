/*
 * Builds window requests and builder settings without a running loop and checks what they hold
 * before a window exists. Most functions take the request or builder by value and hand back the
 * changed one, so callers assign the result; `add_scheme_handler` changes the request in place.
 * Bad labels and icons come back as error values, whose full message is compared. Menus are also
 * turned into a table from item id to item text id, which the request carries along.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/window_request.hpp"

namespace zavik::runtime {
namespace {

TEST(WindowRequest, LabelsFollowTheNameRule) {
    struct Case {
        std::string label;
        bool valid;
    };
    // An empty label passes because the rule limits just the characters that are present. Letters
    // outside ASCII count as alphanumeric, while the lone byte `\xFF`, which is not valid UTF-8,
    // is refused.
    for (const auto& [label, valid] : std::vector<Case>{{"", true},
                                                        {"main-1/a:b_c", true},
                                                        {"fenêtre", true},
                                                        {"\xE7\xAA\x97\xE5\x8F\xA3", true},  // CJK letters
                                                        {"has space", false},
                                                        {"dot.ted", false},
                                                        {"#hash", false},
                                                        {"\xFF", false}}) {
        SCOPED_TRACE(label);
        auto request = new_window_request({}, {}, label);
        EXPECT_EQ(request.has_value(), valid);
        if (!valid) {
            EXPECT_EQ(request.error().message(),
                      "Window labels must only include alphanumeric characters, `-`, `/`, `:` and `_`.");
        }
    }
}

TEST(WindowRequest, BuilderFromConfigSetsOnlyCompletePairs) {
    config::WindowConfig config;
    config.minWidth = 100;  // no minHeight
    config.x = 5;           // no y
    config.maxWidth = 900;
    config.maxHeight = 700;
    config.focus = false;
    config.title = "T";
    // A pair is taken over only when both halves are set: 900 and 700 give a maximum size, but a
    // width without a height gives no minimum, and `x` without `y` no position.
    auto settings = window_builder_from_config(config);
    EXPECT_FALSE(settings.attributes.min_inner_size);
    EXPECT_FALSE(settings.attributes.position);
    EXPECT_EQ(settings.attributes.max_inner_size, (platform::toolkit::LogicalSize{900, 700}));
    // `focus = false` in the configuration does not reach the builder, whose `focused` stays true.
    EXPECT_TRUE(settings.attributes.focused);
    EXPECT_EQ(settings.attributes.title, "T");

    auto request = window_request_from_config(config, webview_attributes_from_config(config), "main");
    ASSERT_TRUE(request);
    // The configuration names no address, so the request falls back to the root of the
    // application's own scheme.
    EXPECT_EQ(request->url, "zavik://localhost");
    int called = 0;
    add_scheme_handler(*request, "zavik", [&](const SchemeRequest&) -> std::expected<SchemeResponse, base::BoxedError> {
        called = 1;
        return SchemeResponse{};
    });
    add_scheme_handler(*request, "zavik", [&](const SchemeRequest&) -> std::expected<SchemeResponse, base::BoxedError> {
        called = 2;
        return SchemeResponse{};
    });
    // Registering a scheme again replaces its handler: there is still one entry, and calling it
    // sets `called` to 2, not 1.
    ASSERT_EQ(request->uri_scheme_protocols.size(), 1u);
    (void)request->uri_scheme_protocols.at("zavik")(SchemeRequest{});
    EXPECT_EQ(called, 2);
}

TEST(WindowRequest, MenuIdsKeepTheLaterTextAndAReplacedMenuDiscardsOldIds) {
    auto sub = std::make_shared<Menu>(Menu{{MenuItem{"inner", 2, "Inner"}}});
    // Id 1 is used twice around a submenu. Items are collected from the submenu too, a separator
    // adds no entry, and the later item with id 1 overwrites the earlier.
    Menu menu{{MenuItem{"first", 1, "A"}, NativeMenuItem::Separator, Submenu{"Sub", true, sub},
               MenuItem{"again", 1, "B"}}};
    auto request = *new_window_request({}, {}, "main");
    request = set_request_menu(std::move(request), menu);
    EXPECT_THAT(request.menu_ids->ids, ::testing::ElementsAre(std::pair<const std::uint16_t, std::string>{1, "again"},
                                                              std::pair<const std::uint16_t, std::string>{2, "inner"}));
    request = set_request_menu(std::move(request), Menu{{MenuItem{"only", 9, "C"}}});
    // The table is rebuilt, not merged: merging would leave the ids 1, 2 and 9, three entries
    // instead of one.
    EXPECT_EQ(request.menu_ids->ids.size(), 1u);
}

TEST(WindowRequest, IconsAreCheckedBeforeTheToolkitSeesThem) {
    struct Case {
        std::size_t bytes;
        std::uint32_t width, height;
        std::string failure;
    };
    // The byte count is checked first: 7 is not a multiple of 4. Then pixels are compared: 8 bytes
    // make 2 pixels, but 1x1 needs 1. In the third row 65536 * 65536 is 2^32, which wraps to 0 in
    // 32 bits, so the product needs a wider type.
    for (const auto& c : std::vector<Case>{
             {7, 1, 1,
              "invalid icon: The length of the `rgba` argument (7) isn't divisible by 4, making it impossible to "
              "interpret as 32bpp RGBA pixels."},
             {8, 1, 1,
              "invalid icon: The specified dimensions (1x1) don't match the number of pixels supplied by the `rgba` "
              "argument (2). For those dimensions, the expected pixel count is 1."},
             {4, 65536, 65536,
              "invalid icon: The specified dimensions (65536x65536) don't match the number of pixels supplied by the "
              "`rgba` argument (1). For those dimensions, the expected pixel count is 4294967296."},
             {16, 2, 2, ""}}) {
        config::WindowIcon icon{std::vector<std::uint8_t>(c.bytes, 0xFF), c.width, c.height};
        auto settings = window_builder_set_icon({}, icon);
        // An empty `failure` marks the row that must be accepted, a 2x2 icon of 16 bytes; hence
        // the fixed width of 2 below.
        if (c.failure.empty()) {
            ASSERT_TRUE(settings);
            ASSERT_TRUE(settings->attributes.icon);
            EXPECT_EQ(settings->attributes.icon->width, 2u);
        } else {
            ASSERT_FALSE(settings);
            EXPECT_EQ(settings.error().message(), c.failure);
        }
    }
}

}  // namespace
}  // namespace zavik::runtime
