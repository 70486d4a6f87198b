#include "core/endpoints/reply_json.hpp"

#include <cmath>

#include "base/url_percent.hpp"

namespace zavik::core {
namespace {

using base::Json;

std::expected<Json, ChainedError> path_text(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (base::utf8_sanitize(text) != text) {
        return std::unexpected(ChainedError("path contains invalid UTF-8 characters"));
    }
    return Json(text);
}

Json optional_number(const std::optional<std::int32_t>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

ReplyJson into_reply_json_dialog_paths(const std::optional<std::vector<std::filesystem::path>>& paths) {
    if (!paths) {
        return Json(nullptr);
    }
    Json array = Json::array();
    for (const auto& path : *paths) {
        auto text = path_text(path);
        if (!text) {
            return text;
        }
        array.push_back(std::move(*text));
    }
    return array;
}

ReplyJson into_reply_json_path(const std::filesystem::path& path) { return path_text(path); }

ReplyJson into_reply_json_physical_size(runtime::PhysicalSize size) {
    return runtime::serialize_physical_size(size);
}

ReplyJson into_reply_json_physical_position(runtime::PhysicalPosition position) {
    return runtime::serialize_physical_position(position);
}

ReplyJson into_reply_json_number(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

ReplyJson into_reply_json_string(std::string_view text) { return Json(std::string(text)); }

ReplyJson into_reply_json_display_text(config::WindowTheme theme) { return Json(std::string(config::theme_text(theme))); }

ReplyJson into_reply_json_monitor_option(const std::optional<endpoints::window::Monitor>& monitor) {
    return monitor ? endpoints::window::serialize_monitor(*monitor) : Json(nullptr);
}

ReplyJson into_reply_json_monitor_list(const std::vector<endpoints::window::Monitor>& monitors) {
    Json array = Json::array();
    for (const auto& monitor : monitors) {
        array.push_back(endpoints::window::serialize_monitor(monitor));
    }
    return array;
}

Json serialize_command_event(const services::CommandEvent& event) {
    Json out = Json::object();
    std::visit(
        [&out](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, services::CommandStdout>) {
                out["event"] = "Stdout";
                out["payload"] = e.line;
            } else if constexpr (std::is_same_v<E, services::CommandStderr>) {
                out["event"] = "Stderr";
                out["payload"] = e.line;
            } else if constexpr (std::is_same_v<E, services::CommandError>) {
                out["event"] = "Error";
                out["payload"] = e.message;
            } else {
                Json payload = Json::object();
                payload["code"] = optional_number(e.code);
                payload["signal"] = optional_number(e.signal);
                out["event"] = "Terminated";
                out["payload"] = std::move(payload);
            }
        },
        event);
    return out;
}

}  // namespace zavik::core
