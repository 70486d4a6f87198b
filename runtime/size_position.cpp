/*
 * Turns JSON sizes and positions into typed records and writes the physical ones back out. The
 * four record decoders share decode_pair, which leaves the walk over the record to
 * base::decode_record and gathers two numbers by field index. The tagged forms first resolve the
 * kind through base::decode_adjacently_tagged, then call the matching record decoder and store its
 * result in the variant. Errors travel back as values at each level.
 */
#include "runtime/size_position.hpp"

#include <fmt/format.h>

namespace zavik::runtime {
namespace {

using base::DecodeContext;
using base::Decoded;
using base::Field;
using base::Json;
using base::RecordLayout;
using base::Status;

// Entry order is the index order in decode_pair's array, and so the member order of the records:
// swapping the two names would swap the decoded values.
constexpr Field kSizeFields[] = {{"width"}, {"height"}};
constexpr Field kPositionFields[] = {{"x"}, {"y"}};
// A name's place is the kind number tested by the tagged decoders: 0 is Physical, 1 is Logical.
// Reordering them would decode each record as the other kind.
constexpr std::string_view kKinds[] = {"Physical", "Logical"};

constexpr base::AdjacentTag kSizeTag{"type", "data", "adjacently tagged enum Size", kKinds};
constexpr base::AdjacentTag kPositionTag{"type", "data", "adjacently tagged enum Position", kKinds};

// One decoder for the four records: two members of one numeric kind.
template <class Record, class Member>
Decoded<Record> decode_pair(DecodeContext ctx, const Json& value, std::string_view expecting, std::span<const Field> fields,
                            Decoded<Member> (*member)(const Json&)) {
    // Room for two members, so the fields span has to hold two entries as well: the index i writes
    // straight into this array.
    Member values[2]{};
    RecordLayout layout{expecting, fields};
    auto r = base::decode_record(ctx, value, layout, [&](std::size_t i, const Json& v, DecodeContext) -> Status {
        auto m = member(v);
        if (!m) return base::fail(std::move(m.error()));
        values[i] = *m;
        return base::ok();
    });
    if (!r) return base::fail(std::move(r.error()));
    // Braces forbid narrowing, so Member has to fit the record's own number type: 32-bit unsigned
    // for PhysicalSize, 32-bit signed for PhysicalPosition, double for the logical pair.
    return Record{values[0], values[1]};
}

}  // namespace

Decoded<PhysicalSize> decode_physical_size(DecodeContext ctx, const Json& value) {
    return decode_pair<PhysicalSize, std::uint32_t>(ctx, value, "struct PhysicalSize", kSizeFields, &base::decode_u32);
}
Decoded<LogicalSize> decode_logical_size(DecodeContext ctx, const Json& value) {
    return decode_pair<LogicalSize, double>(ctx, value, "struct LogicalSize", kSizeFields, &base::decode_f64);
}
Decoded<PhysicalPosition> decode_physical_position(DecodeContext ctx, const Json& value) {
    return decode_pair<PhysicalPosition, std::int32_t>(ctx, value, "struct PhysicalPosition", kPositionFields, &base::decode_i32);
}
Decoded<LogicalPosition> decode_logical_position(DecodeContext ctx, const Json& value) {
    return decode_pair<LogicalPosition, double>(ctx, value, "struct LogicalPosition", kPositionFields, &base::decode_f64);
}

Decoded<Size> deserialize_size(DecodeContext ctx, const Json& value) {
    Size out;
    auto r = base::decode_adjacently_tagged(ctx, value, kSizeTag, [&](std::size_t kind, const Json* data, DecodeContext c) -> Status {
        // A tag without content arrives as a null pointer and has to be refused before the
        // dereferences below.
        if (data == nullptr) return base::fail(base::missing_content(kSizeTag));
        if (kind == 0) {
            auto s = decode_physical_size(c, *data);
            if (!s) return base::fail(std::move(s.error()));
            // Assigning the record also selects the variant's alternative; until then out holds
            // its default, a zero PhysicalSize.
            out = *s;
        } else {
            auto s = decode_logical_size(c, *data);
            if (!s) return base::fail(std::move(s.error()));
            out = *s;
        }
        return base::ok();
    });
    if (!r) return base::fail(std::move(r.error()));
    return out;
}

Decoded<Position> deserialize_position(DecodeContext ctx, const Json& value) {
    Position out;
    auto r = base::decode_adjacently_tagged(ctx, value, kPositionTag, [&](std::size_t kind, const Json* data, DecodeContext c) -> Status {
        if (data == nullptr) return base::fail(base::missing_content(kPositionTag));
        if (kind == 0) {
            auto p = decode_physical_position(c, *data);
            if (!p) return base::fail(std::move(p.error()));
            // As with sizes, the type assigned decides whether the caller sees a physical or a
            // logical position.
            out = *p;
        } else {
            auto p = decode_logical_position(c, *data);
            if (!p) return base::fail(std::move(p.error()));
            out = *p;
        }
        return base::ok();
    });
    if (!r) return base::fail(std::move(r.error()));
    return out;
}

Decoded<Size> deserialize_size(const Json& value) { return deserialize_size(DecodeContext::direct(), value); }
Decoded<Position> deserialize_position(const Json& value) { return deserialize_position(DecodeContext::direct(), value); }

Json serialize_physical_size(PhysicalSize size) {
    Json out = Json::object();
    out["width"] = size.width;
    out["height"] = size.height;
    return out;
}

Json serialize_physical_position(PhysicalPosition position) {
    Json out = Json::object();
    out["x"] = position.x;
    out["y"] = position.y;
    return out;
}

void write_physical_size_fields(std::string& out, PhysicalSize size) {
    // In fmt a doubled brace is a literal one, so the outer pairs form the JSON object and each {}
    // takes a number. The text goes after whatever out already holds.
    fmt::format_to(std::back_inserter(out), R"({{"width":{},"height":{}}})", size.width, size.height);
}

void write_physical_position_fields(std::string& out, PhysicalPosition position) {
    fmt::format_to(std::back_inserter(out), R"({{"x":{},"y":{}}})", position.x, position.y);
}

}  // namespace zavik::runtime
