#pragma once
// Window geometry as pages send it and as the runtime reports it. Physical
// values count device pixels, logical ones device pixels divided by the
// window's scale factor; nothing here converts between the two.
#include <cstdint>
#include <string>
#include <variant>

#include "base/decode.hpp"

namespace zavik::runtime {

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

struct LogicalSize {
    double width = 0;
    double height = 0;
    bool operator==(const LogicalSize&) const = default;
};

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct LogicalPosition {
    double x = 0;
    double y = 0;
    bool operator==(const LogicalPosition&) const = default;
};

// Variant 0 Physical, variant 1 Logical.
using Size = std::variant<PhysicalSize, LogicalSize>;
using Position = std::variant<PhysicalPosition, LogicalPosition>;

// {"type": "Physical" | "Logical", "data": record} in either key order, or
// [tag, record]. The context gives the route (extra elements, numeric tags).
base::Decoded<Size> deserialize_size(base::DecodeContext ctx, const base::Json& value);
base::Decoded<Position> deserialize_position(base::DecodeContext ctx, const base::Json& value);
// Straight from a parsed value.
base::Decoded<Size> deserialize_size(const base::Json& value);
base::Decoded<Position> deserialize_position(const base::Json& value);

// The records, in object form or as a two-element array.
base::Decoded<PhysicalSize> decode_physical_size(base::DecodeContext ctx, const base::Json& value);
base::Decoded<LogicalSize> decode_logical_size(base::DecodeContext ctx, const base::Json& value);
base::Decoded<PhysicalPosition> decode_physical_position(base::DecodeContext ctx, const base::Json& value);
base::Decoded<LogicalPosition> decode_logical_position(base::DecodeContext ctx, const base::Json& value);

// {"width":800,"height":600} and {"x":-8,"y":0}.
base::Json serialize_physical_size(PhysicalSize size);
base::Json serialize_physical_position(PhysicalPosition position);
// The same objects appended as compact JSON text.
void write_physical_size_fields(std::string& out, PhysicalSize size);
void write_physical_position_fields(std::string& out, PhysicalPosition position);

}  // namespace zavik::runtime
