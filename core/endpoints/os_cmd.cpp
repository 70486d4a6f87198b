/*
 * Decodes an os command by finding its tag in the name table, checking it as a command without
 * fields, and casting the tag's index to the enumerator.
 */
#include "core/endpoints/os_cmd.hpp"

#include "core/endpoints/cmd_fields.hpp"

namespace zavik::core::endpoints::os {
namespace {

// The cast below relies on this order matching the enumerators of Cmd: "osType" is index 2, as is
// OsType.
constexpr std::string_view kNames[] = {"platform", "version", "osType", "arch", "tempdir", "locale"};
constexpr base::InternalTag kTag{"cmd", "internally tagged enum Cmd", kNames};

}  // namespace

Decoded<Cmd> decode_os_cmd(DecodeContext ctx, const Json& value) {
    auto tagged = base::decode_internally_tagged(ctx, value, kTag);
    if (!tagged) return base::fail(std::move(tagged.error()));
    if (auto r = decode_unit_command(*tagged); !r) return base::fail(std::move(r.error()));
    return static_cast<Cmd>(tagged->index);
}

Decoded<Cmd> decode_os_cmd(const Json& value) { return decode_os_cmd(DecodeContext::direct(), value); }
Decoded<Cmd> decode_os_cmd_buffered(const Json& value) { return decode_os_cmd(DecodeContext::held(), value); }

}  // namespace zavik::core::endpoints::os
