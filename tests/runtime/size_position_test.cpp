/*
 * Reads sizes and positions from JSON in tagged form, a `type` with its `data`, and writes the
 * physical ones back as text. The same JSON can be decoded in a held or a direct context; the two
 * mostly agree, but some messages differ and the held one takes two tag forms that the direct one
 * refuses. The failure tables compare the full message, so a change of wording in the decoder
 * shows up here. Writing is compared as exact compact text, both through a JSON value and by
 * appending to a string.
 */
#include <gtest/gtest.h>

#include "runtime/size_position.hpp"

using namespace zavik;
using namespace zavik::runtime;

namespace {

base::Json J(const char* text) { return base::Json::parse(text); }

// Reduces a decode result to one string, the error's message or `<ok>`, so a table row can expect
// success in one context and failure in the other.
template <class T>
std::string error_of(const base::Decoded<T>& d) {
    return d ? std::string("<ok>") : d.error().message;
}

// The held context is the more lenient about tags: it also takes a variant index and `{}` in place
// of null.
constexpr auto kDirect = base::DecodeContext::direct();
constexpr auto kHeld = base::DecodeContext::held();

}  // namespace

TEST(SizePosition, DecodesBothKindsAndForms) {
    EXPECT_EQ(*deserialize_size(kHeld, J(R"({"type":"Physical","data":{"width":800,"height":600}})")), Size(PhysicalSize{800, 600}));
    // Key order must not matter: here `data` comes before the `type` that decides how its numbers
    // are read.
    EXPECT_EQ(*deserialize_size(kHeld, J(R"({"data":{"height":600,"width":800},"type":"Physical"})")), Size(PhysicalSize{800, 600}));
    EXPECT_EQ(*deserialize_size(kDirect, J(R"({"type":"Logical","data":{"width":800,"height":600}})")), Size(LogicalSize{800.0, 600.0}));
    // The array form gives the tag first and then the payload, itself an array in width, height
    // order. The integer 720 is accepted where a floating-point value is wanted.
    EXPECT_EQ(*deserialize_size(kHeld, J(R"(["Logical",[1280.5,720]])")), Size(LogicalSize{1280.5, 720.0}));
    // Index 0 stands for `Physical`. The failure table below has the same text refused in the
    // direct context.
    EXPECT_EQ(*deserialize_size(kHeld, J(R"([0,{"width":5,"height":6}])")), Size(PhysicalSize{5, 6}));
    // A tag may be a map with a single key; the key names the variant and its value has to be a
    // unit.
    EXPECT_EQ(*deserialize_size(kDirect, J(R"({"type":{"Logical":null},"data":{"width":1,"height":2}})")), Size(LogicalSize{1, 2}));
    // An unknown key beside `type` and `data` is skipped, whatever value it has.
    EXPECT_EQ(*deserialize_size(kHeld, J(R"({"type":"Physical","data":{"width":1,"height":1},"extra":[1,2,3]})")), Size(PhysicalSize{1, 1}));
    EXPECT_EQ(*deserialize_position(kHeld, J(R"({"type":"Physical","data":{"x":-120,"y":-40}})")), Position(PhysicalPosition{-120, -40}));
    EXPECT_EQ(*deserialize_position(kHeld, J(R"({"type":"Logical","data":[1.5,-2]})")), Position(LogicalPosition{1.5, -2.0}));
    // Both ends of the i32 range are still accepted; `PositionFailures` goes one step past each.
    EXPECT_EQ(*deserialize_position(kDirect, J(R"({"type":"Physical","data":{"x":-2147483648,"y":2147483647}})")),
              Position(PhysicalPosition{INT32_MIN, INT32_MAX}));
}

// The first fault met decides the message. With `{"height":true}` the boolean is reported and not
// the absent `width`, and `{"type":"physical"}` reports the unknown variant before the absent
// `data`.
TEST(SizePosition, SizeFailuresByRoute) {
    struct Case {
        const char* json;
        const char* held;
        const char* direct;  // nullptr: the same as held
    } cases[] = {
        {R"({"type":"Physical","data":{"width":1.5,"height":600}})", "invalid type: floating point `1.5`, expected u32", nullptr},
        {R"({"type":"Physical","data":{"width":800.0,"height":600}})", "invalid type: floating point `800.0`, expected u32", nullptr},
        {R"({"type":"Physical","data":{"width":-1,"height":600}})", "invalid value: integer `-1`, expected u32", nullptr},
        {R"({"type":"Physical","data":{"width":4294967296,"height":600}})", "invalid value: integer `4294967296`, expected u32", nullptr},
        {R"({"type":"physical","data":{"width":1,"height":1}})", "unknown variant `physical`, expected `Physical` or `Logical`", nullptr},
        {R"({})", "missing field `type`", nullptr},
        {R"({"data":{"width":1,"height":1}})", "missing field `type`", nullptr},
        {R"({"type":"Logical"})", "missing field `data`", nullptr},
        {R"({"type":"physical"})", "unknown variant `physical`, expected `Physical` or `Logical`", nullptr},
        {R"({"type":"Physical","data":{"height":true}})", "invalid type: boolean `true`, expected u32", nullptr},
        {R"({"type":"Physical","data":{"height":1}})", "missing field `width`", nullptr},
        {R"({"type":"Physical","data":{"width":1}})", "missing field `height`", nullptr},
        {R"({"type":"Logical","data":{"width":"1","height":1}})", "invalid type: string \"1\", expected f64", nullptr},
        {R"({"type":"Physical","data":"x"})", "invalid type: string \"x\", expected struct PhysicalSize", nullptr},
        {R"({"type":"Logical","data":null})", "invalid type: null, expected struct LogicalSize", nullptr},
        {R"(["Physical"])", "invalid length 1, expected adjacently tagged enum Size", nullptr},
        {R"([])", "invalid length 0, expected adjacently tagged enum Size", nullptr},
        {R"(["Physical",[1]])", "invalid length 1, expected struct PhysicalSize with 2 elements", nullptr},
        {R"(["Logical",[]])", "invalid length 0, expected struct LogicalSize with 2 elements", nullptr},
        {R"(["Physical",[1,2,3]])", "invalid length 3, expected 2 elements in sequence", "invalid length 3, expected fewer elements in array"},
        {R"(["Physical",[1,2],3])", "invalid length 3, expected 2 elements in sequence", "invalid length 3, expected fewer elements in array"},
        {R"([2,{"width":5,"height":6}])", "invalid value: integer `2`, expected variant index 0 <= i < 2",
         "invalid type: integer `2`, expected variant identifier"},
        {R"([0,{"width":5,"height":6}])", "<ok>", "invalid type: integer `0`, expected variant identifier"},
        {R"([true,{"width":5,"height":6}])", "invalid type: boolean `true`, expected variant identifier", nullptr},
        {R"({"type":{"Logical":null,"Physical":null},"data":{"width":1,"height":2}})", "invalid value: map, expected map with a single key", nullptr},
        {R"({"type":{"Logical":{}},"data":{"width":1,"height":2}})", "<ok>", "invalid type: map, expected unit"},
        {R"({"type":{"Logical":0},"data":{"width":1,"height":2}})", "invalid type: integer `0`, expected unit", nullptr},
        {R"({"type":1,"data":{"width":1,"height":2}})", "invalid type: integer `1`, expected string or map", nullptr},
        {R"(true)", "invalid type: boolean `true`, expected adjacently tagged enum Size", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(deserialize_size(kHeld, J(c.json))), c.held) << c.json;
        // The contexts part over sequences that are too long, over a numeric tag in the array
        // form, and over a tag map that holds `{}`.
        EXPECT_EQ(error_of(deserialize_size(kDirect, J(c.json))), c.direct ? c.direct : c.held) << c.json;
    }
}

// Run in the held context alone. The first two rows lie just outside i32: 2147483648 is one above
// its maximum and -2147483649 one below its minimum.
TEST(SizePosition, PositionFailures) {
    struct Case {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"type":"Physical","data":{"x":2147483648,"y":0}})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"type":"Physical","data":{"x":-2147483649,"y":0}})", "invalid value: integer `-2147483649`, expected i32"},
        {R"({"type":"Physical","data":{"y":0}})", "missing field `x`"},
        {R"({"type":"Physical","data":[0]})", "invalid length 1, expected struct PhysicalPosition with 2 elements"},
        {R"({"type":"Logical","data":[0]})", "invalid length 1, expected struct LogicalPosition with 2 elements"},
        {R"(["Logical"])", "invalid length 1, expected adjacently tagged enum Position"},
        {R"("x")", "invalid type: string \"x\", expected adjacently tagged enum Position"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(deserialize_position(kHeld, J(c.json))), c.error) << c.json;
}

TEST(SizePosition, CompactSerialisation) {
    EXPECT_EQ(serialize_physical_size({1024, 768}).dump(), R"({"width":1024,"height":768})");
    EXPECT_EQ(serialize_physical_position({-8, 0}).dump(), R"({"x":-8,"y":0})");
    // The writer appends a whole object, braces included, to what the string already holds, so the
    // caller adds just the outer closing brace.
    std::string text = R"({"scaleFactor":1.5,"size":)";
    // 4294967295 is the largest u32 and would come out as -1 if the writer went through a signed
    // 32-bit number.
    write_physical_size_fields(text, {4294967295u, 0});
    text += '}';
    EXPECT_EQ(text, R"({"scaleFactor":1.5,"size":{"width":4294967295,"height":0}})");
    std::string pos;
    // INT32_MIN has no positive counterpart in 32 bits, so a writer that negates first and prints
    // the digits afterwards would go wrong on it.
    write_physical_position_fields(pos, {INT32_MIN, INT32_MAX});
    EXPECT_EQ(pos, R"({"x":-2147483648,"y":2147483647})");
}
