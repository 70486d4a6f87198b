/*
 * Keeps header pairs in a vector, which alone decides order and equality, beside a lazily built
 * set of names that tells `set` whether an erasing pass is needed.
 */
#include "core/endpoints/http_header_list.hpp"

#include <unordered_set>

namespace zavik::core::endpoints::http {

struct HeaderList::Index {
    std::unordered_set<std::string> names;
};

HeaderList::HeaderList() = default;
HeaderList::HeaderList(std::vector<value_type> pairs) : pairs_(std::move(pairs)) {}
HeaderList::HeaderList(std::initializer_list<value_type> pairs) : pairs_(pairs) {}
HeaderList::HeaderList(const HeaderList& other) : pairs_(other.pairs_) {}
HeaderList::HeaderList(HeaderList&& other) noexcept = default;
HeaderList& HeaderList::operator=(const HeaderList& other) {
    if (this != &other) {
        pairs_ = other.pairs_;
        // The old index may lack names of the new pairs, and `set` would then append a second pair
        // instead of replacing the first.
        index_.reset();
    }
    return *this;
}
HeaderList& HeaderList::operator=(HeaderList&& other) noexcept = default;
// Defined here because destroying the unique_ptr needs Index to be a complete type.
HeaderList::~HeaderList() = default;

void HeaderList::set(std::string name, std::string value) {
    if (!index_) {
        index_ = std::make_unique<Index>();
        index_->names.reserve(pairs_.size() + 1);
        for (const auto& pair : pairs_) index_->names.insert(pair.first);
    }
    if (index_->names.contains(name)) {
        // A repeat moves the name last; only a repeat pays for the pass.
        std::erase_if(pairs_, [&](const value_type& pair) { return pair.first == name; });
    } else {
        // Copied, as `name` is still to be moved into the pair below.
        index_->names.insert(name);
    }
    pairs_.emplace_back(std::move(name), std::move(value));
}

std::vector<HeaderList::value_type> HeaderList::release() {
    index_.reset();
    return std::exchange(pairs_, {});
}

}  // namespace zavik::core::endpoints::http
