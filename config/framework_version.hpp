#pragma once
// The version of the application-shell framework this program is built on:
// what the app module answers and what the self-updater reports.
#include <string_view>

namespace zavik::config {

inline constexpr std::string_view kZavikVersion = "1.8.3";

}  // namespace zavik::config
