#pragma once
// Typed command results as the JSON values of replies, and a child's events
// as the JSON that the page's event function receives. Only results that
// hold paths can fail: a path that is not valid UTF-8 has no JSON text.
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "config/window_url.hpp"
#include "core/endpoints/window_cmd.hpp"
#include "core/errors/chained_error.hpp"
#include "core/services/command_event.hpp"
#include "runtime/size_position.hpp"

namespace zavik::core {

using ReplyJson = std::expected<base::Json, ChainedError>;

// Null when absent, else an array of the path texts.
ReplyJson into_reply_json_dialog_paths(const std::optional<std::vector<std::filesystem::path>>& paths);
ReplyJson into_reply_json_path(const std::filesystem::path& path);
// {"width", "height"} and {"x", "y"}.
ReplyJson into_reply_json_physical_size(runtime::PhysicalSize size);
ReplyJson into_reply_json_physical_position(runtime::PhysicalPosition position);
// A value that is not finite is null.
ReplyJson into_reply_json_number(double value);
ReplyJson into_reply_json_string(std::string_view text);
// "light" or "dark".
ReplyJson into_reply_json_display_text(config::WindowTheme theme);
// Null when absent, else {"name", "size", "position", "scaleFactor"}.
ReplyJson into_reply_json_monitor_option(const std::optional<endpoints::window::Monitor>& monitor);
ReplyJson into_reply_json_monitor_list(const std::vector<endpoints::window::Monitor>& monitors);

// {"event": kind, "payload": text or {"code", "signal"}}, in that order.
base::Json serialize_command_event(const services::CommandEvent& event);

}  // namespace zavik::core
