#pragma once
// The built-in window icon: the product's mark, a white "V" on a rounded
// teal square, 32 by 32 pixels of RGBA (rows top to bottom).
#include <array>
#include <cstddef>
#include <cstdint>

namespace zavik::config {

inline constexpr std::uint32_t kDefaultIconSize = 32;
inline constexpr std::size_t kDefaultIconBytes = std::size_t{kDefaultIconSize} * kDefaultIconSize * 4;

const std::array<std::uint8_t, kDefaultIconBytes>& default_icon_rgba();

}  // namespace zavik::config
