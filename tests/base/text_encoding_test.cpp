/*
 * Checks the way from an encoding label to decoded UTF-8 text. A label is looked up to get an
 * encoding, which then decodes bytes whole, with or without dropping a leading byte order mark, or
 * drives a decoder that takes the bytes in pieces. Bad input is expected to give U+FFFD in the
 * decoders, while the separate UTF-8 check reports it as an error with a position. Expected texts
 * are written as UTF-8 bytes.
 */
#include <gtest/gtest.h>

#include <utility>

#include "base/text_encoding.hpp"

namespace {

using zavik::base::TextEncoding;

TEST(TextEncoding, LabelsNameTheirEncoding) {
    struct Row {
        const char* label;
        const char* name;
    };
    // Lookup ignores case and surrounding whitespace, as " UTF8\t" shows, but not a space inside
    // the label: "utf 8" is refused below. Several labels may lead to one encoding, whose name is
    // the canonical one and not the label asked for.
    for (const Row& row : {Row{"utf-8", "UTF-8"}, Row{" UTF8\t", "UTF-8"}, Row{"latin1", "windows-1252"},
                           Row{"ascii", "windows-1252"}, Row{"utf-16", "UTF-16LE"}, Row{"UTF-16BE", "UTF-16BE"},
                           Row{"sjis", "Shift_JIS"}, Row{"gb2312", "GBK"}, Row{"iso-2022-kr", "replacement"},
                           Row{"koi8-u", "KOI8-U"}, Row{"x-user-defined", "x-user-defined"}}) {
        auto encoding = TextEncoding::for_label(row.label);
        ASSERT_TRUE(encoding) << row.label;
        EXPECT_EQ(encoding->name(), row.name) << row.label;
    }
    for (const char* label : {"", "utf-7", "utf 8", "unicode-1-1-utf-7", "latin-1"}) {
        EXPECT_FALSE(TextEncoding::for_label(label)) << label;
    }
}

// Every encoding of the table decodes through a converter that exists: a
// missing one would fall back to UTF-8 and give U+FFFD for these bytes.
TEST(TextEncoding, EveryEncodingDecodes) {
    const std::string fffd = "\xEF\xBF\xBD";
    for (const char* label : {"ibm866", "iso-8859-2", "iso-8859-3", "iso-8859-4", "iso-8859-5", "iso-8859-6",
                              "iso-8859-7", "iso-8859-8", "iso-8859-8-i", "iso-8859-10", "iso-8859-13", "iso-8859-14",
                              "iso-8859-15", "koi8-r", "koi8-u", "macintosh", "windows-874",
                              "windows-1250", "windows-1251", "windows-1252", "windows-1253", "windows-1254",
                              "windows-1255", "windows-1256", "windows-1257", "windows-1258", "x-mac-cyrillic"}) {
        auto encoding = TextEncoding::for_label(label);
        EXPECT_EQ(encoding->decode("Ab1"), "Ab1") << label;
        // In UTF-8 the byte E9 opens a three-byte sequence, so alone it would decode to U+FFFD.
        // That makes it a probe for the fallback, which plain ASCII such as "Ab1" could not
        // reveal.
        const std::string high = encoding->decode("\xE9");
        EXPECT_NE(high, fffd) << label;
        EXPECT_FALSE(high.empty()) << label;
    }
    struct Row {
        const char* label;
        std::string bytes;
        const char* text;
    };
    // The multibyte rows reach the same character by different bytes: A4 A2 in euc-jp, 82 A0 in
    // shift_jis and 24 22 between two escape sequences in iso-2022-jp all give U+3042. The
    // replacement encoding turns the three bytes of "abc" into a single U+FFFD, and x-user-defined
    // maps 80 to U+F780.
    for (const Row& row : {Row{"windows-1252", "\x80\xE9", "\xE2\x82\xAC\xC3\xA9"},
                           Row{"windows-1252", "\x81\x9D", "\xC2\x81\xC2\x9D"},  // unassigned: C1 controls
                           Row{"iso-8859-16", "Ab\xA4\xDE\xE9\x85", "Ab\xE2\x82\xAC\xC8\x9A\xC3\xA9\xC2\x85"},
                           Row{"gbk", "\xC4\xE3", "\xE4\xBD\xA0"}, Row{"gb18030", "\xC4\xE3", "\xE4\xBD\xA0"},
                           Row{"big5", "\xA4\xA4", "\xE4\xB8\xAD"}, Row{"euc-jp", "\xA4\xA2", "\xE3\x81\x82"},
                           Row{"iso-2022-jp", "\x1B$B\x24\x22\x1B(B", "\xE3\x81\x82"},
                           Row{"shift_jis", "\x82\xA0", "\xE3\x81\x82"}, Row{"euc-kr", "\xB0\xA1", "\xEA\xB0\x80"},
                           Row{"replacement", "abc", "\xEF\xBF\xBD"}, Row{"x-user-defined", "a\x80", "a\xEF\x9E\x80"}}) {
        EXPECT_EQ(TextEncoding::for_label(row.label)->decode(row.bytes), row.text) << row.label;
    }
}

TEST(TextEncoding, MalformedInputBecomesReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    auto utf8 = *TextEncoding::for_label("utf-8");
    // The literal is split because a hex escape takes every hex digit that follows, so "\xFFb"
    // would be read as one escape.
    EXPECT_EQ(utf8.decode("a\xFF" "b"), "a" + fffd + "b");
    EXPECT_EQ(utf8.decode("\xE2\x82"), fffd);  // cut inside a sequence
    // Plain decode gives one U+FFFD for each of these bytes; they are not taken as a UTF-16 mark.
    EXPECT_EQ(utf8.decode("\xFF\xFE"), fffd + fffd);
    auto utf16le = *TextEncoding::for_label("utf-16le");
    // The explicit length keeps the zero byte, at which a string built from the bare literal would
    // end.
    EXPECT_EQ(utf16le.decode(std::string("a\0\n", 3)), "a" + fffd);  // an odd byte left over
    // The units are D83D and DE00, a surrogate pair: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    EXPECT_EQ(utf16le.decode(std::string("\x3D\xD8\x00\xDE", 4)), "\xF0\x9F\x98\x80");
    // Only the unpaired surrogate is replaced; the unit after it is still decoded as "a".
    EXPECT_EQ(utf16le.decode(std::string("\x3D\xD8" "a\0", 4)), fffd + "a");  // lone surrogate
}

TEST(TextEncoding, OnlyTheEncodingsOwnMarkIsDropped) {
    auto utf16le = *TextEncoding::for_label("utf-16le");
    EXPECT_EQ(utf16le.decode_without_bom(std::string("\xFF\xFE" "a\0", 4)), "a");
    EXPECT_EQ(TextEncoding::for_label("utf-16be")->decode_without_bom(std::string("\xFE\xFF\0a", 4)), "a");
    auto utf8 = *TextEncoding::for_label("utf-8");
    EXPECT_EQ(utf8.decode_without_bom("\xEF\xBB\xBFx"), "x");
    // FF FE is the mark of UTF-16LE, so under UTF-8 it is ordinary bad input and does not switch
    // the encoding.
    EXPECT_EQ(utf8.decode_without_bom("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(TextEncoding::for_label("latin1")->decode_without_bom("\xEF\xBB\xBF"), "\xC3\xAF\xC2\xBB\xC2\xBF");
}

TEST(Utf8Check, ErrorsNameTheBadSequenceAndWhereItStarts) {
    struct Row {
        std::string bytes;
        const char* message;  // nullptr: valid
    };
    // The length in a message counts the bytes that formed a valid start before the sequence
    // broke: in "x\xE2\x82" "A" two bytes fit and "A" does not, hence 2 bytes from index 1. When
    // the text ends while the sequence could still be completed, the message says "incomplete" and
    // gives no length.
    const std::vector<Row> rows{
        {"plain \xC3\xA9 \xF0\x9F\x98\x80", nullptr},
        {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},       // overlong
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // surrogate
        {"x\xE2\x82" "A", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"\xF0\x9F\x98" "A", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xE2\x82", "incomplete utf-8 byte sequence from index 0"},
        {"ok\xF0\x9F", "incomplete utf-8 byte sequence from index 2"},
    };
    for (const auto& row : rows) {
        auto checked = zavik::base::check_utf8(row.bytes);
        if (!row.message) {
            EXPECT_TRUE(checked) << row.bytes;
            continue;
        }
        ASSERT_FALSE(checked) << row.message;
        EXPECT_EQ(checked.error().message(), row.message);
    }
}

}  // namespace

// Pieces cut anywhere, also 1, 2 and 3 bytes into a character, decode to the
// text decoded whole, in every encoding; the decoder then starts afresh.
TEST(PieceDecoder, PiecesJoinToTheTextDecodedWhole) {
    // Characters of several bytes for the encodings that have them, then a
    // run of every byte value, so that bad sequences are cut too.
    std::string every_byte;
    for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
    // The UTF-16 samples need explicit lengths because they contain zero bytes. The iso-2022-jp
    // sample changes character set by escape sequences, so a cut there also tests that the current
    // set is carried from one piece to the next.
    const std::vector<std::pair<std::string, std::string>> samples = {
        {"utf-8", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
        {"utf-16le", std::string("a\0\x3D\xD8\x00\xDE\xAC\x20", 8)},
        {"utf-16be", std::string("\0a\xD8\x3D\xDE\x00\x20\xAC", 8)},
        {"gbk", "a\xC4\xE3\x81\x30\x81\x30z"},
        {"gb18030", "a\x81\x30\x81\x30\xC4\xE3\x95\x32\x82\x36z"},
        {"big5", "a\xA4\x40\x87\x40z"},
        {"euc-jp", "a\xA4\xA2\x8F\xA2\xAF\x8E\xB1z"},
        {"iso-2022-jp", "a\x1B$B\x24\x22\x24\x24\x1B(Bb\x1B(J\x5C\x1B(Bz"},
        {"shift_jis", "a\x83\x5C\x82\xA0\xB1z"},
        {"euc-kr", "a\xB0\xA1\x81\x41z"},
        {"iso-2022-kr", "abc"},
    };
    const std::vector<std::string> single_byte = {
        "ibm866",        "iso-8859-2",   "iso-8859-3",   "iso-8859-4",   "iso-8859-5",   "iso-8859-6",
        "iso-8859-7",    "iso-8859-8",   "iso-8859-8-i", "iso-8859-10",  "iso-8859-13",  "iso-8859-14",
        "iso-8859-15",   "iso-8859-16",  "koi8-r",       "koi8-u",       "macintosh",    "windows-874",
        "windows-1250",  "windows-1251", "windows-1252", "windows-1253", "windows-1254", "windows-1255",
        "windows-1256",  "windows-1257", "windows-1258", "x-mac-cyrillic", "x-user-defined"};
    std::vector<std::pair<std::string, std::string>> cases;
    // The sample comes first so that its characters are decoded from a clean state, before the bad
    // sequences of the byte run.
    for (const auto& [label, text] : samples) cases.emplace_back(label, text + every_byte);
    for (const auto& label : single_byte) cases.emplace_back(label, every_byte);
    for (const auto& [label, text] : cases) {
        const auto encoding = zavik::base::TextEncoding::for_label(label);
        ASSERT_TRUE(encoding) << label;
        const std::string whole = encoding->decode(text);
        // One decoder serves every cut of this encoding. A call with true as its last argument
        // ends the text and must leave no state behind, or the next round would differ from the
        // whole.
        zavik::base::PieceDecoder decoder(*encoding);
        // Both ends are included, so the first or the last piece may be empty. An empty last piece
        // must still flush what the decoder holds.
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            std::string joined = decoder.decode(std::string_view(text).substr(0, cut), false);
            joined += decoder.decode(std::string_view(text).substr(cut), true);
            // For iso-2022-kr, which is the replacement encoding, this also means that two pieces
            // together give its U+FFFD once, not once per piece.
            ASSERT_EQ(joined, whole) << label << " cut at " << cut;
        }
        // Three pieces, the middle one a byte or two long.
        for (std::size_t cut = 0; cut + 2 <= text.size(); ++cut) {
            // The loop bound above leaves room for the wider piece: with 4 bytes the last cut is
            // 2, and 2 + 2 = 4 gives an empty final piece. A start past the end would make substr
            // throw.
            for (std::size_t width : {1, 2}) {
                std::string joined = decoder.decode(std::string_view(text).substr(0, cut), false);
                joined += decoder.decode(std::string_view(text).substr(cut, width), false);
                joined += decoder.decode(std::string_view(text).substr(cut + width), true);
                ASSERT_EQ(joined, whole) << label << " cut at " << cut << " and " << cut + width;
            }
        }
        // A text left unfinished is forgotten by reset.
        (void)decoder.decode(text.substr(0, text.size() / 2), false);
        // The half text was never ended, so the decoder may still hold a partial character or a
        // shifted character set. Without the reset these would leak into the decode below.
        decoder.reset();
        EXPECT_EQ(decoder.decode(text, true), whole) << label;
    }
}
