#pragma once
// The per-run invoke key: every page call must carry it. It reaches pages
// only inside the bridge script's closure and is never written to a log.
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace zavik::core {

// 16 bytes from the operating system's random source as 20 Z85 characters.
// The Z85 alphabet has no quote or backslash, so the key can stand in
// script text unescaped. A failing random source is fatal with
// "failed to generate invoke key".
std::string make_invoke_key();

// Compares a received key with the expected one in time that does not depend
// on where they differ.
bool invoke_key_matches(std::string_view received, std::string_view expected);

inline constexpr std::string_view kMissingInvokeKeyLine = "received ipc message without a __ZAVIK_INVOKE_KEY__";
inline constexpr std::string_view kWrongInvokeKeyLine = "received ipc message with a wrong __ZAVIK_INVOKE_KEY__";

// The key check of a page call: false for an absent or wrong key, after
// writing its line to `diagnostics`; neither line shows a key. The caller
// drops the call (CoreError::InvokeKey) without answering it.
bool check_invoke_key(const std::optional<std::string>& received, std::string_view expected, std::ostream& diagnostics);
// The same, writing to the standard error stream.
bool check_invoke_key(const std::optional<std::string>& received, std::string_view expected);

}  // namespace zavik::core
