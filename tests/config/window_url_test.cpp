/*
 * Decodes JSON values into window URLs, window themes and title bar modes and compares the results
 * with fixed tables. The strings in the tables all decode, and the rows differ only in the variant
 * or enum value they give. Values of other JSON kinds come back as an error whose exact text is
 * compared. Inside the loops an ASSERT ends the whole test at the first bad row, so that a missing
 * value is not dereferenced.
 */
#include <gtest/gtest.h>

#include "config/window_config.hpp"
#include "config/window_url.hpp"

using namespace zavik::config;
using zavik::base::Json;

TEST(WindowUrl, TextsThatAreNotAbsoluteUrlsAreAppPaths) {
    for (const char* text : {"index.html", "/index.html", "pages/sub/start.html", "example.com", "", "https://",
                             "../up.html"}) {
        auto url = decode_window_url(Json(text));
        ASSERT_TRUE(url.has_value()) << text;
        // The pointer is dereferenced next, so a null has to end the test here.
        ASSERT_NE(url->app_path(), nullptr) << text;
        EXPECT_EQ(url->app_path()->string(), text);
        // Paths keep their spelling: "../up.html" keeps its dots and "/index.html" its slash.
        EXPECT_EQ(url->text(), text);
    }
}

TEST(WindowUrl, AbsoluteUrlsAreExternalInNormalisedForm) {
    struct Case {
        const char* text;
        const char* href;
    } cases[] = {
        {"https://example.com", "https://example.com/"},
        {"HTTPS://Example.COM/a", "https://example.com/a"},
        {"about:blank", "about:blank"},
        {"c:/pages/start.html", "c:/pages/start.html"},  // the drive letter reads as a scheme
        {"localhost:8080", "localhost:8080"},            // so does a host name before a port
        {"zavik://localhost/x", "zavik://localhost/x"},
    };
    for (const auto& c : cases) {
        auto url = decode_window_url(Json(c.text));
        ASSERT_TRUE(url.has_value()) << c.text;
        ASSERT_TRUE(url->is_external()) << c.text;
        // Scheme and host are lower-cased and an empty path becomes "/", while opaque forms such
        // as "about:blank" stay as they are.
        EXPECT_EQ(url->external()->str(), c.href);
    }
}

TEST(WindowUrl, NonStringsMatchNoVariant) {
    // A valid string inside an array or object is still refused, since nothing is unwrapped.
    for (const char* json : {"null", "true", "5", "1.5", "[]", "[\"index.html\"]", "{}", "{\"url\":\"x\"}"}) {
        auto url = decode_window_url(Json::parse(json));
        ASSERT_FALSE(url.has_value()) << json;
        EXPECT_EQ(url.error().message, "data did not match any variant of untagged enum WindowUrl");
    }
}

TEST(WindowUrl, DefaultIsTheAppIndex) {
    EXPECT_EQ(default_window_url(), (WindowUrl{AppPath{"index.html"}}));
    EXPECT_EQ(default_window_label(), "main");
    EXPECT_EQ(default_window_title(), "Zavik App");
}

// Text that is not recognised gives Light instead of an error. Case is ignored but spaces are not
// trimmed, so " dark" ends up as Light.
TEST(WindowTheme, DecodesAnyTextAndRefusesOtherKinds) {
    struct Case {
        const char* text;
        WindowTheme theme;
    } cases[] = {
        {"dark", WindowTheme::Dark},   {"Dark", WindowTheme::Dark},   {"DARK", WindowTheme::Dark},
        {"DAR\u212a", WindowTheme::Dark},  // KELVIN SIGN lower-cases to k
        {"light", WindowTheme::Light}, {"Light", WindowTheme::Light}, {"night", WindowTheme::Light},
        {"blue", WindowTheme::Light},  {"", WindowTheme::Light},      {" dark", WindowTheme::Light},
    };
    for (const auto& c : cases) {
        auto theme = decode_window_theme(Json(c.text));
        ASSERT_TRUE(theme.has_value()) << c.text;
        EXPECT_EQ(*theme, c.theme) << c.text;
    }
    // Numbers and booleans are quoted in the message with their value, null and sequences by kind
    // alone.
    const std::pair<const char*, const char*> refused[] = {
        {"5", "invalid type: integer `5`, expected a string"},
        {"null", "invalid type: null, expected a string"},
        {"true", "invalid type: boolean `true`, expected a string"},
        {"[]", "invalid type: sequence, expected a string"},
    };
    for (const auto& [json, message] : refused) {
        auto theme = decode_window_theme(Json::parse(json));
        ASSERT_FALSE(theme.has_value()) << json;
        EXPECT_EQ(theme.error().message, message);
    }
}

TEST(WindowTheme, TextForms) {
    EXPECT_EQ(theme_text(WindowTheme::Light), "light");
    EXPECT_EQ(theme_text(WindowTheme::Dark), "dark");
    EXPECT_EQ(theme_to_json(WindowTheme::Dark), Json("dark"));
    EXPECT_EQ(theme_to_json(WindowTheme::Dark).dump(), "\"dark\"");
}

// Same rule as for themes, with Visible as the fallback: "hidden" is not a known mode and "overlay
// " fails to match because of its trailing space.
TEST(TitleBarMode, DecodesAnyTextAndRefusesOtherKinds) {
    struct Case {
        const char* text;
        TitleBarMode mode;
    } cases[] = {
        {"transparent", TitleBarMode::Transparent}, {"TRANSPARENT", TitleBarMode::Transparent},
        {"Overlay", TitleBarMode::Overlay},         {"overlay", TitleBarMode::Overlay},
        {"hidden", TitleBarMode::Visible},          {"visible", TitleBarMode::Visible},
        {"", TitleBarMode::Visible},                {"overlay ", TitleBarMode::Visible},
    };
    for (const auto& c : cases) {
        auto mode = decode_title_bar_mode(Json(c.text));
        ASSERT_TRUE(mode.has_value()) << c.text;
        EXPECT_EQ(*mode, c.mode) << c.text;
    }
    auto null = decode_title_bar_mode(Json(nullptr));
    ASSERT_FALSE(null.has_value());
    EXPECT_EQ(null.error().message, "invalid type: null, expected a string");
    auto number = decode_title_bar_mode(Json::parse("1.5"));
    ASSERT_FALSE(number.has_value());
    EXPECT_EQ(number.error().message, "invalid type: floating point `1.5`, expected a string");
}
