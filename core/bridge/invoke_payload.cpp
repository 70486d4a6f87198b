/*
 * Turns a posted text into an InvokePayload in two passes over the parsed object. The first finds
 * the earliest value of each repeated known key; the second decodes the known keys, moves the rest
 * into the arguments and stops at the first failure. Required keys are checked last, so a bad
 * value or a repeated key is reported before a missing one.
 */
#include "core/bridge/invoke_payload.hpp"

#include <array>

#include "base/decode_error.hpp"
#include "base/decode_parse.hpp"
#include "base/json_members.hpp"
#include "core/bridge/call_ids.hpp"

namespace zavik::core {
namespace {

// The order must match kKeys, because known_key returns a position in that table and decode_known
// switches on it: "callback" is at 3, which is kCallback.
enum Key : std::size_t { kCmd, kModule, kInvokeKey, kCallback, kError, kCall, kKeyCount };
constexpr std::array<std::string_view, kKeyCount> kKeys = {"cmd",      "__zavikModule", "__ZAVIK_INVOKE_KEY__",
                                                           "callback", "error",         kCallNumberKey};

std::optional<std::size_t> known_key(std::string_view key) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        if (kKeys[i] == key) return i;
    }
    return std::nullopt;
}

base::Decoded<std::optional<std::string>> optional_text(const base::Json& value) {
    return base::decode_optional(value, base::decode_string);
}

base::Status decode_known(InvokePayload& payload, std::size_t index, const base::Json& field) {
    switch (index) {
        case kCmd: {
            auto cmd = base::decode_string(field);
            if (!cmd) return base::fail(std::move(cmd.error()));
            payload.cmd = std::move(*cmd);
            return base::ok();
        }
        case kModule:
        case kInvokeKey: {
            auto optional = optional_text(field);
            if (!optional) return base::fail(std::move(optional.error()));
            (index == kModule ? payload.module : payload.invoke_key) = std::move(*optional);
            return base::ok();
        }
        case kCall: {
            auto number = base::decode_optional(field, base::decode_u64);
            if (!number) return base::fail(std::move(number.error()));
            payload.call_number = *number;
            return base::ok();
        }
        // Just kCallback and kError get here; a key added to the table without a case of its own
        // would be stored as the error id.
        default: {
            auto id = base::decode_u64(field);
            if (!id) return base::fail(std::move(id.error()));
            (index == kCallback ? payload.callback : payload.error) = *id;
            return base::ok();
        }
    }
}

}  // namespace

base::Decoded<InvokePayload> decode_invoke_payload(std::string_view text) {
    auto parsed = base::parse_json_unique_keys(text, kKeys);
    if (!parsed) return base::fail(std::move(parsed.error()));
    base::Json& value = *parsed;
    if (!value.is_object()) return base::fail(base::invalid_type_of(value, "struct InvokePayload"));

    // A known key that the message repeats holds its last value, and its
    // mark the first one, which is the one read.
    std::array<const base::Json*, kKeyCount> first{};
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (auto repeated = base::marked_key(it.key())) {
            if (auto index = known_key(*repeated)) first[*index] = &it.value();
        }
    }

    // Entries in the order sent: the first failure decides.
    InvokePayload payload;
    // Not null, since the arguments start as an empty object.
    auto& arguments = *payload.arguments.get_ptr<base::Json::object_t*>();
    // An upper bound: known keys and marks are counted too, though not appended.
    arguments.reserve(value.size());
    std::array<bool, kKeyCount> seen{};
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (auto repeated = base::marked_key(it.key())) {
            if (auto index = known_key(*repeated)) return base::fail(base::duplicate_field(kKeys[*index]));
            // The mark of a repeated argument is dropped; the argument's own entry holds the last
            // value.
            continue;
        }
        auto index = known_key(it.key());
        if (!index) {
            // Keys of the tree are distinct: no search for them.
            base::append_new_member(arguments, it.key(), std::move(it.value()));
            continue;
        }
        seen[*index] = true;
        // The pointers in first are still good here, because the loop moves values out of
        // unmarked, unknown entries only.
        const base::Json& field = first[*index] != nullptr ? *first[*index] : it.value();
        if (auto r = decode_known(payload, *index, field); !r) return base::fail(std::move(r.error()));
    }
    // Both ids start at 0, so only seen tells an absent callback from one sent as 0. A message
    // with just "cmd" fails on "callback", which is tested before "error".
    for (std::size_t required : {kCmd, kCallback, kError}) {
        if (!seen[required]) return base::fail(base::missing_field(kKeys[required]));
    }
    return payload;
}

}  // namespace zavik::core
