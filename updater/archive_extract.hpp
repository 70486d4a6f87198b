#pragma once
// Unpacking a zip update package into the work folder, entry by entry.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "core/errors/api_error.hpp"

namespace zavik::updater {

// The most bytes a package may unpack to.
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{2} << 30;

// Every entry lands inside `folder`: a name that is not UTF-8 is ApiError
// Utf8; an absolute name, a drive, a ".." component, a "\" in the name, a
// link entry or more than `max_bytes` of content is ApiError Io and nothing
// of that entry is written; archive faults are ApiError Zip.
std::expected<void, core::ApiError> extract_update_archive(std::span<const std::uint8_t> zip,
                                                           const std::filesystem::path& folder,
                                                           std::uint64_t max_bytes = kMaxUnpackedBytes);

}  // namespace zavik::updater
