#pragma once
// The ids of a posted call, read from its text without building its tree:
// what a call refused at the door needs to be answered through its error
// function.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/pages/reply.hpp"

namespace zavik::core {

// The key under which the bridge numbers each call of its page, counting
// on from a random start: what lets the client answer a run of refused
// calls at a cost that does not grow with their number.
inline constexpr std::string_view kCallNumberKey = "__ZAVIK_CALL__";

struct CallIds {
    CallbackFn callback = 0;
    CallbackFn error = 0;
    // The key as written, when it is a string without escapes.
    std::optional<std::string_view> invoke_key;
    // The call's number, when it is a plain unsigned integer.
    std::optional<std::uint64_t> call;
};

// The ids when the text is one JSON object whose "callback" and "error"
// are plain unsigned integers (the first of a repeated key holds); none
// otherwise. Linear in the text, with no allocation and no recursion.
std::optional<CallIds> scan_call_ids(std::string_view text);

// The same for a text of which only its two ends were read: the members
// wholly inside `head`, read on from the start, and those wholly inside
// `tail`, read back from the end, as far as each reads plainly. A call's
// text is written by the bridge, whose objects have each key once.
std::optional<CallIds> scan_cut_call_ids(std::string_view head, std::string_view tail);

}  // namespace zavik::core
