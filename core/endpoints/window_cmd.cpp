/*
 * Turns a page's JSON into typed window commands. Decoding goes through two tagged layers: the
 * outer "cmd" with its "data" picks between creating and managing a window, and for the latter an
 * inner "type" with its "payload" names the operation. That operation decides how its payload is
 * read and which variant type is stored, and the code that runs the command relies on this
 * pairing. Name tables turn matched text into enum values by position, so their order is part of
 * the contract. A monitor is also written out as JSON here, for the answers.
 */
#include "core/endpoints/window_cmd.hpp"

#include "config/window_config_decode.hpp"
#include "core/endpoints/cmd_fields.hpp"

namespace zavik::core::endpoints::window {
namespace {

using base::Field;
using base::Presence;
using base::RecordLayout;

// Index 0 leads to createWebview in decode_window_cmd, and the other index is treated as manage.
constexpr std::string_view kCmdNames[] = {"createWebview", "manage"};
constexpr base::AdjacentTag kCmdTag{"cmd", "data", "adjacently tagged enum Cmd", kCmdNames};

// The position of a name is the numeric value of its WindowOp: the decoder casts the index to the
// enum, and window_op_name indexes back. A name inserted without its enumerator in the same place
// would shift all later operations. Too many names fail to compile, but too few leave empty names
// at the end.
constexpr std::string_view kOpNames[kWindowOpCount] = {
    "scaleFactor", "innerPosition", "outerPosition", "innerSize", "outerSize", "isFullscreen", "isMinimized",
    "isMaximized", "isFocused", "isDecorated", "isResizable", "isMaximizable", "isMinimizable", "isClosable",
    "isVisible", "title", "currentMonitor", "primaryMonitor", "availableMonitors", "theme", "center",
    "requestUserAttention", "setResizable", "setMaximizable", "setMinimizable", "setClosable", "setTitle",
    "maximize", "unmaximize", "toggleMaximize", "minimize", "unminimize", "show", "hide", "close",
    "setDecorations", "setAlwaysOnTop", "setContentProtected", "setSize", "setMinSize", "setMaxSize",
    "setPosition", "setFullscreen", "setFocus", "setIcon", "setSkipTaskbar", "setCursorGrab", "setCursorVisible",
    "setCursorIcon", "setCursorPosition", "setIgnoreCursorEvents", "startDragging", "print", "__toggleMaximize",
};
constexpr base::AdjacentTag kOpTag{"type", "payload", "adjacently tagged enum WindowManagerCmd", kOpNames};

// The order must match UserAttentionType, since the matched index is cast to it: "Critical" is 0,
// "Informational" 1.
constexpr std::string_view kAttentionNames[] = {"Critical", "Informational"};
constexpr base::InternalTag kAttentionTag{"type", "internally tagged enum UserAttentionType", kAttentionNames};

// Indexed by CursorShape. The names must stay in lower case, because decode_cursor_shape lowers
// the page's text before comparing and a capital here would never match.
constexpr std::string_view kCursorNames[] = {
    "default", "crosshair", "hand", "arrow", "move", "text", "wait", "help", "progress", "notallowed", "contextmenu", "cell",
    "verticaltext", "alias", "copy", "nodrop", "grab", "grabbing", "allscroll", "zoomin", "zoomout", "eresize", "nresize",
    "neresize", "nwresize", "sresize", "seresize", "swresize", "wresize", "ewresize", "nsresize", "neswresize", "nwseresize",
    "colresize", "rowresize",
};

constexpr Field kCreateWebviewFields[] = {{"options"}};
// The callback in decode_window_cmd relies on this order: index 0 is the label, 1 the operation.
constexpr Field kManageFields[] = {{"label", Presence::optional}, {"cmd"}};
constexpr Field kSetIconFields[] = {{"icon"}};
constexpr Field kIconFields[] = {{"rgba"}, {"width"}, {"height"}};
constexpr RecordLayout kCreateWebviewLayout{"struct variant Cmd::CreateWebview", kCreateWebviewFields};
constexpr RecordLayout kManageLayout{"struct variant Cmd::Manage", kManageFields};
constexpr RecordLayout kSetIconLayout{"struct variant WindowManagerCmd::SetIcon", kSetIconFields};
constexpr RecordLayout kIconLayout{"struct IconDto", kIconFields};

// What each operation carries.
enum class PayloadKind { None, Flag, Text, Size, OptionalSize, Position, Attention, Icon, Cursor };

// Must agree with the type that run_window_manager_cmd reads for the same operation.
PayloadKind payload_kind(WindowOp op) {
    switch (op) {
        case WindowOp::RequestUserAttention: return PayloadKind::Attention;
        case WindowOp::SetResizable:
        case WindowOp::SetMaximizable:
        case WindowOp::SetMinimizable:
        case WindowOp::SetClosable:
        case WindowOp::SetDecorations:
        case WindowOp::SetAlwaysOnTop:
        case WindowOp::SetContentProtected:
        case WindowOp::SetFullscreen:
        case WindowOp::SetSkipTaskbar:
        case WindowOp::SetCursorGrab:
        case WindowOp::SetCursorVisible:
        case WindowOp::SetIgnoreCursorEvents: return PayloadKind::Flag;
        case WindowOp::SetTitle: return PayloadKind::Text;
        case WindowOp::SetSize: return PayloadKind::Size;
        case WindowOp::SetMinSize:
        case WindowOp::SetMaxSize: return PayloadKind::OptionalSize;
        case WindowOp::SetPosition:
        case WindowOp::SetCursorPosition: return PayloadKind::Position;
        case WindowOp::SetIcon: return PayloadKind::Icon;
        case WindowOp::SetCursorIcon: return PayloadKind::Cursor;
        // An operation not listed above counts as carrying nothing. A new setter left out here
        // would have no value stored, and its std::get would meet whatever the payload started as.
        default: return PayloadKind::None;
    }
}

// The operation's variant name in the reader's texts: its wire name with a
// capital first letter; "__toggleMaximize" is InternalToggleMaximize.
std::string window_op_variant(WindowOp op) {
    // The capital is made by arithmetic that holds only for a first letter from a to z. The
    // leading underscore of this wire name would turn into a question mark (95 - 97 + 65 = 63).
    if (op == WindowOp::InternalToggleMaximize) return "InternalToggleMaximize";
    std::string name(kOpNames[static_cast<std::size_t>(op)]);
    // For "setTitle" this is 115 - 97 + 65 = 83, which gives "SetTitle".
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

// The payload wraps the icon in an object with the single field "icon", so the field index is not
// needed.
Decoded<IconDto> decode_set_icon_payload(DecodeContext ctx, const Json& value) {
    IconDto icon;
    auto r = base::decode_record(ctx, value, kSetIconLayout, [&](std::size_t, const Json& v, DecodeContext) {
        return assign(icon, decode_icon_dto(v));
    });
    if (!r) return base::fail(std::move(r.error()));
    return icon;
}

// A null pointer means that the page sent no payload at all, while a JSON null is a payload that
// is present. Kinds that accept an absent payload are dealt with first, so that the rest can share
// one check before the pointer is dereferenced. It reads the operation from the command, which
// must therefore be set before the call.
Status decode_payload(WindowManagerCmd& cmd, const Json* payload, DecodeContext ctx) {
    auto kind = payload_kind(cmd.op);
    switch (kind) {
        case PayloadKind::None:
            if (payload == nullptr || payload->is_null()) return base::ok();
            return base::decode_no_content(payload, base::unit_variant("WindowManagerCmd", window_op_variant(cmd.op)));
        case PayloadKind::Attention: return assign(cmd.payload, decode_optional_user_attention_type(ctx, payload));
        case PayloadKind::OptionalSize:
            if (payload == nullptr || payload->is_null()) {
                // An empty optional of the right type has to be stored, as arg would throw if the
                // payload kept another alternative.
                cmd.payload = std::optional<runtime::Size>{};
                return base::ok();
            }
            {
                auto size = runtime::deserialize_size(ctx, *payload);
                if (!size) return base::fail(std::move(size.error()));
                cmd.payload = std::optional<runtime::Size>{*size};
                return base::ok();
            }
        default: break;
    }
    // From here on a payload is required. A JSON null passes this check and is left to the decoder
    // of its kind.
    if (payload == nullptr) return base::fail(base::missing_content(kOpTag));
    switch (kind) {
        case PayloadKind::Flag: return assign(cmd.payload, base::decode_bool(*payload));
        case PayloadKind::Text: return assign(cmd.payload, base::decode_string(*payload));
        case PayloadKind::Size: return assign(cmd.payload, runtime::deserialize_size(ctx, *payload));
        case PayloadKind::Position: return assign(cmd.payload, runtime::deserialize_position(ctx, *payload));
        case PayloadKind::Icon: return assign(cmd.payload, decode_set_icon_payload(ctx, *payload));
        // Only Cursor can get here: None, Attention and OptionalSize have returned in the first
        // switch.
        default: return assign(cmd.payload, decode_cursor_shape(*payload));
    }
}

}  // namespace

// The value is used as an index without a check, so it must be a real operation.
std::string_view window_op_name(WindowOp op) { return kOpNames[static_cast<std::size_t>(op)]; }

Decoded<std::size_t> match_window_manager_cmd_name(std::string_view name) { return base::match_variant_name(name, kOpNames); }

Decoded<IconDto> decode_icon_dto(const Json& value) {
    IconDto icon;
    auto r = base::decode_untagged("IconDto", {
        [&](DecodeContext ctx) -> Status {
            // Only the object form is a page's icon.
            if (!value.is_object()) return base::fail(base::invalid_type_of(value, kIconLayout.expecting));
            // The indices follow kIconFields: 0 the pixel bytes, 1 the width, 2 the height.
            return base::decode_record(ctx, value, kIconLayout, [&](std::size_t i, const Json& v, DecodeContext) -> Status {
                if (i == 0) return assign(icon.rgba, base::decode_byte_list(v));
                if (i == 1) return assign(icon.width, base::decode_u32(v));
                return assign(icon.height, base::decode_u32(v));
            });
        },
    });
    if (!r) return base::fail(std::move(r.error()));
    return icon;
}

// Matching ignores case: "NotAllowed" is lowered to "notallowed", found at index 9 and cast to
// that shape. Text that matches no name gives the default cursor and is not an error; only a value
// that doesn't decode as text fails.
Decoded<CursorShape> decode_cursor_shape(const Json& value) {
    auto text = base::decode_string(value);
    if (!text) return base::fail(std::move(text.error()));
    auto lower = base::unicode_lower(*text);
    for (std::size_t i = 0; i < std::size(kCursorNames); ++i) {
        if (kCursorNames[i] == lower) return static_cast<CursorShape>(i);
    }
    return CursorShape::Default;
}

Decoded<std::optional<UserAttentionType>> decode_optional_user_attention_type(DecodeContext ctx, const Json* value) {
    // Both an absent and a null payload succeed with an empty optional, so the caller needs no
    // check of its own.
    if (value == nullptr || value->is_null()) return std::optional<UserAttentionType>{};
    auto tagged = base::decode_internally_tagged(ctx, *value, kAttentionTag);
    if (!tagged) return base::fail(std::move(tagged.error()));
    if (auto r = decode_unit_command(*tagged); !r) return base::fail(std::move(r.error()));
    return std::optional<UserAttentionType>{static_cast<UserAttentionType>(tagged->index)};
}

Decoded<WindowManagerCmd> decode_window_manager_cmd(DecodeContext ctx, const Json& value) {
    WindowManagerCmd out;
    auto r = base::decode_adjacently_tagged(ctx, value, kOpTag, [&](std::size_t op, const Json* payload, DecodeContext c) {
        // Set before the payload is decoded, because decode_payload chooses the payload's type by
        // it.
        out.op = static_cast<WindowOp>(op);
        return decode_payload(out, payload, c);
    });
    if (!r) return base::fail(std::move(r.error()));
    return out;
}

Decoded<Cmd> decode_window_cmd(DecodeContext ctx, const Json& value) {
    Cmd out;
    auto r = base::decode_adjacently_tagged(ctx, value, kCmdTag, [&](std::size_t variant, const Json* data, DecodeContext c) -> Status {
        // Both commands need their "data", so its absence is refused once for the two.
        if (data == nullptr) return base::fail(base::missing_content(kCmdTag));
        if (variant == 0) {
            CreateWebview create;
            auto s = base::decode_record(c, *data, kCreateWebviewLayout, [&](std::size_t, const Json& v, DecodeContext cc) {
                return assign(create.options, config::decode_window_config(cc, v));
            });
            if (!s) return s;
            // The result is assigned only after the whole record has decoded.
            out = std::move(create);
            return base::ok();
        }
        Manage manage;
        auto s = base::decode_record(c, *data, kManageLayout, [&](std::size_t i, const Json& v, DecodeContext cc) -> Status {
            // A label that is absent stays nullopt, which manage_target takes as the calling
            // window.
            if (i == 0) return assign(manage.label, base::decode_string(v));
            return assign(manage.cmd, decode_window_manager_cmd(cc, v));
        });
        if (!s) return s;
        out = std::move(manage);
        return base::ok();
    });
    if (!r) return base::fail(std::move(r.error()));
    return out;
}

// Same decoding in both; the direct or held context is what differs, and it is passed down through
// the nested records.
Decoded<Cmd> decode_window_cmd(const Json& value) { return decode_window_cmd(DecodeContext::direct(), value); }
Decoded<Cmd> decode_window_cmd_buffered(const Json& value) { return decode_window_cmd(DecodeContext::held(), value); }

Json serialize_monitor(const Monitor& monitor) {
    Json out = Json::object();
    // The key is written even for a monitor without a name, with null as its value, so the object
    // has the same four keys each time.
    out["name"] = monitor.name ? Json(*monitor.name) : Json(nullptr);
    out["size"] = runtime::serialize_physical_size(monitor.size);
    out["position"] = runtime::serialize_physical_position(monitor.position);
    out["scaleFactor"] = monitor.scaleFactor;
    return out;
}

}  // namespace zavik::core::endpoints::window
