/*
 * Tests how a MIME type is chosen from a file's leading bytes, from its name, and from both
 * together. Small builders assemble binary headers field by field, and sniff_cases() gathers them
 * with near misses into one table. That table feeds two tests: one compares the detected types,
 * the other cuts the samples at each length to look for overreads. The remaining tests cover the
 * extension table, the text of each kind, and which source wins when content and name disagree.
 */
#include "config/mime_kind.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zavik::config {
namespace {

using namespace std::string_literals;

// The span does not own its bytes, so the string must outlive it. A temporary passed straight into
// a call lasts until the end of that full expression, which is long enough.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The low byte comes first, so le16(20) is the bytes 14 00 in hex. The braces build a string of
// exactly two characters, which keeps zero bytes.
std::string le16(std::uint16_t v) {
    return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

// The low half comes first as well, so le32(0x00020001) is the bytes 01 00 02 00.
std::string le32(std::uint32_t v) {
    return le16(static_cast<std::uint16_t>(v & 0xFFFF)) + le16(static_cast<std::uint16_t>(v >> 16));
}

// One stored local entry of a zip archive.
std::string zip_entry(const std::string& name, const std::string& data) {
    // The fixed header is 30 bytes, followed by the name and then the data. The entry is stored
    // uncompressed, so both size fields hold the data length, and they tell a reader where the
    // next entry starts: "[Content_Types].xml" with "<Types/>" puts it at 30 + 19 + 8 = 57. The
    // checksum is left at zero.
    return "PK\x03\x04"s + le16(20) + le16(0) + le16(0) + le32(0) + le32(0) +
           le32(static_cast<std::uint32_t>(data.size())) + le32(static_cast<std::uint32_t>(data.size())) +
           le16(static_cast<std::uint16_t>(name.size())) + le16(0) + name + data;
}

// The 54 is where pixel data would start, 14 bytes of file header plus the 40 of the second
// header. Only 34 bytes are present, so detection has to rest on the header fields.
std::string bmp() {
    return "BM"s + le32(70) + le32(0) + le32(54) + le32(40) + std::string(16, '\0');
}

std::string eot() {
    // Three four-byte fields and 22 zero bytes put "LP" at offset 34, where this font format keeps
    // its mark.
    std::string s = le32(100) + le32(50) + le32(0x00020001) + std::string(22, '\0') + "LP" + std::string(8, '\0');
    return s;
}

// The s suffix keeps the zero bytes; built from a plain literal, the string would stop at the
// first one.
const std::string kPng = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s;
// An SVG drawing that opens with an XML declaration: sniffing calls it text/xml, and only a name
// ending in svg makes it an image.
const std::string kXml = "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>";

struct SniffCase {
    const char* what;
    std::string content;
    // Empty means the content must not be recognised at all, which leaves the decision to the file
    // name.
    std::optional<std::string_view> mime;
};

// A sample added here is also cut to each shorter length by the truncation test, so it covers both
// uses.
std::vector<SniffCase> sniff_cases() {
    // Some literals are split, as in "\x1C" "ftypavif", because a hex escape takes in all hex
    // digits that follow and would swallow the f. The tar sample has 257 filler bytes because that
    // format's mark sits at offset 257. Pairs such as mp4 and m4a, or webm and mkv, share their
    // opening bytes and differ only in the brand or document type that follows.
    return {
        {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
        {"png", kPng, "image/png"},
        {"gif", "GIF89a\x01\0\x01\0"s, "image/gif"},
        {"webp", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
        {"bmp", bmp(), "image/bmp"},
        {"ico", "\0\0\x01\0\x01\0\x10\x10"s, "image/vnd.microsoft.icon"},
        {"avif", "\0\0\0\x1C" "ftypavif\0\0\0\0"s, "image/avif"},
        {"woff", "wOFF\0\x01\0\0"s, "application/font-woff"},
        {"woff2", "wOF2\0\x01\0\0"s, "application/font-woff"},
        {"ttf", "\0\x01\0\0\0\x10\0\x80"s, "application/font-sfnt"},
        {"otf", "OTTO\0\x0A\0\x80"s, "application/font-sfnt"},
        {"eot", eot(), "application/octet-stream"},
        {"mp4", "\0\0\0\x18" "ftypisom\0\0\x02\0"s, "video/mp4"},
        {"m4a", "\0\0\0\x18" "ftypM4A \0\0\x02\0"s, "audio/m4a"},
        {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x82\x84webm"s, "video/webm"},
        {"mkv", "\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska"s, "video/x-matroska"},
        {"mp3", "ID3\x04\0\0\0\0\0\0"s, "audio/mpeg"},
        {"mp3 frame", "\xFF\xFB\x90\x64"s, "audio/mpeg"},
        {"ogg", "OggS\0\x02"s, "audio/ogg"},
        {"wav", "RIFF\x24\0\0\0WAVEfmt "s, "audio/x-wav"},
        {"wasm", "\0asm\x01\0\0\0"s, "application/wasm"},
        {"pdf", "%PDF-1.7\n", "application/pdf"},
        {"gz", "\x1F\x8B\x08\0\0\0\0\0"s, "application/gzip"},
        {"zip", zip_entry("a.txt", "hello"), "application/zip"},
        {"empty zip", "PK\x05\x06"s + std::string(18, '\0'), "application/zip"},
        {"epub", zip_entry("mimetype", "application/epub+zip") + zip_entry("OEBPS/x.html", ""),
         "application/epub+zip"},
        {"odt", zip_entry("mimetype", "application/vnd.oasis.opendocument.text"),
         "application/vnd.oasis.opendocument.text"},
        {"docx", zip_entry("[Content_Types].xml", "<Types/>") + zip_entry("word/document.xml", "<w/>"),
         "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xlsx", zip_entry("[Content_Types].xml", "") + zip_entry("xl/workbook.xml", ""),
         "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"jar", zip_entry("META-INF/MANIFEST.MF", "Manifest-Version: 1.0"), "application/java-archive"},
        {"tar", std::string(257, 'a') + "ustar\0"s + "00", "application/x-tar"},
        {"html doctype", "  <!DOCTYPE html><html></html>", "text/html"},
        {"html tag", "\n<html lang=\"en\">", "text/html"},
        {"xml", kXml, "text/xml"},
        {"shell", "#!/bin/sh\necho hi\n", "text/x-shellscript"},
        {"bash via env", "#!/usr/bin/env bash\n", "text/x-shellscript"},
        // Plain text, scripts, styles and JSON have no signature.
        {"text", "hello world\n", std::nullopt},
        {"javascript", "export const x = 1;\n", std::nullopt},
        {"node script", "#!/usr/bin/env node\nconsole.log(1)\n", std::nullopt},
        {"css", "body { color: red }\n", std::nullopt},
        {"json", "{\"a\": [1, 2]}", std::nullopt},
        {"empty", "", std::nullopt},
        // Short magics that ordinary text can start with need their full header.
        {"text starting BM", "BMW drivers are ...", std::nullopt},
        {"text starting MZ", "MZ is not a program text at all", std::nullopt},
        {"shell name prefix", "#!/bin/shiny\n", std::nullopt},
        {"tag without end", "<html", std::nullopt},
        {"longer tag", "<abbr title=x>", std::nullopt},
        {"riff of unknown form", "RIFF\x10\0\0\0ABCD"s, std::nullopt},
        {"text starting OTTO", "OTTO was here\n", std::nullopt},
        {"text starting ID3", "ID3 tags are read first\n", std::nullopt},
        {"text starting wOFF", "wOFF the record", std::nullopt},
        {"text starting OggS", "OggS and ends", std::nullopt},
        {"text starting fLaC", "fLaCk of sleep", std::nullopt},
        {"text starting MThd", "MThd: notes", std::nullopt},
        {"markup comment", "<!-- c --><p>x</p>", std::nullopt},
        {"flac", "fLaC\x80\0\0\x22"s, "audio/x-flac"},
        {"midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
    };
}

TEST(MimeSniffing, RecognisesSignaturesAndNothingElse) {
    for (const auto& c : sniff_cases()) {
        EXPECT_EQ(sniff_content_type(bytes(c.content)), c.mime) << c.what;
    }
}

TEST(MimeSniffing, TruncatedHeadersNeverReadPastTheEnd) {
    // Every prefix of every sample, including zip headers whose lengths point
    // beyond the data; run under a sanitizer this catches any overread.
    std::vector<std::string> samples;
    for (const auto& c : sniff_cases()) samples.push_back(c.content);
    // The 22 filler bytes reach offset 26, where the name and extra lengths are stored. Both read
    // as 65535 while only the eight bytes of "mimetype" follow.
    samples.push_back("PK\x03\x04"s + std::string(22, '\xFF') + "\xFF\xFF\xFF\xFF" + "mimetype");
    // Two bytes plus 58 zeros reach offset 60, where a DOS header stores the position of the next
    // header; the value there points far beyond the data.
    samples.push_back("MZ"s + std::string(58, '\0') + "\xFF\xFF\xFF\xFF");
    for (const auto& s : samples) {
        // The bounds include both the empty prefix and the full sample.
        for (std::size_t n = 0; n <= s.size(); ++n) {
            // A fresh copy makes the string end where the prefix ends. A shorter span over the
            // sample would still have real bytes behind it, and an overread could go unseen.
            std::string prefix = s.substr(0, n);
            (void)sniff_content_type(bytes(prefix));
        }
    }
}

TEST(MimeKind, ExtensionTableIsExactAndCaseSensitive) {
    struct Case {
        const char* name;
        MimeKind kind;
    };
    // The text after the last dot decides, so "bundle.min.css" is css. A name without a dot is
    // looked up whole, which is why "txt" matches.
    const std::vector<Case> rows = {
        {"a.css", MimeKind::Css},       {"a.less", MimeKind::Css},         {"a.sass", MimeKind::Css},
        {"a.styl", MimeKind::Css},      {"a.csv", MimeKind::Csv},          {"a.html", MimeKind::Html},
        {"a.ico", MimeKind::Ico},       {"a.js", MimeKind::Js},            {"a.mjs", MimeKind::Js},
        {"a.json", MimeKind::Json},     {"a.jsonld", MimeKind::Jsonld},    {"a.mp4", MimeKind::Mp4},
        {"a.bin", MimeKind::OctetStream}, {"a.rtf", MimeKind::Rtf},        {"a.svg", MimeKind::Svg},
        {"a.txt", MimeKind::Txt},       {"bundle.min.css", MimeKind::Css}, {"txt", MimeKind::Txt},
        {".json", MimeKind::Json},
    };
    for (const auto& r : rows) {
        // The fallback is picked to differ from the expected kind, so a row cannot pass just
        // because the lookup fell through.
        EXPECT_EQ(mime_from_extension(r.name, MimeKind::Rtf == r.kind ? MimeKind::Csv : MimeKind::Rtf), r.kind)
            << r.name;
    }
    // None of these is in the table: case must match, part of an extension or a longer one is not
    // enough, and a query string counts as part of the extension.
    for (const char* name : {"a.htm", "a.png", "a.jpg", "a.woff2", "a.wasm", "a.JS", "a.Json", "README", "name.",
                             "", "app.js?v=2", "archive.tar.gz", "a.jsx", "a.j", "a.jsonl"}) {
        EXPECT_EQ(mime_from_extension(name, MimeKind::Ico), MimeKind::Ico) << name;
    }
}

TEST(MimeKind, TextsFollowTheKindNumbers) {
    const std::vector<std::string_view> texts = {
        "text/css",         "text/csv",           "text/html",  "image/vnd.microsoft.icon",
        "text/javascript",  "application/json",   "application/ld+json", "video/mp4",
        "application/octet-stream", "application/rtf", "image/svg+xml", "text/plain",
    };
    // The position in the list is the kind's number, so reordering the enumerators or the texts
    // breaks the match. For example, number 3 must be the icon type.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(mime_kind_text(static_cast<MimeKind>(i)), texts[i]) << i;
    }
}

TEST(MimeForContent, SniffingFirstThenExtensionThenFallback) {
    struct Case {
        std::string content;
        const char* name;
        const char* mime;
    };
    // The table has no gz extension, so this content is what makes "archive.tar.gz" gzip; the same
    // name with other content gets the fallback.
    const std::string gz = "\x1F\x8B\x08\0\0\0\0\0"s;
    // A name ending in svg wins even over PNG bytes. Otherwise recognised content beats the name,
    // so PNG bytes in "picture.txt" are image/png. Unrecognised content takes the type of its
    // extension, and text/html is used when that fails too. "logo.SVG" misses the svg rule because
    // of its case and stays text/xml.
    const std::vector<Case> cases = {
        {kXml, "logo.svg", "image/svg+xml"},
        {kXml, "logo.SVG", "text/xml"},
        {kPng, "icon.svg", "image/svg+xml"},
        {"plain words", "svg", "image/svg+xml"},
        {"const a = 1;", "app.js", "text/javascript"},
        {"const a = 1;", "app.JS", "text/html"},
        {"{\"a\": 1}", "data.json", "application/json"},
        {"plain words", "notes.txt", "text/plain"},
        {kPng, "picture.txt", "image/png"},
        {"plain words", "README", "text/html"},
        {"plain words", "name.", "text/html"},
        {"a{}", "bundle.min.css", "text/css"},
        {gz, "archive.tar.gz", "application/gzip"},
        {"not gzip", "archive.tar.gz", "text/html"},
        {"x", "app.js?v=2", "text/html"},
        {"", "module.mjs", "text/javascript"},
        {"", "index.html", "text/html"},
        {"wOF2\0\x01\0\0"s, "font.woff2", "application/font-woff"},
        {kXml, "data.xml", "text/xml"},
        {"<!doctype html><p>", "page.txt", "text/html"},
        // Text-like content keeps the type its name gives it.
        {"<!-- legacy guard\nvar a = 1;", "app.js", "text/javascript"},
        {"<!-- x -->\nbody{}", "site.css", "text/css"},
        {"OTTO was here\n", "notes.txt", "text/plain"},
        {"ID3 tags are read first\n", "notes.txt", "text/plain"},
        {"<!doctype html><p>", "/assets/page.json", "text/html"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mime_for_content_html(bytes(c.content), c.name), c.mime) << c.name;
    }
    // Here the caller supplies the fallback. It is used for plain text without a known extension
    // and ignored once the bytes are recognised.
    EXPECT_EQ(mime_for_content(bytes("plain"s), "README", MimeKind::OctetStream), "application/octet-stream");
    EXPECT_EQ(mime_for_content(bytes(kPng), "README", MimeKind::OctetStream), "image/png");
}

}  // namespace
}  // namespace zavik::config
