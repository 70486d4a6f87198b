#include "core/endpoints/http_body_text.hpp"

#include "base/utf8.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdint>
#include <memory>

namespace zavik::core::endpoints::http {
namespace {

// Each encoding with its labels, as the Encoding Standard lists them, and the
// converter that decodes it (empty: decoded here).
struct EncodingEntry {
    std::string_view name;
    std::string_view converter;
    std::string_view labels;  // space-separated
};
constexpr std::array kEncodings{
    EncodingEntry{"UTF-8", "", "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    EncodingEntry{"IBM866", "ibm-866", "866 cp866 csibm866 ibm866"},
    EncodingEntry{"ISO-8859-2", "ISO-8859-2",
                  "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    EncodingEntry{"ISO-8859-3", "ISO-8859-3",
                  "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    EncodingEntry{"ISO-8859-4", "ISO-8859-4",
                  "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    EncodingEntry{"ISO-8859-5", "ISO-8859-5",
                  "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988"},
    EncodingEntry{"ISO-8859-6", "ISO-8859-6",
                  "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e "
                  "iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    EncodingEntry{"ISO-8859-7", "ISO-8859-7",
                  "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 "
                  "iso_8859-7 iso_8859-7:1987 sun_eu_greek"},
    EncodingEntry{"ISO-8859-8", "ISO-8859-8",
                  "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 "
                  "iso_8859-8 iso_8859-8:1988 visual"},
    EncodingEntry{"ISO-8859-8-I", "ISO-8859-8", "csiso88598i iso-8859-8-i logical"},
    EncodingEntry{"ISO-8859-10", "ISO-8859-10", "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    EncodingEntry{"ISO-8859-13", "ISO-8859-13", "iso-8859-13 iso8859-13 iso885913"},
    EncodingEntry{"ISO-8859-14", "ISO-8859-14", "iso-8859-14 iso8859-14 iso885914"},
    EncodingEntry{"ISO-8859-15", "ISO-8859-15", "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    EncodingEntry{"ISO-8859-16", "ISO-8859-16", "iso-8859-16"},
    EncodingEntry{"KOI8-R", "KOI8-R", "cskoi8r koi koi8 koi8-r koi8_r"},
    EncodingEntry{"KOI8-U", "KOI8-U", "koi8-ru koi8-u"},
    EncodingEntry{"macintosh", "macintosh", "csmacintosh mac macintosh x-mac-roman"},
    EncodingEntry{"windows-874", "windows-874", "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    EncodingEntry{"windows-1250", "windows-1250", "cp1250 windows-1250 x-cp1250"},
    EncodingEntry{"windows-1251", "windows-1251", "cp1251 windows-1251 x-cp1251"},
    EncodingEntry{"windows-1252", "",
                  "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 iso88591 "
                  "iso_8859-1 iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    EncodingEntry{"windows-1253", "windows-1253", "cp1253 windows-1253 x-cp1253"},
    EncodingEntry{"windows-1254", "windows-1254",
                  "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 "
                  "latin5 windows-1254 x-cp1254"},
    EncodingEntry{"windows-1255", "windows-1255", "cp1255 windows-1255 x-cp1255"},
    EncodingEntry{"windows-1256", "windows-1256", "cp1256 windows-1256 x-cp1256"},
    EncodingEntry{"windows-1257", "windows-1257", "cp1257 windows-1257 x-cp1257"},
    EncodingEntry{"windows-1258", "windows-1258", "cp1258 windows-1258 x-cp1258"},
    EncodingEntry{"x-mac-cyrillic", "x-mac-cyrillic", "x-mac-cyrillic x-mac-ukrainian"},
    EncodingEntry{"GBK", "windows-936",
                  "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
    EncodingEntry{"gb18030", "gb18030", "gb18030"},
    EncodingEntry{"Big5", "Big5-HKSCS", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    EncodingEntry{"EUC-JP", "EUC-JP", "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    EncodingEntry{"ISO-2022-JP", "ISO-2022-JP", "csiso2022jp iso-2022-jp"},
    EncodingEntry{"Shift_JIS", "windows-31j",
                  "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    EncodingEntry{"EUC-KR", "windows-949",
                  "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 ksc_5601 "
                  "windows-949"},
    EncodingEntry{"replacement", "",
                  "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
    EncodingEntry{"UTF-16BE", "", "unicodefffe utf-16be"},
    EncodingEntry{"UTF-16LE", "", "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    EncodingEntry{"x-user-defined", "", "x-user-defined"},
};

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UTF-8 with each maximal malformed subpart replaced by one U+FFFD.
std::string decode_utf8(std::string_view bytes) {
    // Well-formed text, the common case, is taken as it stands.
    const std::size_t valid = base::utf8_valid_prefix(bytes);
    if (valid == bytes.size()) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    out.append(bytes.substr(0, valid));
    char32_t cp = 0;
    int needed = 0, seen = 0;
    unsigned lower = 0x80, upper = 0xBF;
    for (std::size_t i = valid; i < bytes.size(); ++i) {
        const unsigned b = static_cast<unsigned char>(bytes[i]);
        if (needed == 0) {
            if (b <= 0x7F) {
                out += static_cast<char>(b);
            } else if (b >= 0xC2 && b <= 0xDF) {
                needed = 1;
                cp = b & 0x1F;
            } else if (b >= 0xE0 && b <= 0xEF) {
                if (b == 0xE0) lower = 0xA0;
                if (b == 0xED) upper = 0x9F;
                needed = 2;
                cp = b & 0x0F;
            } else if (b >= 0xF0 && b <= 0xF4) {
                if (b == 0xF0) lower = 0x90;
                if (b == 0xF4) upper = 0x8F;
                needed = 3;
                cp = b & 0x07;
            } else {
                out += kReplacement;
            }
            continue;
        }
        if (b < lower || b > upper) {
            cp = 0;
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            out += kReplacement;
            --i;  // the byte starts afresh
            continue;
        }
        lower = 0x80;
        upper = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        if (++seen == needed) {
            append_utf8(out, cp);
            cp = 0;
            needed = seen = 0;
        }
    }
    if (needed != 0) out += kReplacement;
    return out;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    std::optional<char16_t> lead;
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        const char16_t unit = big_endian ? static_cast<char16_t>((a << 8) | b) : static_cast<char16_t>((b << 8) | a);
        if (lead) {
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((static_cast<char32_t>(*lead) - 0xD800) << 10) + (unit - 0xDC00));
                lead.reset();
                continue;
            }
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
    if (lead || i < bytes.size()) out += kReplacement;
    return out;
}

// windows-1252 (and so ISO-8859-1 and ASCII): Latin-1 but for 0x80 to 0x9F.
std::string decode_windows_1252(std::string_view bytes) {
    static constexpr char16_t kHigh[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        append_utf8(out, (b >= 0x80 && b <= 0x9F) ? kHigh[b - 0x80] : b);
    }
    return out;
}

std::string decode_user_defined(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        append_utf8(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
    }
    return out;
}

void to_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
                    UErrorCode* error) {
    if (reason > UCNV_IRREGULAR) return;
    static const UChar kFffd = 0xFFFD;
    *error = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, &kFffd, 1, 0, error);
}

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

std::optional<std::string> decode_with_converter(std::string_view bytes, std::string_view converter_name) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(std::string(converter_name).c_str(), &status));
    if (U_FAILURE(status) || !converter) return std::nullopt;
    ucnv_setToUCallBack(converter.get(), &to_replacement, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), converter.get(), status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out;
    text.toUTF8String(out);
    return out;
}

const EncodingEntry* entry_for_label(std::string_view label) {
    while (!label.empty() && (label.front() == ' ' || label.front() == '\t' || label.front() == '\n' ||
                              label.front() == '\f' || label.front() == '\r')) {
        label.remove_prefix(1);
    }
    while (!label.empty() && (label.back() == ' ' || label.back() == '\t' || label.back() == '\n' ||
                              label.back() == '\f' || label.back() == '\r')) {
        label.remove_suffix(1);
    }
    std::string lower(label);
    for (auto& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    for (const auto& entry : kEncodings) {
        std::string_view labels = entry.labels;
        while (!labels.empty()) {
            auto space = labels.find(' ');
            if (labels.substr(0, space) == lower) return &entry;
            if (space == std::string_view::npos) break;
            labels.remove_prefix(space + 1);
        }
    }
    return nullptr;
}

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!is_token_char(c)) return false;
    }
    return true;
}

std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<std::string_view> encoding_for_label(std::string_view label) {
    const EncodingEntry* entry = entry_for_label(label);
    if (!entry) return std::nullopt;
    return entry->name;
}

std::optional<std::string> content_type_charset(std::string_view value) {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b >= 0x7F) return std::nullopt;
    }
    // type "/" subtype, then parameters: name "=" (token | quoted-string).
    std::size_t i = 0;
    auto semicolon = value.find(';');
    std::string_view essence = trim_spaces(value.substr(0, semicolon));
    auto slash = essence.find('/');
    if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) || !is_token(essence.substr(slash + 1))) {
        return std::nullopt;
    }
    if (semicolon == std::string_view::npos) return std::nullopt;
    i = semicolon + 1;
    std::optional<std::string> charset;
    while (i < value.size()) {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ';')) ++i;
        if (i >= value.size()) break;
        auto eq = value.find('=', i);
        if (eq == std::string_view::npos) return std::nullopt;
        std::string_view name = value.substr(i, eq - i);
        if (!is_token(name)) return std::nullopt;
        i = eq + 1;
        std::string param;
        if (i < value.size() && value[i] == '"') {
            ++i;
            bool closed = false;
            while (i < value.size()) {
                char c = value[i++];
                if (c == '\\' && i < value.size()) {
                    param += value[i++];
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    param += c;
                }
            }
            if (!closed) return std::nullopt;
        } else {
            std::size_t start = i;
            while (i < value.size() && value[i] != ';') ++i;
            param = std::string(trim_spaces(value.substr(start, i - start)));
            if (!is_token(param)) return std::nullopt;
        }
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        if (i < value.size() && value[i] != ';') return std::nullopt;
        std::string lower_name(name);
        for (auto& c : lower_name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower_name == "charset" && !charset) charset = std::move(param);
    }
    return charset;
}

namespace {

// The entry the content type's charset names; none stands for UTF-8.
const EncodingEntry* charset_entry(std::optional<std::string_view> content_type) {
    if (!content_type) return nullptr;
    auto charset = content_type_charset(*content_type);
    return charset ? entry_for_label(*charset) : nullptr;
}

}  // namespace

std::string decode_body_text(std::string&& body, std::optional<std::string_view> content_type) {
    const bool bom = body.starts_with("\xEF\xBB\xBF");
    const bool utf8 =
        bom || (!body.starts_with("\xFF\xFE") && !body.starts_with("\xFE\xFF") && [&] {
            const EncodingEntry* entry = charset_entry(content_type);
            return entry == nullptr || entry->name == "UTF-8";
        }());
    if (!utf8) return decode_body_text(std::string_view(body), content_type);
    // Well-formed UTF-8 keeps its buffer.
    std::string_view text(body);
    if (bom) text.remove_prefix(3);
    if (base::utf8_valid_prefix(text) != text.size()) return decode_utf8(text);
    if (bom) body.erase(0, 3);
    return std::move(body);
}

std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type) {
    if (body.starts_with("\xEF\xBB\xBF")) return decode_utf8(body.substr(3));
    if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), false);
    if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), true);

    const EncodingEntry* entry = charset_entry(content_type);
    const std::string_view name = entry ? entry->name : "UTF-8";
    if (name == "UTF-8") return decode_utf8(body);
    if (name == "windows-1252") return decode_windows_1252(body);
    if (name == "UTF-16LE") return decode_utf16(body, false);
    if (name == "UTF-16BE") return decode_utf16(body, true);
    if (name == "x-user-defined") return decode_user_defined(body);
    if (name == "replacement") return body.empty() ? std::string() : std::string(kReplacement);
    if (auto decoded = decode_with_converter(body, entry->converter)) return *decoded;
    // A converter missing from this ICU build: the text as UTF-8 rather than nothing.
    return decode_utf8(body);
}

}  // namespace zavik::core::endpoints::http
