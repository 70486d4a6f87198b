#pragma once
// A display monitor as the window getters report it.
#include <optional>
#include <string>

#include "runtime/size_position.hpp"

namespace zavik::runtime {

struct Monitor {
    std::optional<std::string> name;
    PhysicalSize size;
    PhysicalPosition position;  // of its top-left corner on the virtual desktop
    double scale_factor = 1.0;
    bool operator==(const Monitor&) const = default;
};

}  // namespace zavik::runtime
