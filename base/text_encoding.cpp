/*
 * Finds a text encoding by its label and turns bytes in it into UTF-8, replacing malformed input
 * with U+FFFD instead of failing. TextEncoding::for_label() maps a label to a canonical name, and
 * decode() picks by that name a decoder written here or an ICU converter. PieceDecoder does the
 * same for text that arrives in pieces: between calls it keeps unfinished input in the converter
 * or in carried_, and its last call must say so, to flush that rest and make it ready for a new
 * text. check_utf8() is the strict check underneath, and decode_utf8_lossy() uses its error to
 * know how many bytes one U+FFFD stands for.
 */
#include "base/text_encoding.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/text_line_cut.hpp"
#include "base/utf8.hpp"

namespace zavik::base {
namespace {

// The views point at string literals and live as long as the program. An entry with an empty `icu`
// needs its own branch in TextEncoding::decode(), which would otherwise pass the empty name to
// ICU.
struct EncodingEntry {
    std::string_view name;  // the standard's canonical name
    std::string_view icu;   // the ICU converter that decodes it (empty: decoded here)
    std::string_view labels;  // space-separated, lower case
};

// The label table of the Encoding Standard.
constexpr std::array<EncodingEntry, 40> kEncodings{{
    {"UTF-8", "UTF-8", "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {"IBM866", "IBM866", "866 cp866 csibm866 ibm866"},
    {"ISO-8859-2", "ISO-8859-2",
     "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {"ISO-8859-3", "ISO-8859-3",
     "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {"ISO-8859-4", "ISO-8859-4",
     "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {"ISO-8859-5", "ISO-8859-5",
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988"},
    {"ISO-8859-6", "ISO-8859-6",
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e iso-8859-6-i "
     "iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {"ISO-8859-7", "ISO-8859-7",
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 iso_8859-7 "
     "iso_8859-7:1987 sun_eu_greek"},
    {"ISO-8859-8", "ISO-8859-8",
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 iso_8859-8 "
     "iso_8859-8:1988 visual"},
    {"ISO-8859-8-I", "ISO-8859-8", "csiso88598i iso-8859-8-i logical"},
    {"ISO-8859-10", "ISO-8859-10", "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {"ISO-8859-13", "ISO-8859-13", "iso-8859-13 iso8859-13 iso885913"},
    {"ISO-8859-14", "ISO-8859-14", "iso-8859-14 iso8859-14 iso885914"},
    {"ISO-8859-15", "ISO-8859-15", "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {"ISO-8859-16", "", "iso-8859-16"},
    {"KOI8-R", "KOI8-R", "cskoi8r koi koi8 koi8-r koi8_r"},
    {"KOI8-U", "KOI8-U", "koi8-ru koi8-u"},
    {"macintosh", "macintosh", "csmacintosh mac macintosh x-mac-roman"},
    {"windows-874", "windows-874", "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {"windows-1250", "windows-1250", "cp1250 windows-1250 x-cp1250"},
    {"windows-1251", "windows-1251", "cp1251 windows-1251 x-cp1251"},
    {"windows-1252", "",
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 iso88591 iso_8859-1 "
     "iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    {"windows-1253", "windows-1253", "cp1253 windows-1253 x-cp1253"},
    {"windows-1254", "windows-1254",
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 latin5 "
     "windows-1254 x-cp1254"},
    {"windows-1255", "windows-1255", "cp1255 windows-1255 x-cp1255"},
    {"windows-1256", "windows-1256", "cp1256 windows-1256 x-cp1256"},
    {"windows-1257", "windows-1257", "cp1257 windows-1257 x-cp1257"},
    {"windows-1258", "windows-1258", "cp1258 windows-1258 x-cp1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic", "x-mac-cyrillic x-mac-ukrainian"},
    // The standard decodes GBK with the gb18030 decoder.
    {"GBK", "GB18030", "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
    {"gb18030", "GB18030", "gb18030"},
    {"Big5", "Big5-HKSCS", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {"EUC-JP", "EUC-JP", "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {"ISO-2022-JP", "ISO-2022-JP", "csiso2022jp iso-2022-jp"},
    {"Shift_JIS", "windows-31j", "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {"EUC-KR", "windows-949",
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 ksc_5601 windows-949"},
    {"replacement", "", "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
    {"UTF-16BE", "", "unicodefffe utf-16be"},
    {"UTF-16LE", "", "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    {"x-user-defined", "", "x-user-defined"},
}};

// Exact, case-sensitive match on the canonical name; labels are not looked at. Null when there is
// no such entry.
const EncodingEntry* entry_named(std::string_view name) {
    for (const auto& entry : kEncodings) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

// Compares whole words, so "latin" does not match "latin1". At the last word `space` is npos, and
// substr() then takes all that is left.
bool label_listed(std::string_view labels, std::string_view label) {
    while (!labels.empty()) {
        auto space = labels.find(' ');
        if (labels.substr(0, space) == label) return true;
        if (space == std::string_view::npos) break;
        labels.remove_prefix(space + 1);
    }
    return false;
}

// A fixed set that does not depend on the locale, unlike isspace(); the vertical tab is not in it.
bool ascii_whitespace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Writes one code point in one to four bytes: U+20AC becomes E2 82 AC. Surrogates are not checked
// for, so a caller must have paired or replaced them, or the output would not be valid UTF-8.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// U+FFFD as UTF-8 bytes.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// UTF-8 itself needs no converter: well-formed text, the common case, is
// taken as it stands; otherwise the well-formed runs are copied and each
// maximal bad subpart becomes U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes) {
    const std::size_t valid = utf8_valid_prefix(bytes);
    if (valid == bytes.size()) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    out.append(bytes.substr(0, valid));
    std::size_t i = valid;
    while (i < bytes.size()) {
        auto rest = bytes.substr(i);
        auto checked = check_utf8(rest);
        if (checked) {
            out.append(rest);
            break;
        }
        out.append(rest.substr(0, checked.error().valid_up_to));
        out.append(kReplacement);
        // Skips the good run and the bad bytes. Without an error_len the text ended inside a
        // sequence, and all that is left counts as one bad part: "a" E2 82 gives "a" and a single
        // U+FFFD. A given error_len is at least 1, so the loop moves on each time.
        i += checked.error().valid_up_to + checked.error().error_len.value_or(rest.size() - checked.error().valid_up_to);
    }
    return out;
}

// UTF-16 code units, a pair into one code point; a lone surrogate and an odd
// byte left over become U+FFFD.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    std::optional<char16_t> lead;
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        const char16_t unit = big_endian ? static_cast<char16_t>((a << 8) | b) : static_cast<char16_t>((b << 8) | a);
        // A high surrogate waits in `lead` for the next unit. D83D DE00 gives 0x10000 + (0x3D <<
        // 10) + 0x200 = U+1F600.
        if (lead) {
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((static_cast<char32_t>(*lead) - 0xD800) << 10) + (unit - 0xDC00));
                lead.reset();
                continue;
            }
            // The waiting surrogate had no partner. The current unit is not used up by that: it
            // goes on to the checks below and may itself open a new pair.
            out += kReplacement;
            lead.reset();
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            out += kReplacement;
        } else {
            append_utf8(out, unit);
        }
    }
    // A waiting surrogate and an odd last byte together give one U+FFFD, not two.
    if (lead || i < bytes.size()) out += kReplacement;
    return out;
}

// A single-byte encoding that is Latin-1 but for `count` code points from
// byte `first` on.
std::string decode_single_byte(std::string_view bytes, unsigned first, const char16_t* high, unsigned count) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // Bytes outside the table's range stand for the code point of the same number. With
        // `first` 0x80, byte 0x80 reads high[0], U+20AC in windows-1252; with `first` 0xA0, bytes
        // 0x80 to 0x9F stay C1 controls.
        append_utf8(out, b >= first && b < first + count ? high[b - first] : b);
    }
    return out;
}

// windows-1252 (and so ISO-8859-1 and ASCII), as the standard's index has it:
// its five unassigned bytes stay C1 controls.
constexpr char16_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// ISO-8859-16 from 0xA0 on; ICU as packaged here has no converter for it.
constexpr char16_t kIso8859_16[96] = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF};

// Every malformed sequence becomes U+FFFD, whatever substitute the
// converter itself would give.
void replacement_callback(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
                          UErrorCode* status) {
    // The reasons past UCNV_IRREGULAR are reset, close and clone notices, not bad input, and must
    // write nothing.
    if (reason > UCNV_IRREGULAR) return;
    *status = U_ZERO_ERROR;
    // The status arrives holding the error that led here. It has to be cleared first: ICU
    // functions do nothing when called with a failure status, and a status left failing would stop
    // the conversion.
    static const UChar kFffd[] = {0xFFFD};
    ucnv_cbToUWriteUChars(args, kFffd, 1, 0, status);
}

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

// Null when ICU has no such converter; callers have to handle that. The name is copied into a
// string because ucnv_open() needs a terminating zero, which a view does not promise.
std::unique_ptr<UConverter, ConverterCloser> open_converter(std::string_view icu_name) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(std::string(icu_name).c_str(), &status));
    if (U_FAILURE(status) || !converter) return nullptr;
    ucnv_setToUCallBack(converter.get(), replacement_callback, nullptr, nullptr, nullptr, &status);
    return converter;
}

// Decodes the bytes through the converter, appending to `out`. Without
// `flush` the converter keeps the state and the unfinished bytes of its last
// character for the next call, and `lead` a high surrogate whose pair has
// not come out yet.
void icu_decode_into(UConverter* converter, std::string_view bytes, bool flush, std::optional<char16_t>& lead,
                     std::string& out) {
    // The spare 16 keep the buffer from being empty when `bytes` is, as in a last call that only
    // flushes. The size need not cover the worst case, since the loop below drains a full buffer
    // and goes on.
    std::vector<UChar> units(bytes.size() * 2 + 16);
    const char* source = bytes.data();
    const char* source_end = bytes.data() + bytes.size();
    out.reserve(out.size() + bytes.size());
    for (;;) {
        UChar* target = units.data();
        // Must be fresh in each round, since ICU returns at once when the status still holds the
        // overflow of the round before.
        UErrorCode status = U_ZERO_ERROR;
        ucnv_toUnicode(converter, &target, units.data() + units.size(), &source, source_end, nullptr, flush, &status);
        // The units are drained before the status is looked at, so those of a round that
        // overflowed are not lost. `lead` lives outside the loop because a pair may be split
        // between two rounds or two calls.
        for (const UChar* p = units.data(); p < target; ++p) {
            const char16_t unit = *p;
            if (lead) {
                const char16_t high = *lead;
                lead.reset();
                if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    append_utf8(out, 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (unit - 0xDC00));
                    continue;
                }
                // A high surrogate without its partner; the current unit is still handled below.
                append_utf8(out, 0xFFFD);
            }
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                lead = unit;
            } else {
                append_utf8(out, unit >= 0xDC00 && unit <= 0xDFFF ? char32_t{0xFFFD} : char32_t{unit});
            }
        }
        // Overflow only means that `units` was full. ICU has moved `source` past what it consumed,
        // so the next round carries on from there.
        if (status != U_BUFFER_OVERFLOW_ERROR) break;
    }
    // No more input can bring the partner, so the surrogate is replaced now. Without `flush` it
    // stays in `lead` for the next call.
    if (flush && lead) {
        append_utf8(out, 0xFFFD);
        lead.reset();
    }
}

// Opens a new converter for each call, so TextEncoding itself carries no conversion state. If ICU
// cannot open it, the bytes are read as UTF-8.
std::string decode_with_icu(std::string_view icu_name, std::string_view bytes) {
    auto converter = open_converter(icu_name);
    if (!converter) return decode_utf8_lossy(bytes);
    std::string out;
    std::optional<char16_t> lead;
    icu_decode_into(converter.get(), bytes, true, lead, out);
    return out;
}

}  // namespace

// Trims the label, lowers its ASCII letters and looks it up: " Latin1 " gives windows-1252. The
// result holds the canonical name, which is what decode() and bom() compare with.
std::optional<TextEncoding> TextEncoding::for_label(std::string_view label) {
    while (!label.empty() && ascii_whitespace(label.front())) label.remove_prefix(1);
    while (!label.empty() && ascii_whitespace(label.back())) label.remove_suffix(1);
    std::string lower(label);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // A label of nothing but whitespace is empty after trimming and names no encoding. A blank
    // inside cannot match either, as the table uses blanks to separate labels.
    if (lower.empty() || lower.find(' ') != std::string::npos) return std::nullopt;
    for (const auto& entry : kEncodings) {
        if (label_listed(entry.labels, lower)) return TextEncoding(std::string(entry.name));
    }
    return std::nullopt;
}

// Empty for encodings that have no mark. The views point at literals, so they stay valid after the
// object is gone.
std::string_view TextEncoding::bom() const {
    if (name_ == "UTF-8") return "\xEF\xBB\xBF";
    if (name_ == "UTF-16LE") return "\xFF\xFE";
    if (name_ == "UTF-16BE") return "\xFE\xFF";
    return {};
}

// Malformed input does not make this fail. A byte order mark is not removed here and comes out as
// U+FEFF; decode_without_bom() is the one that drops it.
std::string TextEncoding::decode(std::string_view bytes) const {
    if (name_ == "UTF-8") return decode_utf8_lossy(bytes);
    if (name_ == "UTF-16LE") return decode_utf16(bytes, false);
    if (name_ == "UTF-16BE") return decode_utf16(bytes, true);
    if (name_ == "windows-1252") return decode_single_byte(bytes, 0x80, kWindows1252, 32);
    if (name_ == "ISO-8859-16") return decode_single_byte(bytes, 0xA0, kIso8859_16, 96);
    // Any non-empty input, however long, becomes a single U+FFFD.
    if (name_ == "replacement") return bytes.empty() ? std::string() : std::string(kReplacement);
    if (name_ == "x-user-defined") {
        std::string out;
        for (char b : bytes) {
            auto byte = static_cast<unsigned char>(b);
            // The upper half maps to private use code points: 0x80 becomes U+F780 and 0xFF becomes
            // U+F7FF.
            append_utf8(out, byte < 0x80 ? char32_t{byte} : char32_t{0xF780u + byte - 0x80u});
        }
        return out;
    }
    const EncodingEntry* entry = entry_named(name_);
    return decode_with_icu(entry ? entry->icu : std::string_view("UTF-8"), bytes);
}

std::string TextEncoding::decode_without_bom(std::string_view bytes) const {
    auto mark = bom();
    // Removes at most one mark, and only this encoding's own: EF BB BF in front of windows-1252
    // text is decoded as three characters.
    if (!mark.empty() && bytes.size() >= mark.size() && bytes.starts_with(mark)) bytes.remove_prefix(mark.size());
    return decode(bytes);
}

// The two parts of the state between pieces: ICU holds the unfinished bytes, `lead` half of a
// surrogate pair already put out. They have to be reset together.
struct PieceDecoder::Converter {
    std::unique_ptr<UConverter, ConverterCloser> icu;
    std::optional<char16_t> lead;
};

// Stands after the definition of Converter, because delete needs the complete type to run its
// destructor.
void PieceDecoder::ConverterDeleter::operator()(Converter* c) const { delete c; }

PieceDecoder::PieceDecoder(TextEncoding encoding) : encoding_(std::move(encoding)) {
    // The name is read from the member, as the parameter has been moved from. UTF-8 has an ICU
    // name in the table, so it gets a converter too; the carried_ branch in decode() serves it
    // only when that converter cannot be opened.
    const EncodingEntry* entry = entry_named(encoding_.name());
    if (entry && !entry->icu.empty()) {
        converter_.reset(new Converter{open_converter(entry->icu), std::nullopt});
        // decode() takes a set converter_ as a usable one, so a holder without an ICU converter is
        // dropped.
        if (!converter_->icu) converter_.reset();
    }
}

PieceDecoder::~PieceDecoder() = default;

// Pieces must come in text order, and `last` is true for the final one, which may be empty. The
// result holds only what can be decided so far; the joined results make up the text.
std::string PieceDecoder::decode(std::string_view piece, bool last) {
    const std::string& name = encoding_.name();
    if (converter_) {
        std::string out;
        try {
            icu_decode_into(converter_->icu.get(), piece, last, converter_->lead, out);
        } catch (...) {
            // A failed allocation can leave the converter partway through the piece. Resetting
            // keeps that state out of the next text; the current one cannot be continued after the
            // exception.
            reset();
            throw;
        }
        if (last) reset();
        return out;
    }
    if (name == "replacement") {
        // The whole text is one U+FFFD, given with its first byte.
        const bool first = !replaced_ && !piece.empty();
        // The last piece clears the flag, so the next text gets its own U+FFFD. An empty first
        // piece does not set it.
        replaced_ = last ? false : replaced_ || first;
        return first ? std::string(kReplacement) : std::string();
    }
    if (name == "UTF-8" || name == "UTF-16LE" || name == "UTF-16BE") {
        std::string bytes = std::move(carried_);
        // A moved-from string may hold anything, so it is emptied explicitly; on the last piece
        // nothing is assigned to it again.
        carried_.clear();
        bytes.append(piece);
        if (!last) {
            // The tail from `end` on is saved before resize() cuts it off, and the next call puts
            // it in front of its piece. With the last piece nothing is held back, so an unfinished
            // character reaches decode() and becomes U+FFFD.
            const std::size_t end = resume_point(bytes, encoding_);
            carried_.assign(bytes, end, std::string::npos);
            bytes.resize(end);
        }
        return encoding_.decode(bytes);
    }
    return encoding_.decode(piece);  // one byte a character
}

// Clears the state of every branch of decode(), whichever the encoding uses. ucnv_reset() also
// returns a stateful encoding such as ISO-2022-JP to its initial shift state.
void PieceDecoder::reset() {
    carried_.clear();
    replaced_ = false;
    if (converter_) {
        ucnv_reset(converter_->icu.get());
        converter_->lead.reset();
    }
}

// Without error_len the input stopped in the middle of a sequence that was good so far, which more
// bytes might complete; hence the different wording.
std::string Utf8Error::message() const {
    if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

// Doubled braces are fmt's escape for single ones. E2 82 alone gives "Utf8Error { valid_up_to: 0,
// error_len: None }".
std::string Utf8Error::debug() const {
    return fmt::format("Utf8Error {{ valid_up_to: {}, error_len: {} }}", valid_up_to,
                       error_len ? fmt::format("Some({})", *error_len) : std::string("None"));
}

// Stops at the first bad sequence. valid_up_to is where it starts, and error_len is 1 to 3 bytes
// to skip, or empty when the input ended too early to tell.
std::expected<void, Utf8Error> check_utf8(std::string_view bytes) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const unsigned first = at(i);
        if (first < 0x80) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        auto bad = [&](std::optional<std::size_t> len) { return std::unexpected(Utf8Error{start, len}); };
        auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
        // Width 0 covers stray continuation bytes, C0 and C1, which could only start overlong
        // forms, and F5 to FF, which would lie beyond U+10FFFF.
        std::size_t width = first >= 0xC2 && first <= 0xDF ? 2 : first >= 0xE0 && first <= 0xEF ? 3
                            : first >= 0xF0 && first <= 0xF4 ? 4 : 0;
        if (width == 0) return bad(1);
        if (i + 1 >= n) return bad(std::nullopt);
        const unsigned second = at(i + 1);
        bool second_ok = false;
        if (width == 2) {
            second_ok = cont(second);
        } else if (width == 3) {
            // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F
            // would be a surrogate. ED A0 80 thus fails with length 1, and the two bytes after it
            // fail one by one, so the lossy decoder gives three U+FFFD.
            second_ok = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                        (first == 0xED && second >= 0x80 && second <= 0x9F) ||
                        (first != 0xE0 && first != 0xED && cont(second));
        } else {
            // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would
            // pass U+10FFFF.
            second_ok = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                        (first == 0xF4 && second >= 0x80 && second <= 0x8F) ||
                        (first != 0xF0 && first != 0xF4 && cont(second));
        }
        if (!second_ok) return bad(1);
        for (std::size_t k = 2; k < width; ++k) {
            if (i + k >= n) return bad(std::nullopt);
            // The k bytes before this one were a good start and are skipped as one: F0 9F 98 41
            // fails with length 3, and the 41 is read again as "A".
            if (!cont(at(i + k))) return bad(k);
        }
        i += width;
    }
    return {};
}

}  // namespace zavik::base
