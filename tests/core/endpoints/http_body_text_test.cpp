#include "core/endpoints/http_body_text.hpp"

#include "base/text_encoding.hpp"

#include <gtest/gtest.h>

namespace zavik::core::endpoints::http {
namespace {

TEST(HttpBodyText, LabelsNameTheirEncodings) {
    struct Case {
        const char* label;
        const char* name;
    };
    for (const Case& c : {Case{"latin1", "windows-1252"}, Case{" ISO-8859-1 ", "windows-1252"},
                          Case{"us-ascii", "windows-1252"}, Case{"utf8", "UTF-8"}, Case{"unicode", "UTF-16LE"},
                          Case{"sjis", "Shift_JIS"}, Case{"iso-2022-kr", "replacement"}, Case{"koi8-u", "KOI8-U"}}) {
        auto encoding = base::TextEncoding::for_label(c.label);
        ASSERT_TRUE(encoding) << c.label;
        EXPECT_EQ(encoding->name(), c.name) << c.label;
    }
    EXPECT_EQ(base::TextEncoding::for_label("utf-7"), std::nullopt);
}

TEST(HttpBodyText, CharsetOnlyFromAValidMediaType) {
    struct Case {
        const char* content_type;
        std::optional<std::string> charset;
    };
    for (const Case& c : {Case{"text/plain; charset=latin1", "latin1"}, Case{"text/plain;charset=\"koi8-r\"", "koi8-r"},
                          Case{"text/plain; format=flowed; CHARSET=utf-16", "utf-16"}, Case{"text/plain", std::nullopt},
                          Case{"text; charset=latin1", std::nullopt}, Case{"text/plain; charset", std::nullopt},
                          Case{"text/pl\xC3\xA4in; charset=latin1", std::nullopt}}) {
        EXPECT_EQ(content_type_charset(c.content_type), c.charset) << c.content_type;
    }
}

TEST(HttpBodyText, DecodesByBomThenCharsetWithReplacement) {
    struct Case {
        std::string body;
        std::optional<std::string_view> content_type;
        std::string text;
    };
    const Case cases[] = {
        {"", std::nullopt, ""},
        {"caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
        {"\xEF\xBB\xBFhi", "text/plain; charset=latin1", "hi"},
        {std::string("\xFF\xFEh\0i\0", 6), "text/plain; charset=utf-8", "hi"},
        {std::string("\xFE\xFF\0h\0i", 6), std::nullopt, "hi"},
        {"\x80\x81\xE9", "text/plain; charset=latin1", "\xE2\x82\xAC\xC2\x81\xC3\xA9"},
        {"\xE9", "text/plain; charset=nonsense", "\xEF\xBF\xBD"},
        // Each maximal bad subpart becomes one U+FFFD.
        {"a\xF0\x9F\x98z\xC3", std::nullopt, "a\xEF\xBF\xBDz\xEF\xBF\xBD"},
        {"\xED\xA0\x80", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::string("\x00\xD8h\0", 4), "text/plain; charset=utf-16le", "\xEF\xBF\xBDh"},
        {"\xC1\xC2", "text/html; charset=koi8-r", "\xD0\xB0\xD0\xB1"},
        {"abc", "text/plain; charset=hz-gb-2312", "\xEF\xBF\xBD"},
        // Well-formed runs longer than a word, then a fault inside or at the end.
        {"abcdefghijklmnop\xFFq", std::nullopt, "abcdefghijklmnop\xEF\xBF\xBDq"},
        {"abcdefgh\xC3\xA9ijklmno\xE2\x82", std::nullopt, "abcdefgh\xC3\xA9ijklmno\xEF\xBF\xBD"},
        {"\xEF\xBB\xBF""abcdefghij\xC3\xA9", std::nullopt, "abcdefghij\xC3\xA9"},
        {"\xEF\xBB\xBF""abcdefghij\x80", std::nullopt, "abcdefghij\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_body_text(std::string_view(c.body), c.content_type), c.text) << c.body;
        // The body handed over whole decodes alike.
        EXPECT_EQ(decode_body_text(std::string(c.body), c.content_type), c.text) << c.body;
    }
}

}  // namespace
}  // namespace zavik::core::endpoints::http
