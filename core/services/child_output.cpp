#include "core/services/child_output.hpp"

#include <algorithm>

namespace zavik::core::services {

std::expected<std::string, base::Utf8Error> decode_child_output(std::string_view bytes,
                                                                const std::optional<base::TextEncoding>& encoding) {
    if (encoding) return encoding->decode_without_bom(bytes);
    if (auto checked = base::check_utf8(bytes); !checked) return std::unexpected(checked.error());
    return std::string(bytes);
}

std::expected<void, std::string> grow_held_buffer(std::string& buffer, std::size_t more, std::uint64_t bound,
                                                  base::Reservation& held) {
    if (buffer.size() + more <= buffer.capacity()) return {};
    const std::uint64_t doubled = std::min<std::uint64_t>(bound, std::uint64_t{buffer.capacity()} * 2);
    const std::size_t want = static_cast<std::size_t>(std::max<std::uint64_t>(buffer.size() + more, doubled));
    // A string's own reserve may round a growth up to twice its capacity:
    // a fresh one takes exactly what is asked. The short-string room inside
    // the string itself holds nothing of the budget's.
    const std::size_t old = buffer.capacity() > std::string().capacity() ? buffer.capacity() : 0;
    if (auto grown = held.grow(want); !grown) return grown;
    std::string bigger;
    bigger.reserve(want);
    bigger.append(buffer);
    buffer.swap(bigger);
    bigger = std::string();
    held.shrink(old);
    if (buffer.capacity() > want) held.force_grow(buffer.capacity() - want);
    return {};
}

}  // namespace zavik::core::services
