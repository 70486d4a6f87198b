// Arbitrary bytes through the page-call path: parse, then decode as every
// module's command on both routes, as a module call, and as the geometry and
// window records. Decoding must never crash, whatever the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/decode_parse.hpp"
#include "config/window_config_decode.hpp"
#include "core/endpoints/module_message.hpp"
#include "runtime/size_position.hpp"

namespace ep = zavik::core::endpoints;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = zavik::base::parse_json(text);
    if (!parsed) return 0;
    const auto& value = *parsed;

    for (std::size_t i = 0; i < ep::kModuleCount; ++i) {
        auto kind = static_cast<ep::ModuleKind>(i);
        (void)ep::decode_module_message(kind, value);
        (void)ep::decode_module_message_buffered(kind, value);
    }
    (void)ep::decode_module_call_object(value);
    if (value.is_object()) {
        // As the dispatcher sees a call: the page's keys, then "module".
        for (std::string_view module : {"Fs", "Window", "Http", "Nope"}) {
            auto arguments = value;
            (void)ep::decode_page_module_call(module, arguments);
        }
    }
    for (auto ctx : {zavik::base::DecodeContext::direct(), zavik::base::DecodeContext::held()}) {
        (void)zavik::config::decode_window_config(ctx, value);
        (void)zavik::runtime::deserialize_size(ctx, value);
        (void)zavik::runtime::deserialize_position(ctx, value);
    }
    return 0;
}
