#include "base/decode.hpp"

#include <limits>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include "base/fatal.hpp"

namespace zavik::base {
namespace {

constexpr std::string_view kVariantIdentifier = "variant identifier";

// An integer member taken only from a JSON integer within [lo, hi]; a float
// is never taken, even when whole.
template <class T>
Decoded<T> decode_integer(const Json& value, std::string_view expecting) {
    switch (value.type()) {
        case Json::value_t::number_unsigned: {
            auto v = value.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                return fail(invalid_value(describe_unsigned(v), expecting));
            }
            return static_cast<T>(v);
        }
        case Json::value_t::number_integer: {
            auto v = value.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (v < 0) return fail(invalid_value(describe_signed(v), expecting));
                if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                    return fail(invalid_value(describe_signed(v), expecting));
                }
            } else {
                if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                    v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
                    return fail(invalid_value(describe_signed(v), expecting));
                }
            }
            return static_cast<T>(v);
        }
        default:
            return fail(invalid_type_of(value, expecting));
    }
}

std::string index_expectation(std::size_t count) { return fmt::format("variant index 0 <= i < {}", count); }

const Json* find_key(const Json& object, std::string_view key, std::size_t* position) {
    std::size_t i = 0;
    for (auto it = object.begin(); it != object.end(); ++it, ++i) {
        if (it.key() == key) {
            if (position) *position = i;
            return &it.value();
        }
    }
    return nullptr;
}

// The tag of an adjacently tagged enum in the object form: a string, or a map
// with exactly one key naming the variant and a unit value.
Decoded<std::size_t> decode_string_or_map_tag(DecodeContext ctx, const Json& value, std::span<const std::string_view> names) {
    if (value.is_string()) return match_variant_name(value.get_ref<const std::string&>(), names);
    if (value.is_object()) {
        if (value.size() != 1) return fail(invalid_value("map", "map with a single key"));
        auto it = value.begin();
        auto index = match_variant_name(it.key(), names);
        if (!index) return index;
        if (auto unit = decode_unit(ctx, it.value()); !unit) return fail(std::move(unit.error()));
        return index;
    }
    return fail(invalid_type_of(value, "string or map"));
}

// Never the first byte of UTF-8, so never the start of a parsed key.
constexpr char kRepeatMark = '\xC0';

// A mark for the tag or content key of a tagged object.
Status check_tag_repeats(const Json& object, std::initializer_list<std::string_view> keys) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        auto repeated = marked_key(it.key());
        if (!repeated) continue;
        for (std::string_view key : keys) {
            if (*repeated == key) return fail(duplicate_field(key));
        }
    }
    return ok();
}

}  // namespace

std::string repeat_mark(std::string_view key) {
    std::string mark(1, kRepeatMark);
    mark.append(key);
    return mark;
}

std::optional<std::string_view> marked_key(std::string_view key) {
    if (key.empty() || key.front() != kRepeatMark) return std::nullopt;
    return key.substr(1);
}

Json without_repeat_marks(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& element : value) out.push_back(without_repeat_marks(element));
        return out;
    }
    if (!value.is_object()) return value;
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!marked_key(it.key())) out[it.key()] = without_repeat_marks(it.value());
    }
    return out;
}

Decoded<std::string> decode_string(const Json& value) {
    if (!value.is_string()) return fail(invalid_type_of(value, "a string"));
    return value.get<std::string>();
}

Decoded<std::string> decode_path_text(const Json& value) {
    if (!value.is_string()) return fail(invalid_type_of(value, "path string"));
    return value.get<std::string>();
}

Decoded<bool> decode_bool(const Json& value) {
    if (!value.is_boolean()) return fail(invalid_type_of(value, "a boolean"));
    return value.get<bool>();
}

Decoded<std::uint8_t> decode_u8(const Json& value) { return decode_integer<std::uint8_t>(value, "u8"); }
Decoded<std::uint16_t> decode_u16(const Json& value) { return decode_integer<std::uint16_t>(value, "u16"); }
Decoded<std::uint32_t> decode_u32(const Json& value) { return decode_integer<std::uint32_t>(value, "u32"); }
Decoded<std::uint64_t> decode_u64(const Json& value) { return decode_integer<std::uint64_t>(value, "u64"); }
Decoded<std::int32_t> decode_i32(const Json& value) { return decode_integer<std::int32_t>(value, "i32"); }
Decoded<std::int64_t> decode_i64(const Json& value) { return decode_integer<std::int64_t>(value, "i64"); }

Decoded<double> decode_f64(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_unsigned: return static_cast<double>(value.get<std::uint64_t>());
        case Json::value_t::number_integer: return static_cast<double>(value.get<std::int64_t>());
        case Json::value_t::number_float: return value.get<double>();
        default: return fail(invalid_type_of(value, "f64"));
    }
}

Status decode_list(const Json& value, FunctionRef<Status(const Json&)> element) {
    if (!value.is_array()) return fail(invalid_type_of(value, "a sequence"));
    for (const auto& item : value) {
        if (auto r = element(item); !r) return r;
    }
    return ok();
}

Status decode_map(const Json& value, FunctionRef<Status(const std::string&, const Json&)> entry) {
    if (!value.is_object()) return fail(invalid_type_of(value, "a map"));
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (marked_key(it.key())) continue;  // a map keeps the last value of a repeated key
        if (auto r = entry(it.key(), it.value()); !r) return r;
    }
    return ok();
}

Decoded<std::vector<std::string>> decode_string_list(const Json& value) {
    std::vector<std::string> out;
    if (value.is_array()) out.reserve(value.size());
    auto r = decode_list(value, [&](const Json& item) -> Status {
        auto s = decode_string(item);
        if (!s) return fail(std::move(s.error()));
        out.push_back(std::move(*s));
        return ok();
    });
    if (!r) return fail(std::move(r.error()));
    return out;
}

Decoded<std::vector<std::uint8_t>> decode_byte_list(const Json& value) {
    if (!value.is_array()) return fail(invalid_type_of(value, "a sequence"));
    std::vector<std::uint8_t> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        // The common case first: one small unsigned integer per byte.
        if (item.is_number_unsigned()) {
            auto v = item.get<std::uint64_t>();
            if (v <= 255) {
                out.push_back(static_cast<std::uint8_t>(v));
                continue;
            }
        }
        auto b = decode_u8(item);
        if (!b) return fail(std::move(b.error()));
        out.push_back(*b);
    }
    return out;
}

Decoded<std::vector<std::pair<std::string, std::string>>> decode_string_map(const Json& value) {
    std::vector<std::pair<std::string, std::string>> out;
    auto r = decode_map(value, [&](const std::string& key, const Json& item) -> Status {
        auto s = decode_string(item);
        if (!s) return fail(std::move(s.error()));
        out.emplace_back(key, std::move(*s));
        return ok();
    });
    if (!r) return fail(std::move(r.error()));
    return out;
}

DecodeError too_many_elements(DecodeContext ctx, std::size_t length, std::size_t expected_count) {
    if (ctx.buffered()) {
        return invalid_length(length, fmt::format("{} element{} in sequence", expected_count, expected_count == 1 ? "" : "s"));
    }
    return invalid_length(length, "fewer elements in array");
}

Status decode_tuple(DecodeContext ctx, const Json& value, std::size_t size, FunctionRef<Status(std::size_t, const Json&)> element) {
    auto expecting = fmt::format("a tuple of size {}", size);
    if (!value.is_array()) return fail(invalid_type_of(value, expecting));
    for (std::size_t i = 0; i < size; ++i) {
        if (i >= value.size()) return fail(invalid_length(i, expecting));
        if (auto r = element(i, value[i]); !r) return r;
    }
    if (value.size() > size) return fail(too_many_elements(ctx, value.size(), size));
    return ok();
}

Status decode_unit(DecodeContext ctx, const Json& value) {
    if (value.is_null()) return ok();
    if (ctx.buffered() && value.is_object() && value.empty()) return ok();
    return fail(invalid_type_of(value, "unit"));
}

// --- records ------------------------------------------------------------------

std::optional<std::size_t> match_field_name(std::string_view key, std::span<const Field> fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == key || (!fields[i].alias.empty() && fields[i].alias == key)) return i;
    }
    return std::nullopt;
}

Status decode_record(DecodeContext ctx, const Content& content, const RecordLayout& layout, FieldSink sink) {
    if (content.value == nullptr) fatal("decode_record called without content");
    const Json& value = *content.value;
    const auto& fields = layout.fields;
    if (fields.size() > 64) fatal("a record of more than 64 fields");

    auto is_null_none = [](Presence p) { return p == Presence::optional || p == Presence::optional_defaulted; };

    if (value.is_object()) {
        // The tree keeps only the last value of a key that the text repeats,
        // so the repeat is judged before any value: else an invalid last
        // value, or any failing field, would hide it. A repeated key outside
        // the table is skipped (or refused at its first place below).
        for (auto it = value.begin(); it != value.end(); ++it) {
            auto repeated = marked_key(it.key());
            if (!repeated) continue;
            if (content.skips_key && *repeated == content.skipped_key) return fail(duplicate_field(*repeated));
            if (auto field = match_field_name(*repeated, fields)) return fail(duplicate_field(fields[*field].name));
        }
        std::uint64_t seen = 0;
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string& key = it.key();
            if (content.skips_key && key == content.skipped_key) continue;
            if (marked_key(key)) continue;
            auto index = match_field_name(key, fields);
            if (!index) {
                if (!layout.known_keys.empty()) return fail(unknown_field(key, layout.known_keys));
                continue;
            }
            std::uint64_t bit = std::uint64_t{1} << *index;
            if (seen & bit) return fail(duplicate_field(fields[*index].name));
            seen |= bit;
            if (it.value().is_null() && is_null_none(fields[*index].presence)) continue;
            if (auto r = sink(*index, it.value(), ctx); !r) return r;
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!(seen & (std::uint64_t{1} << i)) && fields[i].presence == Presence::required) {
                return fail(missing_field(fields[i].name));
            }
        }
        return ok();
    }

    if (value.is_array()) {
        std::size_t length = value.size() > content.offset ? value.size() - content.offset : 0;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i >= length) {
                auto p = fields[i].presence;
                if (p == Presence::defaulted || p == Presence::optional_defaulted) continue;
                return fail(invalid_length(i, with_elements(layout.expecting, fields.size())));
            }
            const Json& element = value[content.offset + i];
            if (element.is_null() && is_null_none(fields[i].presence)) continue;
            if (auto r = sink(i, element, ctx); !r) return r;
        }
        if (length > fields.size()) return fail(too_many_elements(ctx, length, fields.size()));
        return ok();
    }

    return fail(invalid_type_of(value, layout.expecting));
}

// --- identifiers ----------------------------------------------------------------

Decoded<std::size_t> match_variant_name(std::string_view name, std::span<const std::string_view> names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    return fail(unknown_variant(name, names));
}

Decoded<std::size_t> decode_variant_identifier(DecodeContext ctx, const Json& value, std::span<const std::string_view> names) {
    if (value.is_string()) return match_variant_name(value.get_ref<const std::string&>(), names);
    if (ctx.buffered() && value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v >= names.size()) return fail(invalid_value(describe_unsigned(v), index_expectation(names.size())));
        return static_cast<std::size_t>(v);
    }
    return fail(invalid_type_of(value, kVariantIdentifier));
}

// --- internally tagged ----------------------------------------------------------

Decoded<Tagged> decode_internally_tagged(DecodeContext ctx, const Json& value, const InternalTag& tag) {
    if (value.is_object()) {
        const Json* tag_value = find_key(value, tag.tag_key, nullptr);
        if (tag_value == nullptr) return fail(missing_field(tag.tag_key));
        if (auto r = check_tag_repeats(value, {tag.tag_key}); !r) return fail(std::move(r.error()));
        auto index = decode_variant_identifier(ctx, *tag_value, tag.names);
        if (!index) return fail(std::move(index.error()));
        Tagged out;
        out.index = *index;
        out.content = Content(value);
        out.content.skipped_key = tag.tag_key;
        out.content.skips_key = true;
        out.context = ctx.held_back();
        return out;
    }
    if (value.is_array()) {
        if (value.empty()) return fail(missing_field(tag.tag_key));
        auto index = decode_variant_identifier(ctx, value[0], tag.names);
        if (!index) return fail(std::move(index.error()));
        Tagged out;
        out.index = *index;
        out.content = Content(value);
        out.content.offset = 1;
        out.context = ctx.held_back();
        return out;
    }
    return fail(invalid_type_of(value, tag.expecting));
}

// --- adjacently tagged ----------------------------------------------------------

DecodeError missing_content(const AdjacentTag& tag) { return missing_field(tag.content_key); }

Status decode_no_content(const Json* content, std::string_view expecting) {
    if (content == nullptr || content->is_null()) return ok();
    return fail(invalid_type_of(*content, expecting));
}

std::string unit_variant(std::string_view enum_name, std::string_view variant) {
    std::string text = "unit variant ";
    text.append(enum_name).append("::").append(variant);
    return text;
}

Status decode_adjacently_tagged(DecodeContext ctx, const Json& value, const AdjacentTag& tag, ContentSink sink) {
    if (value.is_object()) {
        std::size_t tag_position = 0;
        std::size_t content_position = 0;
        // A repeat is refused first, as a reader that met the second key
        // would: before a missing tag, and before any value is read.
        if (auto r = check_tag_repeats(value, {tag.tag_key, tag.content_key}); !r) return r;
        const Json* tag_value = find_key(value, tag.tag_key, &tag_position);
        if (tag_value == nullptr) return fail(missing_field(tag.tag_key));
        auto index = decode_string_or_map_tag(ctx, *tag_value, tag.names);
        if (!index) return fail(std::move(index.error()));
        const Json* content = find_key(value, tag.content_key, &content_position);
        // Content ahead of its tag was held back until the tag was known.
        DecodeContext content_ctx = (content != nullptr && content_position < tag_position) ? ctx.held_back() : ctx;
        return sink(*index, content, content_ctx);
    }
    if (value.is_array()) {
        if (value.empty()) return fail(invalid_length(0, tag.expecting));
        auto index = decode_variant_identifier(ctx, value[0], tag.names);
        if (!index) return fail(std::move(index.error()));
        if (value.size() < 2) return fail(invalid_length(1, tag.expecting));
        if (auto r = sink(*index, &value[1], ctx); !r) return r;
        if (value.size() > 2) return fail(too_many_elements(ctx, value.size(), 2));
        return ok();
    }
    return fail(invalid_type_of(value, tag.expecting));
}

std::string unicode_lower(std::string_view text) {
    bool ascii = true;
    for (unsigned char c : text) ascii = ascii && c < 0x80;
    std::string out;
    if (ascii) {
        out.reserve(text.size());
        for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        return out;
    }
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    u.toUTF8String(out);
    return out;
}

// --- untagged -------------------------------------------------------------------

Status decode_untagged(std::string_view enum_name, std::initializer_list<FunctionRef<Status(DecodeContext)>> candidates) {
    for (const auto& candidate : candidates) {
        if (candidate(DecodeContext::held())) return ok();
    }
    return fail(untagged_no_match(enum_name));
}

}  // namespace zavik::base
