/*
 * Turns a parsed JSON tree into typed values, or into a DecodeError for the first thing found
 * wrong. Scalar decoders check type and range, while the record, tuple and tagged decoders walk
 * the structure and hand pieces to a caller's callback, whose failure ends the walk and is
 * returned unchanged. The DecodeContext passed along decides whether numeric variant indexes and
 * empty-object units are accepted and how surplus elements are worded. Marked keys stand for
 * repeats, so the object walkers either report them or step over them. The order of the checks is
 * part of the behaviour, because it decides which failure the caller sees.
 */
#include "base/decode.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include "base/fatal.hpp"
#include "base/json_members.hpp"

namespace zavik::base {
namespace {

constexpr std::string_view kVariantIdentifier = "variant identifier";

// An integer member taken only from a JSON integer within [lo, hi]; a float
// is never taken, even when whole.
template <class T>
Decoded<T> decode_integer(const Json& value, std::string_view expecting) {
    // The library stores an integer as either unsigned or signed, so each form needs its own range
    // check.
    switch (value.type()) {
        case Json::value_t::number_unsigned: {
            auto v = value.get<std::uint64_t>();
            // Compared at 64 bits before narrowing: 256 for a u8 is tested against 255 and
            // refused, where casting first would turn it into 0.
            if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                return fail(invalid_value(describe_unsigned(v), expecting));
            }
            return static_cast<T>(v);
        }
        case Json::value_t::number_integer: {
            auto v = value.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                // The sign is tested before the cast. For u64 the next check alone would let -1
                // through, since it converts to 18446744073709551615, which is not above the
                // maximum.
                if (v < 0) return fail(invalid_value(describe_signed(v), expecting));
                if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                    return fail(invalid_value(describe_signed(v), expecting));
                }
            } else {
                // For i32, -2147483649 is below the minimum and refused; for i64 neither
                // comparison can be true.
                if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                    v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
                    return fail(invalid_value(describe_signed(v), expecting));
                }
            }
            return static_cast<T>(v);
        }
        // A float ends here as an invalid type, whereas an integer out of range is an invalid
        // value.
        default:
            return fail(invalid_type_of(value, expecting));
    }
}

// The upper bound is exclusive: three variants give "variant index 0 <= i < 3".
std::string index_expectation(std::size_t count) { return fmt::format("variant index 0 <= i < {}", count); }

// The tag of an adjacently tagged enum in the object form: a string, or a map
// with exactly one key naming the variant and a unit value.
Decoded<std::size_t> decode_string_or_map_tag(DecodeContext ctx, const Json& value, std::span<const std::string_view> names) {
    if (value.is_string()) return match_variant_name(value.get_ref<const std::string&>(), names);
    if (value.is_object()) {
        // A mark is an entry too, so a map that repeats its one key has size 2 and is refused
        // here.
        if (value.size() != 1) return fail(invalid_value("map", "map with a single key"));
        auto it = value.begin();
        // The name is matched before the value is looked at, so an unknown variant is reported
        // even when its value is not a unit.
        auto index = match_variant_name(it.key(), names);
        if (!index) return index;
        if (auto unit = decode_unit(ctx, it.value()); !unit) return fail(std::move(unit.error()));
        return index;
    }
    return fail(invalid_type_of(value, "string or map"));
}

// Never the first byte of UTF-8, so never the start of a parsed key.
constexpr char kRepeatMark = '\xC0';

// A field that a key names: by its name or by its alias.
struct FieldMatch {
    std::size_t index;
    bool alias;
};

// The first field in table order wins, with its name tried before its alias. An empty alias means
// there is none; without that test an empty key would match a field that has no alias. The result
// tells name from alias because each spelling can carry a mark of its own.
std::optional<FieldMatch> match_field(std::string_view key, std::span<const Field> fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == key) return FieldMatch{i, false};
        if (!fields[i].alias.empty() && fields[i].alias == key) return FieldMatch{i, true};
    }
    return std::nullopt;
}

// One key of a tagged object as the text gave it: its first occurrence
// (the entry, with the value from its mark when it repeats) and whether a
// second one follows (the mark).
struct KeyOccurrences {
    // Both pointers refer into the searched object and hold only while it lives unchanged. Places
    // are entry positions counted from 0, marks included, so occurrences of different keys can be
    // put in order.
    const Json* first = nullptr;
    std::size_t first_place = 0;
    const Json* mark_value = nullptr;
    std::size_t mark_place = 0;

    bool present() const { return first != nullptr; }
    bool repeated() const { return mark_value != nullptr; }
    // Call only once present() or repeated() is true, since otherwise this dereferences null.
    const Json& first_value() const { return repeated() ? *mark_value : *first; }
};

// Walks the whole object, because the mark stands somewhere after the entry it belongs to. For
// {"type":"a","x":1,"type":"b"} the tree holds type with "b", x, then the mark with "a":
// first_place is 0, mark_place is 2 and first_value() gives "a".
KeyOccurrences find_occurrences(const Json& object, std::string_view key) {
    KeyOccurrences out;
    std::size_t place = 0;
    for (auto it = object.begin(); it != object.end(); ++it, ++place) {
        if (it.key() == key) {
            out.first = &it.value();
            out.first_place = place;
        } else if (auto repeated = marked_key(it.key()); repeated && *repeated == key) {
            out.mark_value = &it.value();
            out.mark_place = place;
        }
    }
    return out;
}

}  // namespace

std::string repeat_mark(std::string_view key) {
    std::string mark(1, kRepeatMark);
    mark.append(key);
    return mark;
}

// The view returned points into the argument, one byte in, so it lives only as long as the
// caller's string. The empty test comes first because front() on an empty view is undefined.
std::optional<std::string_view> marked_key(std::string_view key) {
    if (key.empty() || key.front() != kRepeatMark) return std::nullopt;
    return key.substr(1);
}

Json without_repeat_marks(const Json& value) {
    // The library counts a binary value as neither array nor object, so without this line it would
    // be returned unexpanded as if it were a scalar.
    if (value.is_binary()) return expanded_byte_array(value);
    if (value.is_array()) {
        Json out = Json::array();
        auto& elements = *out.get_ptr<Json::array_t*>();
        elements.reserve(value.size());
        for (const auto& element : value) elements.push_back(without_repeat_marks(element));
        return out;
    }
    if (!value.is_object()) return value;
    Json out = Json::object();
    auto& members = *out.get_ptr<Json::object_t*>();
    // The size counts marks as well, so this may reserve slightly more than is filled.
    members.reserve(value.size());
    // The tree holds each key once: nothing to search for.
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!marked_key(it.key())) append_new_member(members, it.key(), without_repeat_marks(it.value()));
    }
    return out;
}

Decoded<std::string> decode_string(const Json& value) {
    if (!value.is_string()) return fail(invalid_type_of(value, "a string"));
    return value.get<std::string>();
}

// Accepts the same input as decode_string; only the expectation in the failure text differs.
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

// Integers beyond 2^53 can lose their low bits: 9007199254740993 becomes 9007199254740992.
Decoded<double> decode_f64(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_unsigned: return static_cast<double>(value.get<std::uint64_t>());
        case Json::value_t::number_integer: return static_cast<double>(value.get<std::int64_t>());
        case Json::value_t::number_float: return value.get<double>();
        default: return fail(invalid_type_of(value, "f64"));
    }
}

Status decode_list(const Json& value, FunctionRef<Status(const Json&)> element) {
    if (value.is_binary()) {
        Json item;
        // Each byte is offered as an unsigned number, just as an element of an ordinary array
        // would be. The one item is overwritten on each turn, so the callback must not keep a
        // reference to it.
        for (const std::uint8_t b : value.get_binary()) {
            item = static_cast<std::uint64_t>(b);
            if (auto r = element(item); !r) return r;
        }
        return ok();
    }
    if (!value.is_array()) return fail(invalid_type_of(value, "a sequence"));
    for (const auto& item : value) {
        if (auto r = element(item); !r) return r;
    }
    return ok();
}

// Stops at the first entry that fails; the entries before it have already been handed out by then.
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
    // Only an ordinary array is worth a reservation: the elements of a compact byte array are
    // numbers, so its first one fails in decode_string.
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
    // The library's binary type derives from a byte vector, so it is copied whole, with no range
    // check needed.
    if (value.is_binary()) return std::vector<std::uint8_t>(value.get_binary());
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
        // Whatever missed the short path comes here: 256 or a string gets its failure text from
        // decode_u8, while a small integer stored as signed is still accepted.
        auto b = decode_u8(item);
        if (!b) return fail(std::move(b.error()));
        out.push_back(*b);
    }
    return out;
}

// Pairs keep the order of the object. A repeated key appears once, with its last value, because
// decode_map passes over the mark.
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

// Both routes report the actual length and differ only in the expectation: with one value
// expected, the buffered route says "1 element in sequence", with two "2 elements in sequence".
DecodeError too_many_elements(DecodeContext ctx, std::size_t length, std::size_t expected_count) {
    if (ctx.buffered()) {
        return invalid_length(length, fmt::format("{} element{} in sequence", expected_count, expected_count == 1 ? "" : "s"));
    }
    return invalid_length(length, "fewer elements in array");
}

Status decode_tuple(DecodeContext ctx, const Json& value, std::size_t size, FunctionRef<Status(std::size_t, const Json&)> element) {
    auto expecting = fmt::format("a tuple of size {}", size);
    if (!is_sequence(value)) return fail(invalid_type_of(value, expecting));
    const std::size_t length = sequence_size(value);
    Json scratch;
    for (std::size_t i = 0; i < size; ++i) {
        // Checked per element, so the elements that are there are decoded first and their failures
        // come first. A tuple of size 2 given one element decodes it, then fails with length 1.
        if (i >= length) return fail(invalid_length(i, expecting));
        if (auto r = element(i, sequence_element(value, i, scratch)); !r) return r;
    }
    // Surplus elements are reported only after all the expected ones have decoded.
    if (length > size) return fail(too_many_elements(ctx, length, size));
    return ok();
}

Status decode_unit(DecodeContext ctx, const Json& value) {
    if (value.is_null()) return ok();
    // The library's empty() is also true for an empty array, so the object test is what keeps []
    // from passing as a unit.
    if (ctx.buffered() && value.is_object() && value.empty()) return ok();
    return fail(invalid_type_of(value, "unit"));
}

// --- records ------------------------------------------------------------------

std::optional<std::size_t> match_field_name(std::string_view key, std::span<const Field> fields) {
    // Tests in the same order as match_field, but the caller does not learn whether the name or
    // the alias matched.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == key || (!fields[i].alias.empty() && fields[i].alias == key)) return i;
    }
    return std::nullopt;
}

// The sink may have received several fields before a failure, so the caller must discard a partly
// filled record on error.
Status decode_record(DecodeContext ctx, const Content& content, const RecordLayout& layout, FieldSink sink) {
    // A default-constructed Content holds a null pointer and must be given a value before it gets
    // here.
    if (content.value == nullptr) fatal("decode_record called without content");
    const Json& value = *content.value;
    const auto& fields = layout.fields;
    // Fields are tracked in one 64-bit word and two arrays of 64 slots; index 64 would overrun
    // both.
    if (fields.size() > 64) fatal("a record of more than 64 fields");

    // The two presences for which null means none. For the others a null goes to the sink like any
    // value.
    auto is_null_none = [](Presence p) { return p == Presence::optional || p == Presence::optional_defaulted; };

    if (value.is_object()) {
        // Entries are read as the text gave them. The tree holds a repeated
        // key's last value at its first place and a mark with its first
        // value at its second place: a field takes the value that its key
        // had first, and the mark is the repeat, refused where it stands
        // without its value being looked at.
        std::array<const Json*, 64> first_by_name{};
        // Name and alias are separate keys with separate marks. With b an alias of a,
        // {"b":2,"a":1,"a":3} must give b the value 2; a single shared array would give it 1, from
        // the mark of a.
        std::array<const Json*, 64> first_by_alias{};
        // This needs a pass of its own because a mark follows the entry it corrects: {"a":1,"a":2}
        // is stored as a with 2, then the mark with 1, and the sink must get 1 when the main walk
        // reaches a.
        for (auto it = value.begin(); it != value.end(); ++it) {
            auto repeated = marked_key(it.key());
            if (!repeated) continue;
            if (auto field = match_field(*repeated, fields)) {
                (field->alias ? first_by_alias : first_by_name)[field->index] = &it.value();
            }
        }
        // One bit per table index, set once the field has been met under either of its keys.
        std::uint64_t seen = 0;
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string& key = it.key();
            if (auto repeated = marked_key(key)) {
                // The skipped key is exempt from decoding but not from the duplicate check. It may
                // have no table entry, so it is reported by its own name.
                if (content.skips_key && *repeated == content.skipped_key) return fail(duplicate_field(*repeated));
                // A repeated alias is reported under the field's main name.
                if (auto field = match_field(*repeated, fields)) return fail(duplicate_field(fields[field->index].name));
                continue;  // a skipped key; a refused one failed at its first place
            }
            // Comes ahead of the table lookup, so that the tag is neither refused as unknown under
            // a strict layout nor taken for a field of the same name.
            if (content.skips_key && key == content.skipped_key) continue;
            auto field = match_field(key, fields);
            if (!field) {
                if (!layout.known_keys.empty()) return fail(unknown_field(key, layout.known_keys));
                continue;
            }
            const std::size_t index = field->index;
            std::uint64_t bit = std::uint64_t{1} << index;
            // The same key twice shows up as a mark and is handled above; this catches a field
            // given once by its name and once by its alias.
            if (seen & bit) return fail(duplicate_field(fields[index].name));
            // Set before the null test, so an optional field given as null counts as seen and a
            // second key for it is still a duplicate.
            seen |= bit;
            const Json* first = (field->alias ? first_by_alias : first_by_name)[index];
            const Json& field_value = first != nullptr ? *first : it.value();
            if (field_value.is_null() && is_null_none(fields[index].presence)) continue;
            if (auto r = sink(index, field_value, ctx); !r) return r;
        }
        // Runs after the last entry, so a bad value is reported ahead of a missing field. The sink
        // hears nothing about absent fields that may be left out, so their defaults must already
        // be in the caller's record.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!(seen & (std::uint64_t{1} << i)) && fields[i].presence == Presence::required) {
                return fail(missing_field(fields[i].name));
            }
        }
        return ok();
    }

    if (is_sequence(value)) {
        const std::size_t total = sequence_size(value);
        // The sizes are unsigned, so an offset beyond the end would wrap around; it counts as no
        // elements instead. Three elements with offset 1 leave two.
        std::size_t length = total > content.offset ? total - content.offset : 0;
        Json scratch;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i >= length) {
                auto p = fields[i].presence;
                // Goes on rather than stopping, because a later field without a default must still
                // fail.
                if (p == Presence::defaulted || p == Presence::optional_defaulted) continue;
                // The index leaves out the offset: ["move",5] with offset 1 and two required
                // fields fails with length 1, not 2.
                return fail(invalid_length(i, with_elements(layout.expecting, fields.size())));
            }
            const Json& element = sequence_element(value, content.offset + i, scratch);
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
    // With three names, 2 selects index 2 and 3 is an invalid value. A negative number, or any
    // number on the direct route, falls through to the invalid type.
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
        // The other keys are only held back here, so the tag alone can
        // fail: its first value, then its repeat.
        const KeyOccurrences tag_key = find_occurrences(value, tag.tag_key);
        if (!tag_key.present()) return fail(missing_field(tag.tag_key));
        auto index = decode_variant_identifier(ctx, tag_key.first_value(), tag.names);
        if (!index) return fail(std::move(index.error()));
        if (tag_key.repeated()) return fail(duplicate_field(tag.tag_key));
        Tagged out;
        out.index = *index;
        // Content points at the value and skipped_key views the tag's text, so both must outlive
        // the returned Tagged.
        out.content = Content(value);
        out.content.skipped_key = tag.tag_key;
        // This flag switches the skipping on; decode_record ignores skipped_key without it.
        out.content.skips_key = true;
        out.context = ctx.held_back();
        return out;
    }
    if (is_sequence(value)) {
        // An empty array is reported as a missing tag here, whereas the adjacently tagged form
        // reports a length.
        if (sequence_size(value) == 0) return fail(missing_field(tag.tag_key));
        Json scratch;
        auto index = decode_variant_identifier(ctx, sequence_element(value, 0, scratch), tag.names);
        if (!index) return fail(std::move(index.error()));
        Tagged out;
        out.index = *index;
        out.content = Content(value);
        // Element 0 was the tag, so decode_record starts at 1: in ["move",5] the value 5 goes to
        // the first field.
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
        // The tag and content keys in the order of the text; other keys are
        // skipped. At most the first three matter: the third, or a second
        // that repeats the first, is a repeat.
        const KeyOccurrences tag_key = find_occurrences(value, tag.tag_key);
        const KeyOccurrences content_key = find_occurrences(value, tag.content_key);
        struct Occurrence {
            std::size_t place;
            bool tag;
            bool repeat;
        };
        std::vector<Occurrence> order;
        // Two keys with at most two occurrences each make four entries at most.
        order.reserve(4);
        if (tag_key.present()) order.push_back({tag_key.first_place, true, false});
        if (tag_key.repeated()) order.push_back({tag_key.mark_place, true, true});
        if (content_key.present()) order.push_back({content_key.first_place, false, false});
        if (content_key.repeated()) order.push_back({content_key.mark_place, false, true});
        // Places are positions in one object and thus distinct. {"data":1,"type":"A","data":2}
        // sorts to data, type, repeated data: the sink gets 1 for variant A on the buffered route,
        // and if it succeeds the repeat then fails as a duplicate.
        std::sort(order.begin(), order.end(), [](const Occurrence& a, const Occurrence& b) { return a.place < b.place; });
        auto repeat_of = [&](const Occurrence& o) { return duplicate_field(o.tag ? tag.tag_key : tag.content_key); };
        if (order.empty()) return fail(missing_field(tag.tag_key));
        if (order[0].tag) {
            auto index = decode_string_or_map_tag(ctx, tag_key.first_value(), tag.names);
            if (!index) return fail(std::move(index.error()));
            // A null pointer tells the sink that there is no content; whether the variant allows
            // that is for the sink to decide.
            if (order.size() == 1) return sink(*index, nullptr, ctx);
            // Once this is ruled out, the second occurrence can only be the content, so
            // first_value() below has an entry to read.
            if (order[1].repeat) return fail(repeat_of(order[1]));
            if (auto r = sink(*index, &content_key.first_value(), ctx); !r) return r;
        } else {
            // Content ahead of its tag was held back until the tag was known.
            if (order.size() == 1) return fail(missing_field(tag.tag_key));
            // Content given twice ahead of the tag fails here, before any tag is decoded and
            // without the sink being called.
            if (order[1].repeat) return fail(repeat_of(order[1]));
            auto index = decode_string_or_map_tag(ctx, tag_key.first_value(), tag.names);
            if (!index) return fail(std::move(index.error()));
            if (auto r = sink(*index, &content_key.first_value(), ctx.held_back()); !r) return r;
        }
        // Reached only when the sink succeeded, so a failure in the content takes precedence over
        // a later repeat.
        if (order.size() > 2) return fail(repeat_of(order[2]));
        return ok();
    }
    if (is_sequence(value)) {
        const std::size_t length = sequence_size(value);
        if (length == 0) return fail(invalid_length(0, tag.expecting));
        Json tag_scratch;
        // Unlike the object form, this takes no one-key map as the tag; a numeric index is
        // possible here, but only on the buffered route.
        auto index = decode_variant_identifier(ctx, sequence_element(value, 0, tag_scratch), tag.names);
        if (!index) return fail(std::move(index.error()));
        // Comes after the tag is decoded: a lone unknown name fails as an unknown variant, a lone
        // known one with length 1.
        if (length < 2) return fail(invalid_length(1, tag.expecting));
        Json content_scratch;
        // The content pointer is never null in array form, so a variant without content has to be
        // written with an explicit null.
        if (auto r = sink(*index, &sequence_element(value, 1, content_scratch), ctx); !r) return r;
        if (length > 2) return fail(too_many_elements(ctx, length, 2));
        return ok();
    }
    return fail(invalid_type_of(value, tag.expecting));
}

std::string unicode_lower(std::string_view text) {
    bool ascii = true;
    // Read as unsigned char because, where char is signed, bytes from 0x80 up would be negative
    // and pass for ASCII.
    for (unsigned char c : text) ascii = ascii && c < 0x80;
    std::string out;
    if (ascii) {
        out.reserve(text.size());
        for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        return out;
    }
    // ICU replaces malformed UTF-8 with U+FFFD, so such input comes back changed rather than
    // failing.
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // The root locale keeps the result the same on every machine; under Turkish rules "I" would
    // become a dotless i.
    u.toLower(icu::Locale::getRoot());
    // This appends to its argument, which is still empty on this path.
    u.toUTF8String(out);
    return out;
}

// --- untagged -------------------------------------------------------------------

Status decode_untagged(std::string_view enum_name, std::initializer_list<FunctionRef<Status(DecodeContext)>> candidates) {
    for (const auto& candidate : candidates) {
        // A candidate's own error is dropped, but anything it wrote before failing remains, so a
        // candidate should store its result only once it is complete.
        if (candidate(DecodeContext::held())) return ok();
    }
    return fail(untagged_no_match(enum_name));
}

}  // namespace zavik::base
