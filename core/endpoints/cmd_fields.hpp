#pragma once
// Helpers shared by the module command decoders: field assignment, the
// per-variant record decoding of internally tagged commands, and the field
// types that several modules carry (paths, base directories).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/decode.hpp"

namespace zavik::core::endpoints {

using base::DecodeContext;
using base::Decoded;
using base::Json;
using base::Status;

// Stores a decoded value in a field (a plain member, an optional or a
// variant that can hold it), or passes the failure on.
template <class Target, class T>
Status assign(Target& field, Decoded<T> decoded) {
    if (!decoded) return base::fail(std::move(decoded.error()));
    field = std::move(*decoded);
    return base::ok();
}

// Decodes the fields of one command (the content beside its tag) into a
// fresh `Record` and wraps it as the command enum `Variant`.
template <class Variant, class Record, class F>
Decoded<Variant> decode_command_fields(const base::Tagged& tagged, const base::RecordLayout& layout, F&& field) {
    Record record{};
    auto r = base::decode_record(tagged.context, tagged.content, layout,
                                 [&](std::size_t i, const Json& v, DecodeContext ctx) -> Status { return field(record, i, v, ctx); });
    if (!r) return base::fail(std::move(r.error()));
    return Variant{std::move(record)};
}

// The same for a record read from a whole JSON value.
template <class Record, class F>
Decoded<Record> decode_fields(DecodeContext ctx, const Json& value, const base::RecordLayout& layout, F&& field) {
    Record record{};
    auto r = base::decode_record(ctx, value, layout,
                                 [&](std::size_t i, const Json& v, DecodeContext c) -> Status { return field(record, i, v, c); });
    if (!r) return base::fail(std::move(r.error()));
    return record;
}

// A command without fields: an object may hold any other keys, an array
// nothing after the name.
Status decode_unit_command(const base::Tagged& tagged);

// A page path without any ".." part; the refusal is
// "cannot traverse directory, rewrite the path without the use of `../`".
Decoded<std::filesystem::path> decode_traversal_free_path(const Json& value);
// Any path text.
Decoded<std::filesystem::path> decode_path(const Json& value);

// A BaseDirectory code 1..25 (16-bit); the program holds an optional one as
// one 16-bit value in which 0 means none.
using BaseDirectoryCode = std::uint16_t;
Decoded<BaseDirectoryCode> decode_base_directory(const Json& value);

// The number of a page function (a 64-bit unsigned number).
Decoded<std::uint64_t> decode_callback_fn(const Json& value);

}  // namespace zavik::core::endpoints
