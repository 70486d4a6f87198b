#include <gtest/gtest.h>

#include <functional>

#include "base/decode.hpp"
#include "base/decode_parse.hpp"

using namespace zavik::base;

namespace {

Json J(const char* text) { return Json::parse(text); }

constexpr DecodeContext kDirect = DecodeContext::direct();
constexpr DecodeContext kHeld = DecodeContext::held();

template <class T>
std::string error_of(const Decoded<T>& d) {
    return d ? std::string("<ok>") : d.error().message;
}
std::string error_of(const Status& s) { return s ? std::string("<ok>") : s.error().message; }

// A record of every presence kind: a required u32, an optional string, a
// defaulted bool and an optional-with-default i32.
struct Sample {
    std::uint32_t id = 0;
    std::optional<std::string> name;
    bool flag = true;
    std::optional<std::int32_t> extra;
};
constexpr Field kSampleFields[] = {
    {"id"}, {"name", Presence::optional}, {"flag", Presence::defaulted}, {"extra", Presence::optional_defaulted}};
constexpr RecordLayout kSampleLayout{"struct Sample", kSampleFields};

Decoded<Sample> decode_sample(DecodeContext ctx, const Json& value) {
    Sample s;
    auto r = decode_record(ctx, value, kSampleLayout, [&](std::size_t i, const Json& v, DecodeContext) -> Status {
        switch (i) {
            case 0: { auto x = decode_u32(v); if (!x) return fail(x.error()); s.id = *x; return ok(); }
            case 1: { auto x = decode_string(v); if (!x) return fail(x.error()); s.name = *x; return ok(); }
            case 2: { auto x = decode_bool(v); if (!x) return fail(x.error()); s.flag = *x; return ok(); }
            default: { auto x = decode_i32(v); if (!x) return fail(x.error()); s.extra = *x; return ok(); }
        }
    });
    if (!r) return fail(r.error());
    return s;
}

}  // namespace

TEST(DecodeKit, IntegerRangesAndKinds) {
    struct Case {
        const char* json;
        const char* u32;
        const char* i32;
    } cases[] = {
        {"0", "<ok>", "<ok>"},
        {"4294967295", "<ok>", "invalid value: integer `4294967295`, expected i32"},
        {"4294967296", "invalid value: integer `4294967296`, expected u32", "invalid value: integer `4294967296`, expected i32"},
        {"-1", "invalid value: integer `-1`, expected u32", "<ok>"},
        {"-2147483648", "invalid value: integer `-2147483648`, expected u32", "<ok>"},
        {"-2147483649", "invalid value: integer `-2147483649`, expected u32", "invalid value: integer `-2147483649`, expected i32"},
        {"2147483648", "<ok>", "invalid value: integer `2147483648`, expected i32"},
        {"1.5", "invalid type: floating point `1.5`, expected u32", "invalid type: floating point `1.5`, expected i32"},
        {"100.0", "invalid type: floating point `100.0`, expected u32", "invalid type: floating point `100.0`, expected i32"},
        {"1e3", "invalid type: floating point `1000.0`, expected u32", "invalid type: floating point `1000.0`, expected i32"},
        // Beyond 64 bits the reader holds a float, which no integer takes.
        {"18446744073709551616", "invalid type: floating point `18446744073709552000.0`, expected u32",
         "invalid type: floating point `18446744073709552000.0`, expected i32"},
        {"\"5\"", "invalid type: string \"5\", expected u32", "invalid type: string \"5\", expected i32"},
        {"true", "invalid type: boolean `true`, expected u32", "invalid type: boolean `true`, expected i32"},
        {"null", "invalid type: null, expected u32", "invalid type: null, expected i32"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(decode_u32(J(c.json))), c.u32) << c.json;
        EXPECT_EQ(error_of(decode_i32(J(c.json))), c.i32) << c.json;
    }
    EXPECT_EQ(error_of(decode_u8(J("256"))), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(error_of(decode_u16(J("65536"))), "invalid value: integer `65536`, expected u16");
    EXPECT_EQ(error_of(decode_u64(J("-1"))), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(*decode_u64(J("18446744073709551615")), 18446744073709551615ull);
    EXPECT_EQ(error_of(decode_i64(J("9223372036854775808"))), "invalid value: integer `9223372036854775808`, expected i64");
    EXPECT_EQ(*decode_i64(J("-9223372036854775808")), INT64_MIN);
}

TEST(DecodeKit, FloatsStringsBoolsLists) {
    EXPECT_EQ(*decode_f64(J("1024")), 1024.0);
    EXPECT_EQ(*decode_f64(J("-3")), -3.0);
    EXPECT_EQ(*decode_f64(J("-3.5")), -3.5);
    EXPECT_EQ(*decode_f64(J("1e21")), 1e21);
    EXPECT_EQ(error_of(decode_f64(J("\"1024\""))), "invalid type: string \"1024\", expected f64");
    EXPECT_EQ(error_of(decode_string(J("null"))), "invalid type: null, expected a string");
    EXPECT_EQ(error_of(decode_bool(J("0"))), "invalid type: integer `0`, expected a boolean");
    EXPECT_EQ(error_of(decode_string_list(J("\"a\""))), "invalid type: string \"a\", expected a sequence");
    EXPECT_EQ(error_of(decode_string_list(J("[\"a\",1]"))), "invalid type: integer `1`, expected a string");
    EXPECT_EQ(error_of(decode_byte_list(J("[1,256]"))), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(error_of(decode_byte_list(J("[1,-1]"))), "invalid value: integer `-1`, expected u8");
    EXPECT_EQ(*decode_byte_list(J("[104,105]")), (std::vector<std::uint8_t>{104, 105}));
    EXPECT_EQ(error_of(decode_string_map(J("[]"))), "invalid type: sequence, expected a map");
    // The exponent form is never used: a large float is written out in decimal.
    EXPECT_EQ(error_of(decode_u32(J("1e21"))), "invalid type: floating point `1000000000000000000000.0`, expected u32");
}

TEST(DecodeKit, RecordObjectForm) {
    struct Case {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"id":1})", "<ok>"},
        {R"({"name":"x"})", "missing field `id`"},
        {R"({})", "missing field `id`"},
        // A bad value is reported before a missing field.
        {R"({"name":5})", "invalid type: integer `5`, expected a string"},
        {R"({"id":1,"flag":null})", "invalid type: null, expected a boolean"},
        {R"({"id":1,"name":null,"extra":null,"other":[1,2]})", "<ok>"},
        {R"({"Id":1})", "missing field `id`"},
        {R"("x")", "invalid type: string \"x\", expected struct Sample"},
        {R"(5)", "invalid type: integer `5`, expected struct Sample"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(decode_sample(kDirect, J(c.json))), c.error) << c.json;

    auto s = decode_sample(kDirect, J(R"({"extra":-4,"flag":false,"id":7,"name":"n"})"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, 7u);
    EXPECT_EQ(s->name, "n");
    EXPECT_FALSE(s->flag);
    EXPECT_EQ(s->extra, -4);
}

TEST(DecodeKit, RecordArrayFormByRoute) {
    struct Case {
        const char* json;
        const char* direct;
        const char* held;
    } cases[] = {
        {"[]", "invalid length 0, expected struct Sample with 4 elements", "invalid length 0, expected struct Sample with 4 elements"},
        // An optional field is positional: null stands for none.
        {"[1]", "invalid length 1, expected struct Sample with 4 elements", "invalid length 1, expected struct Sample with 4 elements"},
        {"[1,null]", "<ok>", "<ok>"},
        {"[1,\"n\",false,3]", "<ok>", "<ok>"},
        {"[1,null,true,null,9]", "invalid length 5, expected fewer elements in array", "invalid length 5, expected 4 elements in sequence"},
        // Elements are decoded before the length is judged.
        {"[1,2,3,4,5]", "invalid type: integer `2`, expected a string", "invalid type: integer `2`, expected a string"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(decode_sample(kDirect, J(c.json))), c.direct) << c.json;
        EXPECT_EQ(error_of(decode_sample(kHeld, J(c.json))), c.held) << c.json;
    }
    EXPECT_EQ(too_many_elements(kHeld, 2, 1).message, "invalid length 2, expected 1 element in sequence");
}

TEST(DecodeKit, RecordWithAliasesAndClosedKeys) {
    static constexpr Field fields[] = {{"minWidth", Presence::optional, "min-width"}};
    static constexpr std::string_view keys[] = {"min-width", "minWidth"};
    constexpr RecordLayout layout{"struct R", fields, keys};
    auto sink = [](std::size_t, const Json&, DecodeContext) { return ok(); };
    EXPECT_EQ(error_of(decode_record(kDirect, J(R"({"min-width":1,"minWidth":2})"), layout, sink)), "duplicate field `minWidth`");
    EXPECT_EQ(error_of(decode_record(kDirect, J(R"({"minWidth":1,"min-width":2})"), layout, sink)), "duplicate field `minWidth`");
    EXPECT_EQ(error_of(decode_record(kDirect, J(R"({"x":1})"), layout, sink)), "unknown field `x`, expected `min-width` or `minWidth`");
}

TEST(DecodeKit, InternallyTagged) {
    static constexpr std::string_view names[] = {"a", "b", "c"};
    constexpr InternalTag tag{"cmd", "internally tagged enum Cmd", names};
    struct Case {
        const char* json;
        const char* direct;
        const char* held;
    } cases[] = {
        {R"({"cmd":"b"})", "<ok>", "<ok>"},
        {R"({"x":1,"cmd":"c"})", "<ok>", "<ok>"},
        {R"({"x":1})", "missing field `cmd`", "missing field `cmd`"},
        {R"([])", "missing field `cmd`", "missing field `cmd`"},
        {R"(["a"])", "<ok>", "<ok>"},
        {R"({"cmd":1})", "invalid type: integer `1`, expected variant identifier", "<ok>"},
        {R"({"cmd":3})", "invalid type: integer `3`, expected variant identifier", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {R"([2])", "invalid type: integer `2`, expected variant identifier", "<ok>"},
        {R"({"cmd":-1})", "invalid type: integer `-1`, expected variant identifier", "invalid type: integer `-1`, expected variant identifier"},
        {R"({"cmd":null})", "invalid type: null, expected variant identifier", "invalid type: null, expected variant identifier"},
        {R"({"cmd":"A"})", "unknown variant `A`, expected one of `a`, `b`, `c`", "unknown variant `A`, expected one of `a`, `b`, `c`"},
        {R"(5)", "invalid type: integer `5`, expected internally tagged enum Cmd", "invalid type: integer `5`, expected internally tagged enum Cmd"},
        {R"("a")", "invalid type: string \"a\", expected internally tagged enum Cmd", "invalid type: string \"a\", expected internally tagged enum Cmd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(decode_internally_tagged(kDirect, J(c.json), tag)), c.direct) << c.json;
        EXPECT_EQ(error_of(decode_internally_tagged(kHeld, J(c.json), tag)), c.held) << c.json;
    }
    // The fields beside the tag are held back, whatever the route.
    auto t = decode_internally_tagged(kDirect, J(R"(["a",1,2])"), tag);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->context.buffered());
    EXPECT_EQ(t->content.offset, 1u);
}

TEST(DecodeKit, AdjacentlyTagged) {
    static constexpr std::string_view names[] = {"Unit", "Num"};
    constexpr AdjacentTag tag{"type", "data", "adjacently tagged enum E", names};
    auto decode = [&](DecodeContext ctx, const char* text, std::string* route = nullptr) {
        Json value = J(text);
        return error_of(decode_adjacently_tagged(ctx, value, tag, [&](std::size_t v, const Json* data, DecodeContext c) -> Status {
            if (route) *route = c.buffered() ? "held" : "direct";
            if (v == 0) return decode_no_content(data, unit_variant("E", "Unit"));
            if (data == nullptr) return fail(missing_content(tag));
            auto n = decode_u32(*data);
            if (!n) return fail(n.error());
            return ok();
        }));
    };
    struct Case {
        const char* json;
        const char* direct;
        const char* held;
    } cases[] = {
        {R"({"type":"Num","data":1})", "<ok>", "<ok>"},
        {R"({"data":1,"type":"Num"})", "<ok>", "<ok>"},
        {R"({"type":"Unit"})", "<ok>", "<ok>"},
        {R"({"type":"Unit","data":null})", "<ok>", "<ok>"},
        {R"({"type":"Unit","data":1})", "invalid type: integer `1`, expected unit variant E::Unit", "invalid type: integer `1`, expected unit variant E::Unit"},
        // Unlike a unit value, the empty map is refused on both routes.
        {R"({"data":{},"type":"Unit"})", "invalid type: map, expected unit variant E::Unit", "invalid type: map, expected unit variant E::Unit"},
        {R"(["Unit","x"])", "invalid type: string \"x\", expected unit variant E::Unit", "invalid type: string \"x\", expected unit variant E::Unit"},
        {R"({"type":"Num"})", "missing field `data`", "missing field `data`"},
        {R"({"data":1})", "missing field `type`", "missing field `type`"},
        // The tag is judged before the content is looked at.
        {R"({"data":"bad","type":"num"})", "unknown variant `num`, expected `Unit` or `Num`", "unknown variant `num`, expected `Unit` or `Num`"},
        {R"({"type":1,"data":1})", "invalid type: integer `1`, expected string or map", "invalid type: integer `1`, expected string or map"},
        {R"({"type":null,"data":1})", "invalid type: null, expected string or map", "invalid type: null, expected string or map"},
        {R"({"type":{"Num":null},"data":1})", "<ok>", "<ok>"},
        {R"({"type":{"Num":{}},"data":1})", "invalid type: map, expected unit", "<ok>"},
        {R"({"type":{"Num":1},"data":1})", "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit"},
        {R"({"type":{},"data":1})", "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key"},
        {R"({"type":{"Num":null,"Unit":null}})", "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key"},
        {R"([])", "invalid length 0, expected adjacently tagged enum E", "invalid length 0, expected adjacently tagged enum E"},
        {R"(["Num"])", "invalid length 1, expected adjacently tagged enum E", "invalid length 1, expected adjacently tagged enum E"},
        {R"([1,5])", "invalid type: integer `1`, expected variant identifier", "<ok>"},
        {R"([2,5])", "invalid type: integer `2`, expected variant identifier", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {R"(["Num",5,6])", "invalid length 3, expected fewer elements in array", "invalid length 3, expected 2 elements in sequence"},
        // The content is decoded before the length is judged.
        {R"(["Num",-5,6])", "invalid value: integer `-5`, expected u32", "invalid value: integer `-5`, expected u32"},
        {R"(true)", "invalid type: boolean `true`, expected adjacently tagged enum E", "invalid type: boolean `true`, expected adjacently tagged enum E"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(kDirect, c.json), c.direct) << c.json;
        EXPECT_EQ(decode(kHeld, c.json), c.held) << c.json;
    }
    std::string route;
    decode(kDirect, R"({"type":"Num","data":1})", &route);
    EXPECT_EQ(route, "direct");
    decode(kDirect, R"({"data":1,"type":"Num"})", &route);
    EXPECT_EQ(route, "held");
}

// A record read from a call message reads its entries as the text gave
// them: the first entry that fails decides, a repeated field fails at its
// second occurrence without its value being looked at, and a missing field
// is reported after the last entry. Both routes agree.
TEST(DecodeKit, FailuresFollowTheReadingOrder) {
    auto message = [](const std::string& inner) {
        auto parsed = parse_json_unique_keys(R"({"m":)" + inner + "}", {});
        EXPECT_TRUE(parsed) << inner;
        return parsed ? (*parsed)["m"] : Json();
    };
    static constexpr Field fields[] = {{"id"}, {"minWidth", Presence::optional, "min-width"}};
    static constexpr std::string_view keys[] = {"id", "min-width", "minWidth"};
    constexpr RecordLayout closed{"struct Closed", fields, keys};
    auto decode_closed = [&](DecodeContext ctx, const Json& value) {
        return error_of(decode_record(ctx, value, closed, [](std::size_t i, const Json& v, DecodeContext) -> Status {
            if (i == 0) return decode_u32(v) ? ok() : fail(decode_u32(v).error());
            return decode_f64(v) ? ok() : fail(decode_f64(v).error());
        }));
    };
    struct Case {
        const char* json;
        const char* sample;  // skips unknown keys
        const char* closed;  // refuses them
    } cases[] = {
        {R"({"id":1,"id":"x"})", "duplicate field `id`", "duplicate field `id`"},
        {R"({"id":"x","id":1})", "invalid type: string \"x\", expected u32", "invalid type: string \"x\", expected u32"},
        {R"({"id":1,"id":2,"id":"x"})", "duplicate field `id`", "duplicate field `id`"},
        {R"({"id":-1,"name":5,"flag":1,"flag":true})", "invalid value: integer `-1`, expected u32",
         "invalid value: integer `-1`, expected u32"},
        {R"({"id":1,"name":5,"name":"a"})", "invalid type: integer `5`, expected a string", "unknown field `name`, expected one of `id`, `min-width`, `minWidth`"},
        {R"({"Width":1,"id":1,"id":2})", "duplicate field `id`", "unknown field `Width`, expected one of `id`, `min-width`, `minWidth`"},
        {R"({"id":1,"id":2,"Width":1})", "duplicate field `id`", "duplicate field `id`"},
        {R"({"note":1,"note":"x","id":"y"})", "invalid type: string \"y\", expected u32",
         "unknown field `note`, expected one of `id`, `min-width`, `minWidth`"},
        {R"({"name":"a","name":"b"})", "duplicate field `name`", "unknown field `name`, expected one of `id`, `min-width`, `minWidth`"},
        {R"({"id":1,"note":1,"note":"x"})", "<ok>", "unknown field `note`, expected one of `id`, `min-width`, `minWidth`"},
        {R"({"minWidth":1,"min-width":"x","minWidth":2})", "missing field `id`", "duplicate field `minWidth`"},
        {R"({"min-width":"x","min-width":1,"id":1})", "<ok>", "invalid type: string \"x\", expected f64"},
        {R"({"minWidth":null,"minWidth":"x","id":1})", "<ok>", "duplicate field `minWidth`"},
    };
    for (const auto& c : cases) {
        for (DecodeContext ctx : {kDirect, kHeld}) {
            EXPECT_EQ(error_of(decode_sample(ctx, message(c.json))), c.sample) << c.json;
            EXPECT_EQ(decode_closed(ctx, message(c.json)), c.closed) << c.json;
        }
    }
    // A repeat whose later value is what the record wants is still refused,
    // and a value read is the one that the key had first.
    std::uint32_t id = 0;
    auto taken = decode_record(kDirect, message(R"({"id":7,"other":1,"other":2})"), kSampleLayout,
                               [&](std::size_t, const Json& v, DecodeContext) -> Status {
                                   id = v.get<std::uint32_t>();
                                   return ok();
                               });
    EXPECT_TRUE(taken);
    EXPECT_EQ(id, 7u);
}

// Tagged objects: the internal tag alone can fail beside the held-back
// fields (its first value, then its repeat); the adjacent tag and content
// keys are read in the order of the text, a repeat failing where it stands.
TEST(DecodeKit, TagsFollowTheReadingOrder) {
    auto message = [](const char* inner) {
        auto parsed = parse_json_unique_keys(std::string(R"({"m":)") + inner + "}", {});
        EXPECT_TRUE(parsed) << inner;
        return parsed ? (*parsed)["m"] : Json();
    };
    static constexpr std::string_view names[] = {"Unit", "Num"};
    static constexpr InternalTag internal{"cmd", "internally tagged enum Cmd", names};
    static constexpr AdjacentTag adjacent{"type", "data", "adjacently tagged enum E", names};
    auto fields_of = [&](DecodeContext ctx, const char* json) -> std::string {
        const Json value = message(json);
        auto tagged = decode_internally_tagged(ctx, value, internal);
        if (!tagged) return tagged.error().message;
        return error_of(decode_record(tagged->context, tagged->content, kSampleLayout,
                                      [](std::size_t, const Json& v, DecodeContext) -> Status {
                                          auto n = decode_u32(v);
                                          if (!n) return fail(n.error());
                                          return ok();
                                      }));
    };
    auto content_of = [&](DecodeContext ctx, const char* json) {
        const Json value = message(json);
        return error_of(decode_adjacently_tagged(ctx, value, adjacent, [](std::size_t v, const Json* data, DecodeContext) -> Status {
            if (v == 0) return decode_no_content(data, unit_variant("E", "Unit"));
            if (data == nullptr) return fail(missing_content(adjacent));
            auto n = decode_u32(*data);
            if (!n) return fail(n.error());
            return ok();
        }));
    };
    struct Case {
        const char* json;
        const char* error;
    };
    const Case internal_cases[] = {
        {R"({"cmd":"Num","id":"x","name":1,"name":2})", "invalid type: string \"x\", expected u32"},
        {R"({"cmd":"Num","id":1,"name":1,"name":2})", "duplicate field `name`"},
        {R"({"cmd":"Num","id":1,"cmd":"Bad"})", "duplicate field `cmd`"},
        {R"({"cmd":"Bad","id":1,"cmd":"Num"})", "unknown variant `Bad`, expected `Unit` or `Num`"},
        {R"({"id":"x","cmd":-5,"cmd":"Num"})", "invalid type: integer `-5`, expected variant identifier"},
        {R"({"id":"x","cmd":"Num","cmd":"Num"})", "duplicate field `cmd`"},
        {R"({"id":"x"})", "missing field `cmd`"},
    };
    const Case adjacent_cases[] = {
        {R"({"data":1,"data":2})", "duplicate field `data`"},  // before the missing tag
        {R"({"data":1})", "missing field `type`"},
        {R"({"type":1,"data":1,"type":"Num"})", "invalid type: integer `1`, expected string or map"},
        {R"({"type":"Num","type":1,"data":1})", "duplicate field `type`"},
        {R"({"type":"Num","data":"x","type":"Num"})", "invalid type: string \"x\", expected u32"},
        {R"({"type":"Num","data":1,"type":"Num"})", "duplicate field `type`"},
        {R"({"type":"Num","data":1,"data":"x"})", "duplicate field `data`"},
        {R"({"data":"x","data":1,"type":"Num"})", "duplicate field `data`"},
        {R"({"data":"x","type":"Bad","data":1})", "unknown variant `Bad`, expected `Unit` or `Num`"},
        {R"({"data":"x","type":"Num","data":1})", "invalid type: string \"x\", expected u32"},
        {R"({"data":1,"type":"Num","type":"Num"})", "duplicate field `type`"},
        {R"({"data":1,"other":1,"other":2,"type":"Num"})", "<ok>"},
    };
    for (DecodeContext ctx : {kDirect, kHeld}) {
        for (const auto& c : internal_cases) EXPECT_EQ(fields_of(ctx, c.json), c.error) << c.json;
        for (const auto& c : adjacent_cases) EXPECT_EQ(content_of(ctx, c.json), c.error) << c.json;
    }
}

TEST(DecodeKit, UntaggedTriesInOrder) {
    int chosen = -1;
    auto decode = [&](const char* text) {
        Json v = J(text);
        return error_of(decode_untagged("Either", {
            [&](DecodeContext) -> Status { auto s = decode_string(v); if (!s) return fail(s.error()); chosen = 0; return ok(); },
            [&](DecodeContext ctx) -> Status { if (!ctx.buffered()) return fail(custom_error("direct")); auto n = decode_u32(v); if (!n) return fail(n.error()); chosen = 1; return ok(); },
        }));
    };
    EXPECT_EQ(decode("\"a\""), "<ok>");
    EXPECT_EQ(chosen, 0);
    EXPECT_EQ(decode("3"), "<ok>");
    EXPECT_EQ(chosen, 1);
    EXPECT_EQ(decode("-3"), "data did not match any variant of untagged enum Either");
}

// Every piece of the kit reads a compact byte array as the array it stands
// for: the same values, lengths and failure texts, on both routes, from the
// arrays of a call message (compact) and from the library's own tree.
TEST(DecodeKit, CompactByteArraysDecodeAsTheirArrays) {
    using Outcome = std::string;
    auto numbers = [](const std::vector<std::uint8_t>& bytes) {
        std::string out;
        for (const std::uint8_t b : bytes) out += std::to_string(b) + " ";
        return out;
    };
    auto u8_pair = [](DecodeContext ctx, const Json& v) -> Outcome {
        std::string out;
        auto r = decode_tuple(ctx, v, 2, [&](std::size_t, const Json& e) -> Status {
            auto b = decode_u8(e);
            if (!b) return fail(b.error());
            out += std::to_string(*b) + " ";
            return ok();
        });
        return r ? out : r.error().message;
    };
    static constexpr std::string_view internal_names[] = {"a", "b", "c"};
    static constexpr InternalTag internal{"cmd", "internally tagged enum Cmd", internal_names};
    static constexpr std::string_view adjacent_names[] = {"Unit", "Num", "Pair"};
    static constexpr AdjacentTag adjacent{"type", "data", "adjacently tagged enum E", adjacent_names};
    static constexpr Field xy_fields[] = {{"x"}, {"y", Presence::defaulted}};
    static constexpr RecordLayout xy{"struct Xy", xy_fields};

    // Each decoder's whole outcome: its values, or its text.
    const std::vector<std::pair<std::string, std::function<Outcome(DecodeContext, const Json&)>>> decoders = {
        {"byte list", [&](DecodeContext, const Json& v) { auto d = decode_byte_list(v); return d ? numbers(*d) : d.error().message; }},
        {"list", [&](DecodeContext, const Json& v) -> Outcome {
             std::string out;
             auto r = decode_list(v, [&](const Json& e) -> Status {
                 auto n = decode_u16(e);
                 if (!n) return fail(n.error());
                 out += std::to_string(*n) + " ";
                 return ok();
             });
             return r ? out : r.error().message;
         }},
        {"string list", [](DecodeContext, const Json& v) { return error_of(decode_string_list(v)); }},
        {"scalars", [](DecodeContext, const Json& v) {
             return error_of(decode_string(v)) + "|" + error_of(decode_bool(v)) + "|" + error_of(decode_u8(v)) + "|" +
                    error_of(decode_f64(v)) + "|" + error_of(decode_path_text(v)) + "|" + describe_value(v);
         }},
        {"maps", [](DecodeContext, const Json& v) {
             return error_of(decode_map(v, [](const std::string&, const Json&) { return ok(); })) + "|" +
                    error_of(decode_string_map(v));
         }},
        {"unit", [](DecodeContext ctx, const Json& v) { return error_of(decode_unit(ctx, v)); }},
        {"tuple of 2", u8_pair},
        {"optional list", [&](DecodeContext, const Json& v) {
             auto d = decode_optional(v, decode_byte_list);
             return d ? (*d ? numbers(**d) : "none") : d.error().message;
         }},
        {"record", [](DecodeContext ctx, const Json& v) -> Outcome {
             auto s = decode_sample(ctx, v);
             if (!s) return s.error().message;
             return std::to_string(s->id) + " " + s->name.value_or("-") + " " + std::to_string(s->flag);
         }},
        {"numeric record", [](DecodeContext ctx, const Json& v) -> Outcome {
             std::string out;
             auto r = decode_record(ctx, v, xy, [&](std::size_t i, const Json& e, DecodeContext) -> Status {
                 auto n = decode_u8(e);
                 if (!n) return fail(n.error());
                 out += std::to_string(i) + "=" + std::to_string(*n) + " ";
                 return ok();
             });
             return r ? out : r.error().message;
         }},
        {"internally tagged", [](DecodeContext ctx, const Json& v) -> Outcome {
             auto t = decode_internally_tagged(ctx, v, internal);
             if (!t) return t.error().message;
             std::string out = std::to_string(t->index) + ": ";
             auto r = decode_record(t->context, t->content, xy, [&](std::size_t i, const Json& e, DecodeContext) -> Status {
                 auto n = decode_u8(e);
                 if (!n) return fail(n.error());
                 out += std::to_string(i) + "=" + std::to_string(*n) + " ";
                 return ok();
             });
             return r ? out : r.error().message;
         }},
        {"adjacently tagged", [&](DecodeContext ctx, const Json& v) -> Outcome {
             std::string out;
             auto r = decode_adjacently_tagged(ctx, v, adjacent, [&](std::size_t variant, const Json* data, DecodeContext c) -> Status {
                 if (variant == 0) return decode_no_content(data, unit_variant("E", "Unit"));
                 if (data == nullptr) return fail(missing_content(adjacent));
                 if (variant == 1) {
                     auto n = decode_u32(*data);
                     if (!n) return fail(n.error());
                     out = std::to_string(*n);
                     return ok();
                 }
                 out = u8_pair(c, *data);
                 return ok();
             });
             return r ? out : r.error().message;
         }},
        {"untagged", [](DecodeContext, const Json& v) {
             return error_of(decode_untagged("Buffer", {
                 [&](DecodeContext) -> Status { auto s = decode_string(v); return s ? ok() : fail(s.error()); },
                 [&](DecodeContext) -> Status { auto b = decode_byte_list(v); return b ? ok() : fail(b.error()); },
             }));
         }},
        {"plain copy", [](DecodeContext, const Json& v) { return without_repeat_marks(v).dump(); }},
    };
    const char* texts[] = {
        "[0]", "[1]", "[2]", "[3]", "[7,9]", "[1,5]", "[0,7]", "[2,5]", "[1,5,6]", "[1,2,3,4,5]", "[255,0,1]",
        "[2,[5,6]]", R"(["Pair",[5,6]])", R"(["Pair",[5]])", R"(["Pair",[5,6,7]])", R"([1,[5,6]])", "[[1,2],[3]]",
        R"({"type":"Pair","data":[5,6]})", R"({"data":[5,6],"type":"Pair"})", R"({"type":"Num","data":[5]})",
        R"({"type":"Unit","data":[1]})", R"({"type":[1],"data":1})", R"({"cmd":"b","x":[1]})", R"({"cmd":[1]})",
        R"({"id":[1],"x":[2,3]})", R"({"x":7,"y":[8]})", R"({"a":[104,105]})",
    };
    for (const char* text : texts) {
        auto call = parse_json_unique_keys(std::string(R"({"m":)") + text + "}", {});
        ASSERT_TRUE(call) << text;
        const Json& compact = (*call)["m"];
        const Json plain = J(text);
        ASSERT_NE(to_script_json(compact).size(), 0u);
        EXPECT_EQ(to_script_json(compact), plain.dump()) << text;
        for (const auto& [name, decode] : decoders) {
            for (DecodeContext ctx : {kDirect, kHeld}) {
                EXPECT_EQ(decode(ctx, compact), decode(ctx, plain)) << name << (ctx.buffered() ? " held " : " direct ") << text;
            }
        }
    }
    // The table holds compact arrays at the top and nested.
    EXPECT_TRUE((*parse_json_unique_keys(R"({"m":[1,5]})", {}))["m"].is_binary());
    EXPECT_TRUE((*parse_json_unique_keys(R"({"m":[2,[5,6]]})", {}))["m"][1].is_binary());
    EXPECT_EQ(describe_value(byte_array({1})), "sequence");
}

TEST(DecodeKit, LowerCasing) {
    EXPECT_EQ(unicode_lower("NotAllowed"), "notallowed");
    EXPECT_EQ(unicode_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
    EXPECT_EQ(unicode_lower("\xE2\x84\xAA"), "k");                      // KELVIN SIGN
}

TEST(DecodeParse, ParsesAndReportsPositions) {
    auto v = parse_json(R"({"a":1,"a":2,"b":3})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->dump(), R"({"a":2,"b":3})");
    auto bad = parse_json("{\n  \"a\": ]");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().line, 2u);
    EXPECT_EQ(bad.error().column, 8u);
}

// The message's known keys are marked where they repeat, for its decoder
// to refuse in reading order; other keys, and known keys inside nested
// objects, repeat as free keys do.
TEST(DecodeParse, RepeatedKnownKeysAreMarked) {
    static constexpr std::string_view keys[] = {"cmd", "callback"};
    auto parsed = parse_json_unique_keys(R"({"cmd":"a","x":1,"cmd":"b","x":2,"y":{"cmd":1,"cmd":2}})", keys);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["x"], 2);
    EXPECT_EQ((*parsed)["cmd"], "b");
    EXPECT_EQ((*parsed)[repeat_mark("cmd")], "a");
    EXPECT_EQ(parsed->size(), 4u);
    EXPECT_EQ((*parsed)["y"][repeat_mark("cmd")], 1);
}

// A call message may have only JSON's white space around it; the JSON
// library would skip a byte-order mark, so both readers refuse it.
TEST(DecodeParse, CallMessagesRefuseAByteOrderMark) {
    for (auto read : {parse_json_unique_keys, library_parse_json_unique_keys}) {
        EXPECT_EQ(read(" \t\r\n{\"a\":1}\r\n\t ", {})->dump(), R"({"a":1})");
        for (const char* text : {"\xEF\xBB\xBF{}", "\xEF\xBB\xBF", "{}\xEF\xBB\xBF", " \xEF\xBB\xBF{}", "\xC2\xA0{}"}) {
            auto parsed = read(text, {});
            ASSERT_FALSE(parsed) << text;
            EXPECT_EQ(parsed.error().line, 1u) << text;
            EXPECT_NE(parsed.error().message.find("parse error"), std::string::npos) << parsed.error().message;
        }
    }
}

TEST(DecodeParse, NestingIsLimited) {
    auto nested = [](int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); };
    EXPECT_TRUE(parse_json(nested(kMaxJsonDepth)));
    EXPECT_EQ(error_of(parse_json(nested(kMaxJsonDepth + 1))), "recursion limit exceeded");
    // Deep enough to overflow the stack when copied, had it been accepted.
    EXPECT_EQ(error_of(parse_json(nested(200000))), "recursion limit exceeded");
    // Brackets inside strings do not count, escaped quotes included.
    EXPECT_TRUE(parse_json("[\"\\\"" + std::string(300, '[') + "\"]"));
    std::string objects;
    for (int i = 0; i <= kMaxJsonDepth; ++i) objects += R"({"a":)";
    objects += "1" + std::string(kMaxJsonDepth + 1, '}');
    constexpr std::string_view keys[] = {"a"};
    EXPECT_EQ(error_of(parse_json_unique_keys(objects, keys)), "recursion limit exceeded");
}
