#pragma once
// Building JSON objects member by member without the ordered map's search.
#include <string>
#include <utility>

#include "base/json.hpp"

namespace zavik::base {

// Appends a member whose key the object does not hold yet, without the
// ordered map's search for it (a linear one per key): code that knows its
// keys are distinct builds a wide object in time linear in its size.
inline void append_new_member(Json::object_t& members, std::string key, Json value) {
    static_cast<Json::object_t::Container&>(members).emplace_back(std::move(key), std::move(value));
}

}  // namespace zavik::base
