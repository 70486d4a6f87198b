/*
 * Decodes an app command in two steps: the tag lookup gives an index into the name table, then the
 * entry must pass as a command without fields.
 */
#include "core/endpoints/app_cmd.hpp"

#include "core/endpoints/cmd_fields.hpp"

namespace zavik::core::endpoints::app {
namespace {

// The order must match Cmd, since the index is cast straight to it: "show" is at 3, which is
// Cmd::Show.
constexpr std::string_view kNames[] = {"getAppVersion", "getAppName", "getZavikVersion", "show", "hide"};
constexpr base::InternalTag kTag{"cmd", "internally tagged enum Cmd", kNames};

}  // namespace

Decoded<Cmd> decode_app_cmd(DecodeContext ctx, const Json& value) {
    auto tagged = base::decode_internally_tagged(ctx, value, kTag);
    if (!tagged) return base::fail(std::move(tagged.error()));
    if (auto r = decode_unit_command(*tagged); !r) return base::fail(std::move(r.error()));
    return static_cast<Cmd>(tagged->index);
}

Decoded<Cmd> decode_app_cmd(const Json& value) { return decode_app_cmd(DecodeContext::direct(), value); }
Decoded<Cmd> decode_app_cmd_buffered(const Json& value) { return decode_app_cmd(DecodeContext::held(), value); }

}  // namespace zavik::core::endpoints::app
