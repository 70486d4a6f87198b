#pragma once
// Fetching an accepted release's package, then verifying and installing it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/updater_error.hpp"
#include "updater/update_check.hpp"

namespace zavik::updater {

using ChunkCallback = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;
using DownloadedCallback = std::function<void()>;

// "404 Not Found"; a code without a standard phrase gets
// "<unknown status code>".
std::string status_with_reason(std::uint16_t status);

// Downloads the package (at most five redirects), reporting every chunk
// before it is kept and the end of the body, verifies its signature with the
// key text and installs it. Returns only on failure where an installer can
// run; the host's own target answers UnsupportedLinuxPackage after
// verification.
std::expected<void, core::UpdaterError> download_and_install_update(const UpdateOffer& offer,
                                                                    std::string_view key_text,
                                                                    const ChunkCallback& on_chunk,
                                                                    const DownloadedCallback& on_downloaded);

}  // namespace zavik::updater
