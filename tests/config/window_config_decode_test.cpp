/*
 * Tests decoding of window options from JSON objects and arrays into a WindowConfig, including the
 * exact error texts. Two entry points are tested, decode_window_config() and
 * decode_window_config_map(); they must agree on objects but word the error for an overlong array
 * differently. Inputs come either from J(), which keeps the last value of a repeated key, or from
 * a parser that marks repeats so that the decoder can reject them. The array cases rely on the
 * order of the fields, which also sets the key indexes.
 */
#include <gtest/gtest.h>

#include "base/decode_parse.hpp"
#include "config/window_config_decode.hpp"

using namespace zavik;
using namespace zavik::config;

namespace {

base::Json J(const char* text) { return base::Json::parse(text); }

// Success becomes a text of its own, so an unexpected success shows up as a readable mismatch.
std::string error_of(const base::Decoded<WindowConfig>& d) { return d ? std::string("<ok>") : d.error().message; }

// A complete array: every field valid, in declaration order.
base::Json full_array(std::size_t length) {
    // There are 33 values, one per field, and most differ from the defaults, so a shifted position
    // tends to show. The index of a value is its field's number: the 8 at index 12 is maxHeight.
    base::Json all = J(R"(["w","page.html","agent",false,true,1,2,3,4,5,6,7,8,false,false,false,false,"T",true,false,true,true,false,false,true,true,true,"dark","overlay",true,true,"tab","--x"])");
    base::Json out = base::Json::array();
    for (std::size_t i = 0; i < length; ++i) out.push_back(i < all.size() ? all[i] : base::Json(nullptr));
    return out;
}

// The error text is compared exactly, so order matters here. A field with two spellings lists the
// hyphenated one first, then the camel case one.
constexpr const char* kAllKeys =
    "one of `label`, `url`, `user-agent`, `userAgent`, `file-drop-enabled`, `fileDropEnabled`, `center`, `x`, `y`, "
    "`width`, `height`, `min-width`, `minWidth`, `min-height`, `minHeight`, `max-width`, `maxWidth`, `max-height`, "
    "`maxHeight`, `resizable`, `maximizable`, `minimizable`, `closable`, `title`, `fullscreen`, `focus`, `transparent`, "
    "`maximized`, `visible`, `decorations`, `always-on-top`, `alwaysOnTop`, `content-protected`, `contentProtected`, "
    "`skip-taskbar`, `skipTaskbar`, `theme`, `title-bar-style`, `titleBarStyle`, `hidden-title`, `hiddenTitle`, "
    "`accept-first-mouse`, `acceptFirstMouse`, `tabbing-identifier`, `tabbingIdentifier`, `additional-browser-args`, "
    "`additionalBrowserArgs`";

}  // namespace

TEST(WindowConfigDecode, EmptyObjectGivesDefaults) {
    auto c = decode_window_config_map(J("{}"));
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, WindowConfig{});
    EXPECT_EQ(c->label, "main");
    EXPECT_EQ(c->url.text(), "index.html");
    EXPECT_EQ(c->title, "Zavik App");
    EXPECT_EQ(c->width, 800.0);
    EXPECT_TRUE(c->fileDropEnabled);
    EXPECT_FALSE(c->theme);
}

TEST(WindowConfigDecode, NamesAndAliasesSetFields) {
    // Either spelling of a key sets the same field, and the style and theme values ignore case. A
    // null clears an optional field such as x, and a negative width is accepted as it stands.
    auto c = decode_window_config(J(R"({"user-agent":"UA","minWidth":100,"min-height":50,"always-on-top":true,
        "title-bar-style":"Overlay","theme":"DARK","width":-3.5,"x":null,"tabbing-identifier":null,"additionalBrowserArgs":"--a"})"));
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->userAgent, "UA");
    EXPECT_EQ(c->minWidth, 100.0);
    EXPECT_EQ(c->minHeight, 50.0);
    EXPECT_TRUE(c->alwaysOnTop);
    EXPECT_EQ(c->titleBarStyle, TitleBarMode::Overlay);
    EXPECT_EQ(c->theme, WindowTheme::Dark);
    EXPECT_EQ(c->width, -3.5);
    EXPECT_FALSE(c->x);
    EXPECT_FALSE(c->tabbingIdentifier);
    EXPECT_EQ(c->additionalBrowserArgs, "--a");
}

TEST(WindowConfigDecode, ObjectFailures) {
    // Key names are case-sensitive, unlike the theme and style values, so "Width" is unknown.
    const std::string unknown_width = std::string("unknown field `Width`, expected ") + kAllKeys;
    const std::string unknown_extra = std::string("unknown field `extra`, expected ") + kAllKeys;
    // Both spellings count as one field, and a repeat is reported under the camel case name
    // whichever came first. Null is refused for fields that are not optional, such as title.
    struct Case {
        const char* json;
        std::string error;
    } cases[] = {
        {R"({"minWidth":100,"min-width":200})", "duplicate field `minWidth`"},
        {R"({"min-width":200,"minWidth":100})", "duplicate field `minWidth`"},
        {R"({"Width":1})", unknown_width},
        // Whichever entry fails first decides.
        {R"({"extra":1,"width":"1024"})", unknown_extra},
        {R"({"width":"1024","extra":1})", "invalid type: string \"1024\", expected f64"},
        {R"({"fileDropEnabled":null})", "invalid type: null, expected a boolean"},
        {R"({"title":null})", "invalid type: null, expected a string"},
        {R"({"theme":5})", "invalid type: integer `5`, expected a string"},
        {R"({"titleBarStyle":null})", "invalid type: null, expected a string"},
        {R"({"url":5})", "data did not match any variant of untagged enum WindowUrl"},
        {R"({"url":null})", "data did not match any variant of untagged enum WindowUrl"},
        {R"({"url":{}})", "data did not match any variant of untagged enum WindowUrl"},
        {R"("main")", "invalid type: string \"main\", expected struct WindowConfig"},
        {R"(null)", "invalid type: null, expected struct WindowConfig"},
    };
    for (const auto& c : cases) {
        // Each input goes through both entry points, which must give the same message.
        EXPECT_EQ(error_of(decode_window_config(J(c.json))), c.error) << c.json;
        EXPECT_EQ(error_of(decode_window_config_map(J(c.json))), c.error) << c.json;
    }
}

// Options read from a page's call message, where a repeated key is marked:
// the entries are read in the order sent, and the first that fails decides.
TEST(WindowConfigDecode, RepeatedKeysFailInReadingOrder) {
    // Wraps the options in an outer object, as in a call message, and parses with the function
    // that marks repeated keys. If parsing fails, the test is marked as failed and a null value is
    // returned.
    auto options = [](const char* json) {
        auto parsed = base::parse_json_unique_keys(std::string(R"({"options":)") + json + "}", {});
        EXPECT_TRUE(parsed) << json;
        return parsed ? (*parsed)["options"] : base::Json();
    };
    const std::string unknown_width = std::string("unknown field `Width`, expected ") + kAllKeys;
    // In {"width":1,"height":"x","width":2} the bad height comes before the second width, so the
    // type error wins. In {"label":"a","label":5} the repeat is reported before the type of its
    // value is looked at.
    struct Case {
        const char* json;
        std::string error;
    } cases[] = {
        {R"({"Width":1,"label":"a","label":"b"})", unknown_width},
        {R"({"label":"a","label":"b","Width":1})", "duplicate field `label`"},
        {R"({"label":"a","label":5})", "duplicate field `label`"},
        {R"({"width":"x","width":1})", "invalid type: string \"x\", expected f64"},
        {R"({"width":1,"height":"x","width":2})", "invalid type: string \"x\", expected f64"},
        {R"({"minWidth":1,"minWidth":2,"min-width":3})", "duplicate field `minWidth`"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(decode_window_config(options(c.json))), c.error) << c.json;
        EXPECT_EQ(error_of(decode_window_config_map(options(c.json))), c.error) << c.json;
    }
}

TEST(WindowConfigDecode, RepeatedKeyInTextKeepsLastValue) {
    auto c = decode_window_config_map(J(R"({"width":100,"height":1,"width":200})"));
    ASSERT_TRUE(c);
    // Plain parsing has already dropped the first width, so the decoder sees no repeat and reports
    // no error.
    EXPECT_EQ(c->width, 200.0);
}

TEST(WindowConfigDecode, ArrayLengths) {
    // Elements -> the index reported when the array runs out (0 = a record).
    const std::pair<std::size_t, long> table[] = {
        {0, 2}, {1, 2}, {2, 2}, {3, 5}, {5, 5}, {6, 6}, {7, 9}, {9, 9}, {10, 10}, {11, 11}, {12, 12},
        {13, 27}, {27, 27}, {28, -1}, {31, -1}, {33, -1},
    };
    for (auto [length, index] : table) {
        auto c = decode_window_config_map(full_array(length));
        if (index < 0) {
            EXPECT_TRUE(c) << length << ": " << error_of(c);
        } else {
            EXPECT_EQ(error_of(c), "invalid length " + std::to_string(index) + ", expected struct WindowConfig with 33 elements")
                << length;
        }
    }
    auto c28 = decode_window_config(full_array(28));
    ASSERT_TRUE(c28);
    // Theme is the last element supplied here; the fields after it take their defaults.
    EXPECT_EQ(c28->theme, WindowTheme::Dark);
    EXPECT_EQ(c28->titleBarStyle, TitleBarMode::Visible);
    EXPECT_FALSE(c28->tabbingIdentifier);
    auto c33 = decode_window_config(full_array(33));
    ASSERT_TRUE(c33);
    EXPECT_EQ(c33->label, "w");
    EXPECT_EQ(c33->url.text(), "page.html");
    EXPECT_EQ(c33->maxHeight, 8.0);
    EXPECT_EQ(c33->additionalBrowserArgs, "--x");

    auto long_array = full_array(33);
    long_array.push_back(1);
    // This is the one input here on which the entry points differ: both reject the 34th element,
    // each with its own wording.
    EXPECT_EQ(error_of(decode_window_config_map(long_array)), "invalid length 34, expected 33 elements in sequence");
    EXPECT_EQ(error_of(decode_window_config(long_array)), "invalid length 34, expected fewer elements in array");
    // A bad element is found before the array's length is judged.
    long_array[0] = 1;
    EXPECT_EQ(error_of(decode_window_config(long_array)), "invalid type: integer `1`, expected a string");
}

TEST(WindowConfigDecode, KeyIndex) {
    EXPECT_EQ(*window_config_key_index("label"), 0u);
    // Indexes count fields from 0 in declaration order, so the last of the 33 is 32, and both
    // spellings of a field share its number.
    EXPECT_EQ(*window_config_key_index("additional-browser-args"), 32u);
    EXPECT_EQ(*window_config_key_index("skipTaskbar"), 26u);
    // Underscores are not an accepted spelling, so the key is unknown.
    EXPECT_EQ(window_config_key_index("skip_taskbar").error().message, std::string("unknown field `skip_taskbar`, expected ") + kAllKeys);
}
