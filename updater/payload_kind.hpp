#pragma once
// What an update package holds, told by its first bytes.
#include <cstdint>
#include <optional>
#include <span>

namespace zavik::updater {

enum class PayloadKind { zip, executable, msi };

// None for anything that is not a zip archive, an executable ("MZ") or a
// compound file (an MSI).
std::optional<PayloadKind> sniff_payload(std::span<const std::uint8_t> payload);

}  // namespace zavik::updater
