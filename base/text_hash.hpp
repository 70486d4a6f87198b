#pragma once
// A hash for tables keyed by texts that a page or a server chose. The
// standard string hash has a fixed seed and an invertible step, so anyone
// can compute as many keys with one hash value as they like and make a table
// compare each new key with all before it. This one is SipHash-2-4 keyed
// with a secret drawn once per process from the system's random source:
// without the key, colliding texts cannot be computed.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zavik::base {

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept;
};

// Tables keyed by outside texts: owning keys, or views of texts that outlive
// the table. Owning maps look up by views without a copy.
template <class Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;
template <class Value>
using TextViewMap = std::unordered_map<std::string_view, Value, TextHash>;

}  // namespace zavik::base
