#include "core/bridge/invoke_payload.hpp"

#include <array>

#include "base/decode_error.hpp"
#include "base/decode_parse.hpp"

namespace zavik::core {
namespace {

enum Key : std::size_t { kCmd, kModule, kInvokeKey, kCallback, kError, kKeyCount };
constexpr std::array<std::string_view, kKeyCount> kKeys = {"cmd", "__zavikModule", "__ZAVIK_INVOKE_KEY__", "callback",
                                                           "error"};

std::optional<std::size_t> known_key(std::string_view key) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        if (kKeys[i] == key) return i;
    }
    return std::nullopt;
}

base::Decoded<std::optional<std::string>> optional_text(const base::Json& value) {
    return base::decode_optional(value, base::decode_string);
}

}  // namespace

base::Decoded<InvokePayload> decode_invoke_payload(std::string_view text) {
    auto parsed = base::parse_json_unique_keys(text, kKeys);
    if (!parsed) return base::fail(std::move(parsed.error()));
    base::Json& value = *parsed;
    if (!value.is_object()) return base::fail(base::invalid_type_of(value, "struct InvokePayload"));

    InvokePayload payload;
    std::array<bool, kKeyCount> seen{};
    for (auto it = value.begin(); it != value.end(); ++it) {
        auto index = known_key(it.key());
        if (!index) {
            payload.arguments[it.key()] = std::move(it.value());
            continue;
        }
        seen[*index] = true;
        const base::Json& field = it.value();
        switch (*index) {
            case kCmd: {
                auto cmd = base::decode_string(field);
                if (!cmd) return base::fail(std::move(cmd.error()));
                payload.cmd = std::move(*cmd);
                break;
            }
            case kModule:
            case kInvokeKey: {
                auto optional = optional_text(field);
                if (!optional) return base::fail(std::move(optional.error()));
                (*index == kModule ? payload.module : payload.invoke_key) = std::move(*optional);
                break;
            }
            case kCallback:
            case kError: {
                auto id = base::decode_u64(field);
                if (!id) return base::fail(std::move(id.error()));
                (*index == kCallback ? payload.callback : payload.error) = *id;
                break;
            }
            default: break;
        }
    }
    for (std::size_t required : {kCmd, kCallback, kError}) {
        if (!seen[required]) return base::fail(base::missing_field(kKeys[required]));
    }
    return payload;
}

}  // namespace zavik::core
