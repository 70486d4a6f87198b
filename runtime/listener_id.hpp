#pragma once
#include <array>
#include <cstdint>

namespace zavik::runtime {

// A random (version 4) UUID in its 16-byte form.
using ListenerId = std::array<std::uint8_t, 16>;

// From the OS random source; fatal when the source fails.
ListenerId new_listener_id();

}  // namespace zavik::runtime
