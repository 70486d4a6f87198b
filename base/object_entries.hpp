#pragma once
// The entries of one JSON object as a reader meets them, for both readers of
// page JSON.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace zavik::base {

// Which repeats of an object's keys leave a repeat mark.
enum class Marks : std::uint8_t {
    none,    // a plain parse
    all,     // an object inside a call message
    listed,  // the call message itself: only its known keys
};

// Entries are appended in document order, and a key met again is found by a
// scan while the object is narrow, then through a hash table keyed with the
// process's secret (keys chosen to collide cannot be computed), so that an
// object of n keys costs O(n). A repeated key keeps its first place and takes
// the new value; where repeats are marked, its second occurrence leaves a
// mark at its own place that carries the value it replaced (the first one),
// so that a record read from the tree fails where a reader of the text
// would. Later repeats only replace the value.
class ObjectEntries {
public:
    ObjectEntries(Marks marks, std::span<const std::string_view> listed) : marks_(marks), listed_(listed) {}

    // The slot for the value that follows `key`.
    std::size_t slot_for(std::string key);
    Json& value_at(std::size_t slot) { return entries_[slot].second; }
    Json take();

    // How many times a key was compared with an earlier one so far.
    std::size_t comparisons() const { return comparisons_; }

private:
    bool marks(std::string_view key) const;
    std::size_t find_or_index(std::size_t added);
    void rehash(std::size_t size, std::size_t end);

    Marks marks_;
    std::span<const std::string_view> listed_;
    std::vector<std::pair<std::string, Json>> entries_;
    std::vector<bool> marked_;        // per entry: its key has left a mark
    std::vector<std::size_t> table_;  // open addressing: entry index + 1, 0 for free
    std::size_t indexed_ = 0;
    std::size_t comparisons_ = 0;
};

}  // namespace zavik::base
