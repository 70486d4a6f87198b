#pragma once
// Diagnostics: one line per record on the error stream, "[LEVEL target] text".
#include <string_view>

namespace zavik::base {

enum class LogLevel { Error, Warn, Info, Debug };

void log(LogLevel level, std::string_view target, std::string_view text);
inline void log_error(std::string_view target, std::string_view text) { log(LogLevel::Error, target, text); }
inline void log_warn(std::string_view target, std::string_view text) { log(LogLevel::Warn, target, text); }
inline void log_info(std::string_view target, std::string_view text) { log(LogLevel::Info, target, text); }

}  // namespace zavik::base
