/*
 * Checks how the bytes of an HTTP body become UTF-8 text. The content type gives a charset label,
 * the label names an encoding, and a byte order mark in the body outranks both. The decoder is
 * called with a view, with an owned string and in a held form charged to a memory budget, and the
 * text must be the same each way. For the held form the tests also compare the budget's
 * reservation with the buffer's capacity.
 */
#include "core/endpoints/http_body_text.hpp"

#include "base/memory_budget.hpp"
#include "base/text_encoding.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zavik::core::endpoints::http {
namespace {

TEST(HttpBodyText, LabelsNameTheirEncodings) {
    struct Case {
        const char* label;
        const char* name;
    };
    // Labels match regardless of letter case and surrounding spaces, and several share one
    // encoding. "iso-2022-kr" is still a known label, though it names the replacement encoding;
    // "utf-7" below is unknown and gives nothing.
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
    // The media type must be valid before its charset counts: "text" without a subtype and a type
    // with a non-ASCII letter give nothing despite their charset=latin1. The parameter's name
    // matches in any letter case, and quotes around the value are dropped.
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
    // Bodies with NUL bytes are given explicit lengths, or they would end at the first NUL. The
    // unknown label "nonsense" falls back to UTF-8, where a lone E9 is malformed. F0 9F 98 is the
    // valid start of a character and becomes one U+FFFD, while in ED A0 80 no byte can continue
    // the one before, which makes three. "hz-gb-2312" names the replacement encoding, so all of
    // "abc" becomes a single U+FFFD.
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
        // And so does the held text, whose room is what its buffer holds.
        base::MemoryBudget budget(1 << 20);
        // A copy that the call may change, since `c.body` is still printed by the checks below.
        std::string body = c.body;
        auto held = decode_body_text_held(body, c.content_type, base::Account{&budget, {}});
        ASSERT_TRUE(held) << held.error();
        EXPECT_EQ(held->value, c.text) << c.body;
        // Without a room the expected charge is 0, not the capacity, because even an empty
        // std::string can report a capacity above 0 for its inline buffer.
        EXPECT_EQ(held->room.bytes(), held->room ? held->value.capacity() : 0) << c.body;
        // Nothing but the result's own room may stay reserved once decoding is done.
        EXPECT_EQ(budget.reserved(), held->room.bytes());
    }
}

// The held text is decoded in pieces: characters, a converter's state and
// bad sequences cut where a piece ends come out as the text decoded whole.
TEST(HttpBodyText, AHeldTextIsTheTextDecodedWhole) {
    // The cases pad up to this offset, 8192, so that a sequence lies across it. If the decoder cut
    // its pieces elsewhere, they would still pass but no longer test a cut.
    const std::size_t kCut = 8 << 10;
    // `n` ASCII bytes, then `tail`.
    auto padded = [](std::size_t n, std::string_view tail) {
        std::string bytes;
        bytes.reserve(n + tail.size());
        bytes.append(n, 'a');
        bytes.append(tail);
        return bytes;
    };
    struct Case {
        std::string name;
        std::string body;
        std::optional<std::string_view> content_type;
    };
    using namespace std::string_view_literals;
    // With 8191 bytes of padding, E2 is the last byte of the first piece and 82 AC open the next.
    // For UTF-16, counted after the mark, 8190 bytes and the high surrogate D83D fill the piece,
    // and the low surrogate DE00 follows. The ISO-2022-JP escape is cut between `$` and `B`.
    const std::vector<Case> cases = {
        {"utf-8 character", padded(kCut - 1, "\xE2\x82\xAC\xFFz"), std::nullopt},
        {"utf-8 bad sequence", padded(kCut - 1, "\xF0\x9F\x98z"), std::nullopt},
        {"utf-16 pair", "\xFF\xFE" + padded(kCut - 2, "\x3D\xD8\x00\xDE\x7A\x00"sv), std::nullopt},
        {"shift_jis", padded(kCut - 1, "\x82\xA0\x82z"), "text/plain; charset=shift_jis"},
        {"iso-2022-jp", padded(kCut - 2, "\x1B$B\x30\x21\x1B(Bz"), "text/plain; charset=iso-2022-jp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        base::MemoryBudget budget(1 << 20);
        std::string body = c.body;
        auto held = decode_body_text_held(body, c.content_type, base::Account{&budget, {}});
        ASSERT_TRUE(held) << held.error();
        EXPECT_EQ(held->value, decode_body_text(std::string_view(c.body), c.content_type));
        EXPECT_EQ(budget.reserved(), held->value.capacity());
        // These texts are too long for an inline buffer, so the capacity is real heap memory, and
        // it must fit the text with no slack.
        EXPECT_EQ(held->value.capacity(), held->value.size());
    }
}

}  // namespace
}  // namespace zavik::core::endpoints::http
