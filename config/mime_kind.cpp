/*
 * Picks a MIME type from the content's leading bytes and, failing that, from the extension of its
 * name. mime_for_content is the path through both: it asks sniff_content_type unless the name ends
 * in ".svg", then turns to mime_from_extension. The sniffers run in a fixed order and the first
 * match wins, with containers and fixed magic numbers ahead of the looser checks on letters and
 * markup. Nothing is kept between calls, and the sniffed types are views of string literals, so
 * they outlive the content.
 */
#include "config/mime_kind.hpp"

#include <array>
#include <cstddef>

#include "base/fatal.hpp"

namespace zavik::config {
namespace {

using Bytes = std::span<const std::uint8_t>;

// --- reading helpers; every read is bounds-checked --------------------------

bool has_at(Bytes b, std::size_t offset, std::string_view magic) {
    // The remaining length is compared, not offset + magic.size(), because a sum with a huge
    // offset could wrap round and pass.
    if (offset > b.size() || b.size() - offset < magic.size()) return false;
    for (std::size_t i = 0; i < magic.size(); ++i) {
        // The cast matters where char is signed: '\xFF' would otherwise be -1 and never equal the
        // byte 255.
        if (b[offset + i] != static_cast<std::uint8_t>(magic[i])) return false;
    }
    return true;
}

// Literal byte strings with NULs in them.
template <std::size_t N>
constexpr std::string_view raw(const char (&s)[N]) {
    // N - 1 drops the literal's closing NUL. Plain conversion from a char pointer would stop at
    // the first NUL, so "\0asm" would become an empty magic, which has_at finds in any content.
    return std::string_view(s, N - 1);
}

std::optional<std::uint16_t> u16le(Bytes b, std::size_t offset) {
    if (offset > b.size() || b.size() - offset < 2) return std::nullopt;
    return static_cast<std::uint16_t>(b[offset] | (b[offset + 1] << 8));
}

std::optional<std::uint32_t> u32le(Bytes b, std::size_t offset) {
    if (offset > b.size() || b.size() - offset < 4) return std::nullopt;
    // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 as a
    // signed int would run into the sign bit.
    return static_cast<std::uint32_t>(b[offset]) | (static_cast<std::uint32_t>(b[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(b[offset + 2]) << 16) | (static_cast<std::uint32_t>(b[offset + 3]) << 24);
}

std::optional<std::uint16_t> u16be(Bytes b, std::size_t offset) {
    if (offset > b.size() || b.size() - offset < 2) return std::nullopt;
    return static_cast<std::uint16_t>((b[offset] << 8) | b[offset + 1]);
}

std::optional<std::uint32_t> u32be(Bytes b, std::size_t offset) {
    auto high = u16be(b, offset);
    auto low = u16be(b, offset + 2);
    if (!high || !low) return std::nullopt;
    // The high half comes first: the bytes 00 00 00 06 give 6. If either half lies past the end,
    // the whole read is absent.
    return (static_cast<std::uint32_t>(*high) << 16) | *low;
}

bool contains_within(Bytes b, std::size_t limit, std::string_view needle) {
    // The needle must lie wholly inside the first `limit` bytes: with a limit of 64, an 8-byte
    // needle can start at 56 at the latest.
    std::size_t end = b.size() < limit ? b.size() : limit;
    if (needle.size() > end) return false;
    for (std::size_t i = 0; i + needle.size() <= end; ++i) {
        if (has_at(b, i, needle)) return true;
    }
    return false;
}

// The view points into the content and lives no longer than it. Out of range and zero length both
// give an empty view, so callers compare it with non-empty texts or test for empty.
std::string_view text_at(Bytes b, std::size_t offset, std::size_t length) {
    if (offset > b.size() || b.size() - offset < length) return {};
    return std::string_view(reinterpret_cast<const char*>(b.data() + offset), length);
}

// --- zip and the formats built on it ----------------------------------------

constexpr std::string_view kZip = "application/zip";

// Packages that name their own type in a stored first entry "mimetype".
constexpr std::array<std::string_view, 6> kZipMimetypes = {
    "application/epub+zip",
    "application/vnd.oasis.opendocument.text",
    "application/vnd.oasis.opendocument.spreadsheet",
    "application/vnd.oasis.opendocument.presentation",
    "application/vnd.oasis.opendocument.graphics",
    "application/vnd.oasis.opendocument.formula",
};

std::string_view sniff_zip(Bytes b) {
    // Local file header: name length at 26, extra length at 28, name at 30.
    auto name_len = u16le(b, 26);
    auto extra_len = u16le(b, 28);
    auto method = u16le(b, 8);
    auto stored_size = u32le(b, 18);
    // Method 0 means the entry is stored uncompressed, so its bytes can be compared directly. With
    // a name length of 8 and no extra field the data starts at 30 + 8 = 38, and
    // "application/epub+zip" fills the 20 bytes from there.
    if (name_len && extra_len && method && stored_size && text_at(b, 30, *name_len) == "mimetype" && *method == 0) {
        // Returning the table's own text and not `declared` keeps the result valid after the
        // content is gone.
        std::string_view declared = text_at(b, 30u + *name_len + *extra_len, *stored_size);
        for (std::string_view known : kZipMimetypes) {
            if (declared == known) return known;
        }
    }

    // Office packages and Java archives are told apart by their entry names;
    // the leading bytes are searched for further local headers because the
    // sizes needed to walk them may sit in a trailing data descriptor.
    bool word = false, sheet = false, slides = false, android = false, java = false;
    // Moves one byte at a time, so a header is found at any position; the bound leaves room for
    // its 30 fixed bytes.
    for (std::size_t at = 0; at + 30 <= b.size(); ++at) {
        if (!has_at(b, at, raw("PK\x03\x04"))) continue;
        auto len = u16le(b, at + 26);
        // A name cut off by the end of the content comes back empty and sets no flag.
        std::string_view name = text_at(b, at + 30, len.value_or(0));
        if (name.starts_with("word/")) word = true;
        else if (name.starts_with("xl/")) sheet = true;
        else if (name.starts_with("ppt/")) slides = true;
        else if (name == "AndroidManifest.xml") android = true;
        else if (name.starts_with("META-INF/")) java = true;
    }
    // The flags are weighed only after the whole scan, so the order of entries in the archive does
    // not matter. Android is tested before Java because an Android package commonly has a
    // META-INF/ folder too.
    if (word) return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    if (sheet) return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    if (slides) return "application/vnd.openxmlformats-officedocument.presentationml.presentation";
    if (android) return "application/vnd.android.package-archive";
    if (java) return "application/java-archive";
    return kZip;
}

// --- ISO base media files ("ftyp" box) --------------------------------------

std::optional<std::string_view> sniff_ftyp(Bytes b) {
    // Bytes 0 to 3 hold the box's size, which varies from file to file, so the test starts at 4.
    if (!has_at(b, 4, "ftyp")) return std::nullopt;
    std::string_view brand = text_at(b, 8, 4);
    // Empty here means the content ends before byte 12, so there is no brand to judge by.
    if (brand.empty()) return std::nullopt;
    if (brand == "avif" || brand == "avis") return "image/avif";
    if (brand == "heic" || brand == "heix" || brand == "heim" || brand == "heis") return "image/heic";
    if (brand == "mif1" || brand == "msf1") return "image/heif";
    // A brand is always four bytes, padded with spaces; without the trailing space these
    // comparisons would fail.
    if (brand == "M4A " || brand == "M4B ") return "audio/m4a";
    if (brand == "qt  ") return "video/quicktime";
    // Only three characters are compared, since the fourth is a release digit, as in "3gp4" and
    // "3gp5".
    if (brand.starts_with("3g2")) return "video/3gpp2";
    if (brand.starts_with("3gp")) return "video/3gpp";
    if (brand == "crx ") return "image/x-canon-cr3";
    if (brand == "jp2 ") return "image/jp2";
    // isom, iso2..iso9, mp41, mp42, mmp4, avc1, dash, M4V, M4P, f4v, ...
    return "video/mp4";
}

// --- markup: the leading-tag patterns of the WHATWG sniffing rules ---------

bool is_space_byte(std::uint8_t c) {
    return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// Changes ASCII letters only and ignores the locale; every other byte passes through as it is.
std::uint8_t ascii_upper(std::uint8_t c) {
    return (c >= 'a' && c <= 'z') ? static_cast<std::uint8_t>(c - 'a' + 'A') : c;
}

// The tag, case-insensitively, followed by a space or ">".
bool tag_at(Bytes b, std::size_t offset, std::string_view tag) {
    // The test is <= and not <, because one byte after the tag is read as well. Content that ends
    // right after "<p" is therefore no match.
    if (offset > b.size() || b.size() - offset <= tag.size()) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        if (ascii_upper(b[offset + i]) != static_cast<std::uint8_t>(tag[i])) return false;
    }
    // This byte keeps a short tag from claiming a longer word: "<B" does not match "<base>". It
    // also means that "<br/>" matches neither "<B" nor "<BR".
    std::uint8_t next = b[offset + tag.size()];
    return next == ' ' || next == '>';
}

// Entries must be in upper case, because tag_at raises the content's letters before it compares
// them; a lower-case entry would never match.
constexpr std::array<std::string_view, 16> kHtmlTags = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",     "<BODY",   "<BR", "<P",
};
// "<!--" is left out on purpose: scripts and style sheets may begin with it
// too, and they must keep the type their name gives them.

std::optional<std::string_view> sniff_markup(Bytes b) {
    // Blank content leaves this at the content's size, where tag_at and has_at both answer false.
    std::size_t at = 0;
    while (at < b.size() && is_space_byte(b[at])) ++at;
    for (std::string_view tag : kHtmlTags) {
        if (tag_at(b, at, tag)) return "text/html";
    }
    // Unlike the tags, this is compared with exact case and without a look at the byte that
    // follows.
    if (has_at(b, at, "<?xml")) return "text/xml";
    return std::nullopt;
}

// --- scripts ----------------------------------------------------------------

std::optional<std::string_view> sniff_shebang(Bytes b) {
    static constexpr std::array<std::string_view, 10> kShells = {
        "#!/bin/sh",          "#!/bin/bash",         "#!/bin/dash",        "#!/bin/zsh",
        "#!/bin/ksh",         "#!/usr/bin/env sh",   "#!/usr/bin/env bash", "#!/usr/bin/env zsh",
        "#!/usr/bin/sh",      "#!/usr/bin/bash",
    };
    for (std::string_view shell : kShells) {
        if (!has_at(b, 0, shell)) continue;
        // "#!/bin/sh" must not also claim "#!/bin/shiny".
        if (b.size() == shell.size()) return "text/x-shellscript";
        // This index is in range: has_at proved the content is at least as long as the shell's
        // text, and equal length has already returned. "#!/bin/sh -e" passes here on its space.
        std::uint8_t next = b[shell.size()];
        if (next == ' ' || next == '\t' || next == '\n' || next == '\r') return "text/x-shellscript";
    }
    return std::nullopt;
}

// --- formats whose short magic needs a second look --------------------------

bool is_bmp(Bytes b) {
    // "BM" alone would claim text; the reserved words are zero and the info
    // header has one of its published sizes.
    if (!has_at(b, 0, "BM") || !has_at(b, 6, raw("\0\0\0\0"))) return false;
    // The size field ends at byte 18, so shorter content is refused.
    auto dib = u32le(b, 14);
    if (!dib) return false;
    switch (*dib) {
        case 12: case 16: case 40: case 52: case 56: case 64: case 108: case 124: return true;
        default: return false;
    }
}

// Magics made of letters open ordinary text too ("OTTO was here", "ID3 tags
// ..."), so these formats also need the header fields that follow them.
std::optional<std::string_view> sniff_lettered(Bytes b) {
    // Each prefix decides for itself: once one matches, a failed check of its fields returns
    // nullopt at once and no later prefix is tried.
    if (has_at(b, 0, "OTTO")) {
        // An OpenType table directory: numTables, then searchRange derived from it.
        auto tables = u16be(b, 4);
        auto range = u16be(b, 6);
        if (!tables || !range || *tables == 0) return std::nullopt;
        std::uint32_t power = 1;
        while (power * 2 <= *tables) power *= 2;
        // searchRange is 16 times the largest power of two not above numTables: 11 tables give a
        // power of 8, so the field must read 128.
        return *range == power * 16 ? std::optional<std::string_view>("application/font-sfnt") : std::nullopt;
    }
    // The flavour at byte 4 is the signature of the font inside, and both wrapper versions share
    // one type.
    if (has_at(b, 0, "wOFF") || has_at(b, 0, "wOF2")) {
        // The wrapped font's flavour.
        if (has_at(b, 4, raw("\0\x01\0\0")) || has_at(b, 4, "OTTO") || has_at(b, 4, "true") ||
            has_at(b, 4, "ttcf")) {
            return "application/font-woff";
        }
        return std::nullopt;
    }
    if (has_at(b, 0, "ID3")) {
        // Version 2 to 4, a revision, flags, and a size of four 7-bit bytes.
        if (b.size() < 10 || b[3] < 2 || b[3] > 4 || b[4] == 0xFF) return std::nullopt;
        // Bytes 6 to 9 hold the size with the top bit of each clear; the length test above makes
        // these reads valid.
        for (std::size_t i = 6; i < 10; ++i) {
            if (b[i] >= 0x80) return std::nullopt;
        }
        return "audio/mpeg";
    }
    if (has_at(b, 0, "OggS")) {
        // Byte 4 is the stream structure version, which is 0; in a sentence that starts with
        // "OggS" it would be a character.
        return b.size() > 4 && b[4] == 0 ? std::optional<std::string_view>("audio/ogg") : std::nullopt;
    }
    // The mask drops the top bit, which marks the last metadata block, so both 0x00 and 0x80 count
    // as type 0.
    if (has_at(b, 0, "fLaC")) {
        // The first metadata block is always STREAMINFO (type 0).
        return b.size() > 4 && (b[4] & 0x7F) == 0 ? std::optional<std::string_view>("audio/x-flac") : std::nullopt;
    }
    if (has_at(b, 0, "MThd")) {
        auto length = u32be(b, 4);
        // A MIDI header chunk has a data length of 6, stored high byte first.
        return length && *length == 6 ? std::optional<std::string_view>("audio/midi") : std::nullopt;
    }
    return std::nullopt;
}

bool is_pe(Bytes b) {
    if (!has_at(b, 0, "MZ")) return false;
    // The position of the PE header is read from the file and can be any 32-bit value; has_at
    // refuses one that lies past the end. An old DOS program without that header is not claimed.
    auto pe = u32le(b, 0x3C);
    return pe && has_at(b, *pe, raw("PE\0\0"));
}

bool is_eot(Bytes b) {
    // Embedded OpenType: "LP" at 34, a known version at 8.
    if (!has_at(b, 34, "LP")) return false;
    auto version = u32le(b, 8);
    return version && (*version == 0x00010000 || *version == 0x00020001 || *version == 0x00020002);
}

bool is_tar(Bytes b) {
    // The first form is the POSIX header and the second, with two spaces, the GNU one. Content
    // shorter than 257 + 6 = 263 bytes matches neither.
    return has_at(b, 257, raw("ustar\0")) || has_at(b, 257, raw("ustar  \0"));
}

std::optional<std::string_view> sniff_ebml(Bytes b) {
    if (!has_at(b, 0, "\x1A\x45\xDF\xA3")) return std::nullopt;
    // Matroska and WebM share the same opening bytes and differ in the document type named shortly
    // after them. Any EBML content without "matroska" in its first 64 bytes is answered as WebM.
    if (contains_within(b, 64, "matroska")) return "video/x-matroska";
    return "video/webm";
}

std::optional<std::string_view> sniff_riff(Bytes b) {
    if (!has_at(b, 0, "RIFF")) return std::nullopt;
    // Bytes 4 to 7 are the chunk's size and are skipped. A form not listed here returns nullopt,
    // so the later checks still run.
    if (has_at(b, 8, "WEBP")) return "image/webp";
    if (has_at(b, 8, "WAVE")) return "audio/x-wav";
    if (has_at(b, 8, "AVI ")) return "video/x-msvideo";
    return std::nullopt;
}

// One row of the fixed table, matched when `magic` stands at `offset`. The table is searched from
// the top, so a new row must stand above any row whose magic is a prefix of its own.
struct Signature {
    std::size_t offset;
    // A magic that contains NULs has to go through raw. A literal split as "\x7F" "ELF" keeps the
    // hex escape from taking the E as one more digit.
    std::string_view magic;
    std::string_view mime;
};

// Fixed magic numbers. Longer, more specific entries come before shorter ones
// that share a prefix.
constexpr std::array<Signature, 29> kSignatures = {{
    {0, "\xFF\xD8\xFF", "image/jpeg"},
    {0, "\x89PNG\r\n\x1A\n", "image/png"},
    {0, "GIF87a", "image/gif"},
    {0, "GIF89a", "image/gif"},
    {0, raw("\0\0\x01\0"), "image/vnd.microsoft.icon"},
    {0, raw("\0\0\x02\0"), "image/x-icon"},
    {0, raw("II*\0"), "image/tiff"},
    {0, raw("MM\0*"), "image/tiff"},
    {0, raw("8BPS\0\x01"), "image/vnd.adobe.photoshop"},
    {0, raw("\0\0\0\x0CJXL \r\n\x87\n"), "image/jxl"},
    {0, "\xFF\x0A", "image/jxl"},
    {0, raw("\0\x01\0\0\0"), "application/font-sfnt"},
    {0, "\xFF\xFB", "audio/mpeg"},
    {0, "\xFF\xF3", "audio/mpeg"},
    {0, "\xFF\xF2", "audio/mpeg"},
    {0, "\xFF\xF1", "audio/aac"},
    {0, "\xFF\xF9", "audio/aac"},
    {0, raw("\0asm"), "application/wasm"},
    {0, "%PDF-", "application/pdf"},
    {0, "{\\rtf", "application/rtf"},
    {0, "\x1F\x8B\x08", "application/gzip"},
    {0, raw("\xFD" "7zXZ\0"), "application/x-xz"},
    {0, "7z\xBC\xAF\x27\x1C", "application/x-7z-compressed"},
    {0, "Rar!\x1A\x07", "application/vnd.rar"},
    {0, "\x28\xB5\x2F\xFD", "application/zstd"},
    {0, "\x7F" "ELF", "application/x-executable"},
    {0, raw("SQLite format 3\0"), "application/vnd.sqlite3"},
    {0, "MSCF", "application/vnd.ms-cab-compressed"},
    {0, "FLV\x01", "video/x-flv"},
}};

}  // namespace

std::string_view mime_kind_text(MimeKind kind) {
    switch (kind) {
        case MimeKind::Css: return "text/css";
        case MimeKind::Csv: return "text/csv";
        case MimeKind::Html: return "text/html";
        case MimeKind::Ico: return "image/vnd.microsoft.icon";
        case MimeKind::Js: return "text/javascript";
        case MimeKind::Json: return "application/json";
        case MimeKind::Jsonld: return "application/ld+json";
        case MimeKind::Mp4: return "video/mp4";
        case MimeKind::OctetStream: return "application/octet-stream";
        case MimeKind::Rtf: return "application/rtf";
        case MimeKind::Svg: return "image/svg+xml";
        case MimeKind::Txt: return "text/plain";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    base::fatal("MimeKind out of range");
}

MimeKind mime_from_extension(std::string_view name, MimeKind fallback) {
    std::size_t dot = name.rfind('.');
    // Only the text after the last dot counts, so "site.min.js" gives "js". A name without a dot
    // is looked up whole, so plain "css" is found, and a name that ends in a dot gives an empty
    // extension and the fallback.
    std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
    struct Row {
        std::string_view ext;
        MimeKind kind;
    };
    static constexpr std::array<Row, 16> kTable = {{
        {"css", MimeKind::Css},   {"less", MimeKind::Css},        {"sass", MimeKind::Css},
        {"styl", MimeKind::Css},  {"csv", MimeKind::Csv},         {"html", MimeKind::Html},
        {"ico", MimeKind::Ico},   {"js", MimeKind::Js},           {"mjs", MimeKind::Js},
        {"json", MimeKind::Json}, {"jsonld", MimeKind::Jsonld},   {"mp4", MimeKind::Mp4},
        {"bin", MimeKind::OctetStream}, {"rtf", MimeKind::Rtf},   {"svg", MimeKind::Svg},
        {"txt", MimeKind::Txt},
    }};
    for (const Row& row : kTable) {
        // The comparison is case-sensitive: "A.CSS" does not match "css" and gets the fallback.
        if (row.ext == ext) return row.kind;
    }
    return fallback;
}

std::optional<std::string_view> sniff_content_type(std::span<const std::uint8_t> content) {
    // Empty content says nothing about its type, so the caller's name decides.
    if (content.empty()) return std::nullopt;
    // Container formats first: a package built on zip wins over plain zip.
    if (has_at(content, 0, "PK\x03\x04")) return sniff_zip(content);
    // These archives do not open with a local file header, as with an empty archive, so
    // sniff_zip's fixed offsets would not apply to them.
    if (has_at(content, 0, "PK\x05\x06") || has_at(content, 0, "PK\x07\x08")) return kZip;
    if (auto found = sniff_ftyp(content)) return found;
    if (auto found = sniff_riff(content)) return found;
    if (auto found = sniff_ebml(content)) return found;
    // The four bytes between the two words are the chunk's size.
    if (has_at(content, 0, "FORM") && has_at(content, 8, "AIFF")) return "audio/aiff";
    for (const Signature& sig : kSignatures) {
        if (has_at(content, sig.offset, sig.magic)) return sig.mime;
    }
    if (auto found = sniff_lettered(content)) return found;
    if (is_bmp(content)) return "image/bmp";
    if (is_pe(content)) return "application/vnd.microsoft.portable-executable";
    // The answer is the generic binary type, yet it still counts as found, so mime_for_content
    // does not consult the extension for such a font.
    if (is_eot(content)) return "application/octet-stream";
    if (is_tar(content)) return "application/x-tar";
    // Byte 3 is the block-size digit, "1" to "9", so it is skipped between the two comparisons.
    if (has_at(content, 0, "BZh") && has_at(content, 4, "1AY&SY")) return "application/x-bzip2";
    if (auto found = sniff_shebang(content)) return found;
    // Markup comes last because it is the one check that skips leading blanks; its nullopt is the
    // final answer that nothing was recognized.
    return sniff_markup(content);
}

std::string mime_for_content(std::span<const std::uint8_t> content, std::string_view name, MimeKind fallback) {
    // An SVG file often opens with "<?xml", which would be sniffed as text/xml; by its name,
    // "logo.svg" becomes image/svg+xml. The suffix is matched in lower case only.
    if (!name.ends_with(".svg")) {
        if (auto sniffed = sniff_content_type(content); sniffed && *sniffed != "text/plain") {
            return std::string(*sniffed);
        }
    }
    // Content that no sniffer knows ends here: a script "app.js" that begins with "<!--" keeps
    // text/javascript.
    return std::string(mime_kind_text(mime_from_extension(name, fallback)));
}

std::string mime_for_content_html(std::span<const std::uint8_t> content, std::string_view name) {
    // HTML is only the last resort: a PNG stays image/png and "a.css" stays text/css, while
    // unrecognized content named "about" becomes text/html.
    return mime_for_content(content, name, MimeKind::Html);
}

}  // namespace zavik::config
