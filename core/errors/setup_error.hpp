#pragma once
// What the application's setup hook failed with, owned as a boxed error.
#include <string>
#include <utility>

#include "base/boxed_error.hpp"

namespace zavik::core {

struct SetupError {
    base::BoxedError error;

    explicit SetupError(base::BoxedError e) : error(std::move(e)) {}
    template <base::BoxableError E>
    static SetupError from(const E& e) { return SetupError(base::BoxedError::from(e)); }

    std::string message() const { return error.message(); }
    std::string debug() const { return "SetupError(" + error.debug() + ")"; }
    bool operator==(const SetupError&) const = default;
};

}  // namespace zavik::core
