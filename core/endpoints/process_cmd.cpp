#include "core/endpoints/process_cmd.hpp"

#include "core/endpoints/cmd_fields.hpp"

namespace zavik::core::endpoints::process {
namespace {

constexpr std::string_view kNames[] = {"relaunch", "exit"};
constexpr base::InternalTag kTag{"cmd", "internally tagged enum Cmd", kNames};
constexpr base::Field kExitFields[] = {{"exitCode"}};

}  // namespace

Decoded<Cmd> decode_process_cmd(DecodeContext ctx, const Json& value) {
    auto tagged = base::decode_internally_tagged(ctx, value, kTag);
    if (!tagged) return base::fail(std::move(tagged.error()));
    if (tagged->index == 0) {
        if (auto r = decode_unit_command(*tagged); !r) return base::fail(std::move(r.error()));
        return Relaunch{};
    }
    base::RecordLayout layout{"struct variant Cmd::Exit", kExitFields};
    return decode_command_fields<Cmd, Exit>(*tagged, layout, [](Exit& r, std::size_t, const Json& v, DecodeContext) {
        return assign(r.exitCode, base::decode_i32(v));
    });
}

Decoded<Cmd> decode_process_cmd(const Json& value) { return decode_process_cmd(DecodeContext::direct(), value); }
Decoded<Cmd> decode_process_cmd_buffered(const Json& value) { return decode_process_cmd(DecodeContext::held(), value); }

}  // namespace zavik::core::endpoints::process
