#pragma once
// The decoding kit: the one set of rules by which page JSON becomes typed
// values. Every command, record and tagged enum of the system is decoded
// with these pieces, so that a page always reads the same failure texts.
//
// A decoder sees the parsed JSON tree and a context that knows its route:
//   direct    the value is read straight from the parsed call;
//   buffered  the value was held back before the reader knew what it is
//             (content ahead of its tag, the fields of an internally tagged
//             command, the candidates of an untagged enum).
// The two routes accept the same input and give the same texts but for
// three cases: extra array elements, numeric variant indexes, and `{}`
// taken as the unit value of a one-key tag.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/decode_error.hpp"
#include "base/json.hpp"

namespace zavik::base {

template <class T>
using Decoded = std::expected<T, DecodeError>;
using Status = std::expected<void, DecodeError>;

inline Status ok() { return {}; }
inline std::unexpected<DecodeError> fail(DecodeError error) { return std::unexpected(std::move(error)); }

enum class Route : std::uint8_t { direct, buffered };

struct DecodeContext {
    Route route = Route::direct;

    constexpr bool buffered() const { return route == Route::buffered; }
    // The context of a value that the reader holds back.
    constexpr DecodeContext held_back() const { return {Route::buffered}; }

    static constexpr DecodeContext direct() { return {Route::direct}; }
    static constexpr DecodeContext held() { return {Route::buffered}; }
};

// A non-owning reference to a callable; the decoders' callbacks live only
// for the call that receives them, so nothing is allocated for them.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
    FunctionRef(F&& f) noexcept  // NOLINT: implicit by design
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, Args... args) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...); }) {}

    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

// --- repeated keys -----------------------------------------------------------

// The JSON tree keeps one entry per key (its first place, its last value), so
// the parser of call messages leaves a mark where a key that an object
// repeats occurs the second time: one more entry, under a name that no JSON
// text can spell (it is not UTF-8), holding the value that the key had first.
// The record and tag decoders thus read the entries as the text gave them and
// report the mark as "duplicate field `{}`" where it stands; maps and free
// values never show a mark.
std::string repeat_mark(std::string_view key);
// The key that a mark names, or nullopt for an ordinary key.
std::optional<std::string_view> marked_key(std::string_view key);
// A copy with every mark removed and every compact byte array an ordinary
// array (see byte_array): the plain tree, for values that go on as they are
// to code that reads them with the JSON library's own operations.
Json without_repeat_marks(const Json& value);

// --- primitives ------------------------------------------------------------
// Wherever a decoder takes an array (lists, tuples, records and tags in array
// form), a compact byte array is the same array: the same elements, lengths
// and texts.

Decoded<std::string> decode_string(const Json& value);          // "a string"
Decoded<bool> decode_bool(const Json& value);                   // "a boolean"
Decoded<std::uint8_t> decode_u8(const Json& value);             // "u8"
Decoded<std::uint16_t> decode_u16(const Json& value);           // "u16"
Decoded<std::uint32_t> decode_u32(const Json& value);           // "u32"
Decoded<std::uint64_t> decode_u64(const Json& value);           // "u64"
Decoded<std::int32_t> decode_i32(const Json& value);            // "i32"
Decoded<std::int64_t> decode_i64(const Json& value);            // "i64"
// Any JSON number, to the nearest double.
Decoded<double> decode_f64(const Json& value);                  // "f64"
// A path given as text.
Decoded<std::string> decode_path_text(const Json& value);       // "path string"
// A list of values; `element` decodes one of them.
Status decode_list(const Json& value, FunctionRef<Status(const Json&)> element);  // "a sequence"
// An object's entries in document order.
Status decode_map(const Json& value, FunctionRef<Status(const std::string&, const Json&)> entry);  // "a map"
Decoded<std::vector<std::string>> decode_string_list(const Json& value);
Decoded<std::vector<std::uint8_t>> decode_byte_list(const Json& value);
Decoded<std::vector<std::pair<std::string, std::string>>> decode_string_map(const Json& value);
// A fixed-size tuple in array form ("a tuple of size N").
Status decode_tuple(DecodeContext ctx, const Json& value, std::size_t size,
                    FunctionRef<Status(std::size_t, const Json&)> element);
// The unit value: null; on the buffered route an empty object as well.
Status decode_unit(DecodeContext ctx, const Json& value);  // "unit"

// Null gives none; every other value goes to `decode`.
template <class F>
auto decode_optional(const Json& value, F&& decode) -> Decoded<std::optional<typename std::invoke_result_t<F&, const Json&>::value_type>> {
    using T = typename std::invoke_result_t<F&, const Json&>::value_type;
    if (value.is_null()) return std::optional<T>{};
    auto decoded = decode(value);
    if (!decoded) return fail(std::move(decoded.error()));
    return std::optional<T>{std::move(*decoded)};
}

// The too-many-elements failure of a sequence of `expected_count` values that
// holds `length`: the route decides its text.
DecodeError too_many_elements(DecodeContext ctx, std::size_t length, std::size_t expected_count);

// --- records ---------------------------------------------------------------

// How a field may be left out.
enum class Presence : std::uint8_t {
    // Object: must be present. Array: must be present.
    required,
    // Null or absent is none. Array: positional, none given as null.
    optional,
    // Absent takes the default; null goes to the field decoder like any value.
    // Array: may be left off the end.
    defaulted,
    // Null or absent is none. Array: may be left off the end.
    optional_defaulted,
};

struct Field {
    std::string_view name;
    Presence presence = Presence::required;
    // A second key that sets the same field.
    std::string_view alias = {};
};

struct RecordLayout {
    // "struct PhysicalSize", "struct variant Cmd::ReadTextFile".
    std::string_view expecting;
    std::span<const Field> fields;
    // When set, a key outside the table fails with "unknown field", listing
    // these keys; otherwise it is skipped with its value.
    std::span<const std::string_view> known_keys = {};
};

// A view of a record's content: a JSON object or array, less the part that
// named the variant (an object key, or leading array elements).
struct Content {
    const Json* value = nullptr;
    std::size_t offset = 0;
    std::string_view skipped_key = {};
    bool skips_key = false;

    Content() = default;
    Content(const Json& v) : value(&v) {}  // NOLINT: a whole value is a content
};

// Receives one present field: its index in the table and its value. Null of
// an optional field never reaches it.
using FieldSink = FunctionRef<Status(std::size_t field, const Json& value, DecodeContext ctx)>;

// Object form: entries in document order (the first value of a repeated
// key, see repeat_mark): a known key decoded at once, a repeated field failing
// as a duplicate field where it repeats without its value being looked at,
// other keys skipped (or refused, see RecordLayout); after the last entry, the
// first missing required field in declaration order. Array form: fields in
// declaration order, a missing element without a default fails with its
// index, extra elements fail by the route's rule. Anything else:
// "invalid type: {}, expected <expecting>".
Status decode_record(DecodeContext ctx, const Content& content, const RecordLayout& layout, FieldSink sink);

// --- variant identifiers -----------------------------------------------------

// A variant's name, matched exactly.
Decoded<std::size_t> match_variant_name(std::string_view name, std::span<const std::string_view> names);
// A name, or on the buffered route also the variant's index.
Decoded<std::size_t> decode_variant_identifier(DecodeContext ctx, const Json& value, std::span<const std::string_view> names);
// A field's name, matched exactly; unknown names are nullopt.
std::optional<std::size_t> match_field_name(std::string_view key, std::span<const Field> fields);

// --- internally tagged enums -----------------------------------------------

struct InternalTag {
    std::string_view tag_key;     // "cmd", "type"
    std::string_view expecting;   // "internally tagged enum Cmd"
    std::span<const std::string_view> names;
};

struct Tagged {
    std::size_t index = 0;
    Content content;          // the fields beside the tag
    DecodeContext context;    // always the buffered route: the fields were held back
};

// Object form: the other keys are held back as the content, so only the tag
// fails here: its (first) value, then a repeat of it, then its absence.
Decoded<Tagged> decode_internally_tagged(DecodeContext ctx, const Json& value, const InternalTag& tag);

// --- adjacently tagged enums -----------------------------------------------

struct AdjacentTag {
    std::string_view tag_key;      // "type"
    std::string_view content_key;  // "data"
    std::string_view expecting;    // "adjacently tagged enum Size"
    std::span<const std::string_view> names;
};

// Receives the variant and its content (nullptr when the object has none);
// the context is the content's route.
using ContentSink = FunctionRef<Status(std::size_t variant, const Json* content, DecodeContext ctx)>;

// Object form: the tag (a string, or a map with one key naming the variant
// and a unit value) and the content in the order of the text, other keys
// skipped: the tag is decoded where it stands, the content is handed over
// once both are known (held back when it came first), and a repeat of
// either key fails where it stands. Array form: [tag, content], the extra
// element check after the content. The sink's failure is the result.
Status decode_adjacently_tagged(DecodeContext ctx, const Json& value, const AdjacentTag& tag, ContentSink sink);

// For a variant with content whose content key is absent.
DecodeError missing_content(const AdjacentTag& tag);
// A variant without content: the content must be absent or null; any other
// value fails with "invalid type: {}, expected " and `expecting`, the
// variant's unit_variant text.
Status decode_no_content(const Json* content, std::string_view expecting);
// "unit variant Cmd::ReadText": the enum's and the variant's type names.
std::string unit_variant(std::string_view enum_name, std::string_view variant);

// --- texts -------------------------------------------------------------------

// Full Unicode lower-casing, independent of the locale: the texts that some
// decoders compare without regard to case (cursor names, dialog levels).
std::string unicode_lower(std::string_view text);

// --- untagged enums ----------------------------------------------------------

// Tries each candidate in order on the held-back value; the first success
// wins. None: "data did not match any variant of untagged enum <name>".
Status decode_untagged(std::string_view enum_name, std::initializer_list<FunctionRef<Status(DecodeContext)>> candidates);

}  // namespace zavik::base
