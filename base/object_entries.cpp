/*
 * Collects one JSON object's keys and values in a vector, then hands them over as a Json object.
 * slot_for appends a key before searching for an earlier entry with it; the caller fills the
 * returned slot through value_at, and take comes last. The hash table holds positions in the
 * vector, so indexed entries must keep their places.
 */
#include "base/object_entries.hpp"

#include <algorithm>
#include <iterator>

#include "base/decode.hpp"
#include "base/text_hash.hpp"

namespace zavik::base {
namespace {

constexpr std::size_t kNew = static_cast<std::size_t>(-1);
// Up to this many entries a scan is cheaper than a table.
constexpr std::size_t kScanned = 16;

bool is_mark(const std::string& key) { return marked_key(key).has_value(); }

}  // namespace

// With Marks::all, keys a, b, a with values 1, 2, 3 give slots 0, 1, 0: entry 2 becomes the mark
// carrying 1, and slot 0 takes 3.
std::size_t ObjectEntries::slot_for(std::string key) {
    entries_.emplace_back(std::move(key), Json());
    marked_.push_back(false);
    const std::size_t added = entries_.size() - 1;
    const std::size_t first = find_or_index(added);
    if (first == kNew) return added;
    if (!marked_[first] && marks(entries_[added].first)) {
        marked_[first] = true;
        entries_[added].first = repeat_mark(entries_[added].first);
        // Must come before the reset below, which would wipe the replaced value.
        entries_[added].second = std::move(entries_[first].second);
    } else {
        entries_.pop_back();
        marked_.pop_back();
    }
    entries_[first].second = Json();
    return first;
}

Json ObjectEntries::take() {
    Json out = Json::object();
    *out.get_ptr<Json::object_t*>() =
        Json::object_t(std::make_move_iterator(entries_.begin()), std::make_move_iterator(entries_.end()));
    return out;
}

bool ObjectEntries::marks(std::string_view key) const {
    switch (marks_) {
        case Marks::none: return false;
        case Marks::all: return true;
        case Marks::listed: return std::find(listed_.begin(), listed_.end(), key) != listed_.end();
    }
    return false;
}

// The entry before `added` with its key, or kNew after indexing it.
std::size_t ObjectEntries::find_or_index(std::size_t added) {
    const std::string& key = entries_[added].first;
    if (table_.empty()) {
        for (std::size_t i = 0; i < added; ++i) {
            ++comparisons_;
            if (entries_[i].first == key) return i;
        }
        // The new entry is already in entries_, so this rehash covers it; the growing one stops
        // before it, since the probe inserts it.
        if (entries_.size() > kScanned) rehash(64, entries_.size());
        return kNew;
    }
    // Keeps the table at most half full, so a probe always meets a free slot: with 64 slots, the
    // 33rd key doubles it.
    if (2 * (indexed_ + 1) > table_.size()) rehash(table_.size() * 2, added);
    std::size_t at = TextHash{}(key) & (table_.size() - 1);
    for (;; at = (at + 1) & (table_.size() - 1)) {
        const std::size_t held = table_[at];
        if (held == 0) {
            table_[at] = added + 1;
            ++indexed_;
            return kNew;
        }
        ++comparisons_;
        if (entries_[held - 1].first == key) return held - 1;
    }
}

// A table of `size` slots (a power of two) for the entries before `end`.
void ObjectEntries::rehash(std::size_t size, std::size_t end) {
    table_.assign(size, 0);
    indexed_ = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (is_mark(entries_[i].first)) continue;
        std::size_t at = TextHash{}(entries_[i].first) & (size - 1);
        while (table_[at] != 0) at = (at + 1) & (size - 1);
        table_[at] = i + 1;
        ++indexed_;
    }
}

}  // namespace zavik::base
