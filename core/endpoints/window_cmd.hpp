#pragma once
// The window module's commands: adjacently tagged by "cmd" and "data";
// "manage" carries a WindowManagerCmd, adjacently tagged by "type" and
// "payload". Also the payload and answer types of the window operations.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/decode.hpp"
#include "config/window_config.hpp"
#include "platform/toolkit/toolkit.hpp"
#include "runtime/size_position.hpp"

namespace zavik::core::endpoints::window {

// The runtime's own vocabularies, decoded from their wire names here.
using UserAttentionType = platform::toolkit::UserAttentionType;

// The one accepted form of a page's icon: RGBA bytes with their size.
struct IconDto {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const IconDto&) const = default;
};

// 35 shapes by name, 0 "default" .. 34 "rowresize".
using CursorShape = platform::toolkit::CursorShape;

// The 54 window operations in declaration order.
enum class WindowOp : std::uint8_t {
    ScaleFactor, InnerPosition, OuterPosition, InnerSize, OuterSize, IsFullscreen, IsMinimized, IsMaximized,
    IsFocused, IsDecorated, IsResizable, IsMaximizable, IsMinimizable, IsClosable, IsVisible, Title,
    CurrentMonitor, PrimaryMonitor, AvailableMonitors, Theme, Center, RequestUserAttention, SetResizable,
    SetMaximizable, SetMinimizable, SetClosable, SetTitle, Maximize, Unmaximize, ToggleMaximize, Minimize,
    Unminimize, Show, Hide, Close, SetDecorations, SetAlwaysOnTop, SetContentProtected, SetSize, SetMinSize,
    SetMaxSize, SetPosition, SetFullscreen, SetFocus, SetIcon, SetSkipTaskbar, SetCursorGrab, SetCursorVisible,
    SetCursorIcon, SetCursorPosition, SetIgnoreCursorEvents, StartDragging, Print, InternalToggleMaximize,
};
inline constexpr std::size_t kWindowOpCount = 54;
// The wire name of an operation ("scaleFactor" .. "__toggleMaximize").
std::string_view window_op_name(WindowOp op);

// One operation with its argument: none, a flag, a title, a size, an
// optional size (setMinSize, setMaxSize), a position, an optional attention
// kind, an icon or a cursor shape.
struct WindowManagerCmd {
    using Payload = std::variant<std::monostate, bool, std::string, runtime::Size, std::optional<runtime::Size>, runtime::Position,
                                 std::optional<UserAttentionType>, IconDto, CursorShape>;
    WindowOp op = WindowOp::ScaleFactor;
    Payload payload;
    bool operator==(const WindowManagerCmd&) const = default;
};

struct CreateWebview {
    config::WindowConfig options;
    bool operator==(const CreateWebview&) const = default;
};
struct Manage {
    std::optional<std::string> label;
    WindowManagerCmd cmd;
    bool operator==(const Manage&) const = default;
};

using Cmd = std::variant<CreateWebview, Manage>;

base::Decoded<Cmd> decode_window_cmd(const base::Json& value);
base::Decoded<Cmd> decode_window_cmd_buffered(const base::Json& value);
base::Decoded<Cmd> decode_window_cmd(base::DecodeContext ctx, const base::Json& value);

base::Decoded<WindowManagerCmd> decode_window_manager_cmd(base::DecodeContext ctx, const base::Json& value);
// A window operation's name to its index; else the unknown-variant error
// listing all 54 names.
base::Decoded<std::size_t> match_window_manager_cmd_name(std::string_view name);
base::Decoded<IconDto> decode_icon_dto(const base::Json& value);
// Never fails on a text: an unknown name is Default.
base::Decoded<CursorShape> decode_cursor_shape(const base::Json& value);
base::Decoded<std::optional<UserAttentionType>> decode_optional_user_attention_type(base::DecodeContext ctx, const base::Json* value);

// A monitor as the window getters report it.
struct Monitor {
    std::optional<std::string> name;
    runtime::PhysicalSize size;
    runtime::PhysicalPosition position;
    double scaleFactor = 1.0;
};
// {"name", "size", "position", "scaleFactor"} in this order.
base::Json serialize_monitor(const Monitor& monitor);

}  // namespace zavik::core::endpoints::window
