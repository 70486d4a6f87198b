/*
 * Decodes JSON calls for the window module and checks the typed command or the exact error text
 * that comes back. A call passes through nested layers: the outer cmd and data choose between
 * creating a window and managing one, and a manage call holds a second pair, type and payload,
 * that names the operation and its argument. Successful decodes are unpacked with std::get, which
 * throws if the decoder chose another alternative. The failure and repeated-key tables then go
 * through the same layers, because the order of keys and the form of each layer decide which error
 * is reported first.
 */
#include "tests/core/cmd_test_util.hpp"

using namespace cmdtest;
namespace window = zavik::core::endpoints::window;
namespace runtime = zavik::runtime;

namespace {

// Throws std::bad_variant_access if the call decodes to something other than a manage command,
// which fails the test that made it.
window::Manage manage_of(const char* json) { return std::get<window::Manage>(decode_as<window::Cmd>(ModuleKind::Window, json)); }

}  // namespace

TEST(WindowCmd, CreateWebview) {
    auto c = std::get<window::CreateWebview>(decode_as<window::Cmd>(ModuleKind::Window,
        R"({"cmd":"createWebview","data":{"options":{"label":"second","url":"https://example.com","min-width":300}}})"));
    // Window options accept hyphenated keys, so "min-width" fills minWidth, and the integer 300 is
    // widened to a floating-point value.
    EXPECT_EQ(c.options.label, "second");
    // The address is parsed and not kept as raw text, which is why an empty path comes back as
    // "/".
    EXPECT_EQ(c.options.url.text(), "https://example.com/");
    EXPECT_EQ(c.options.minWidth, 300.0);
    // Here data comes first and is an array whose single element is the options. An empty options
    // object is valid, and each field it leaves out takes the value of a default-built
    // WindowConfig.
    c = std::get<window::CreateWebview>(decode_as<window::Cmd>(ModuleKind::Window, R"({"data":[{}],"cmd":"createWebview"})"));
    EXPECT_EQ(c.options, zavik::config::WindowConfig{});
}

TEST(WindowCmd, ManageOperations) {
    // The key cmd appears at two levels: the outer one selects manage, and the one inside data
    // holds the operation.
    auto m = manage_of(R"({"cmd":"manage","data":{"label":"main","cmd":{"type":"setTitle","payload":"Hello"}}})");
    EXPECT_EQ(m.label, "main");
    EXPECT_EQ(m.cmd.op, window::WindowOp::SetTitle);
    EXPECT_EQ(std::get<std::string>(m.cmd.payload), "Hello");

    m = manage_of(R"({"cmd":"manage","data":{"cmd":{"type":"center"}}})");
    // The label is optional, and a call without one decodes to an empty label. An explicit null is
    // accepted as well, as in the next call.
    EXPECT_FALSE(m.label);
    EXPECT_EQ(m.cmd.op, window::WindowOp::Center);
    // An operation in array form is a pair, so one without an argument still needs the null.
    // ["center"] alone is refused in the failure rows.
    EXPECT_EQ(manage_of(R"({"cmd":"manage","data":{"label":null,"cmd":["center",null]}})").cmd.op, window::WindowOp::Center);
    // The name in the call and the enumerator differ here, so the mapping cannot be derived from
    // the enumerator's spelling.
    EXPECT_EQ(manage_of(R"({"cmd":"manage","data":{"cmd":["__toggleMaximize",null]}})").cmd.op, window::WindowOp::InternalToggleMaximize);

    // A minimum size may be missing altogether and then decodes to an empty optional. The same
    // omission for setSize is an error, because its payload is not optional.
    m = manage_of(R"({"cmd":"manage","data":{"cmd":{"type":"setMinSize"}}})");
    EXPECT_EQ(std::get<std::optional<runtime::Size>>(m.cmd.payload), std::nullopt);
    // The payload comes ahead of its type and must be kept until the operation is known. A logical
    // size may have a fraction such as 800.5, which a physical size refuses.
    m = manage_of(R"({"cmd":"manage","data":{"cmd":{"payload":{"type":"Logical","data":{"width":800.5,"height":2}},"type":"setMaxSize"}}})");
    EXPECT_EQ(std::get<std::optional<runtime::Size>>(m.cmd.payload), runtime::Size(runtime::LogicalSize{800.5, 2}));
    // Physical positions are signed, so -20 is kept, while a physical size of -20 is refused as
    // outside u32.
    m = manage_of(R"({"cmd":"manage","data":{"cmd":{"type":"setPosition","payload":{"type":"Physical","data":{"x":-20,"y":0}}}}})");
    EXPECT_EQ(std::get<runtime::Position>(m.cmd.payload), runtime::Position(runtime::PhysicalPosition{-20, 0}));
    // Unknown keys beside the type, such as x here, are ignored.
    m = manage_of(R"({"cmd":"manage","data":{"cmd":{"type":"requestUserAttention","payload":{"type":"Critical","x":1}}}})");
    EXPECT_EQ(std::get<std::optional<window::UserAttentionType>>(m.cmd.payload), window::UserAttentionType::Critical);
    m = manage_of(R"({"cmd":"manage","data":{"cmd":{"type":"requestUserAttention","payload":null}}})");
    EXPECT_EQ(std::get<std::optional<window::UserAttentionType>>(m.cmd.payload), std::nullopt);
    // The bytes are taken as sent: six of them decode next to a width and height of 1, so this
    // step does not compare their number with the dimensions.
    m = manage_of(R"({"cmd":"manage","data":{"cmd":{"type":"setIcon","payload":{"icon":{"rgba":[1,2,3,4,5,6],"width":1,"height":1}}}}})");
    EXPECT_EQ(std::get<window::IconDto>(m.cmd.payload), (window::IconDto{{1, 2, 3, 4, 5, 6}, 1, 1}));
    m = manage_of(R"({"cmd":"manage","data":{"cmd":{"type":"setFullscreen","payload":true}}})");
    EXPECT_TRUE(std::get<bool>(m.cmd.payload));

    // Names match whatever their case, so "notAllowed" and "ROWRESIZE" are found, but punctuation
    // counts and "not-allowed" is not. An unknown or empty name falls back to Default and is not
    // an error; only a value that is no string fails, as the setCursorIcon row below shows.
    struct Cursor {
        const char* name;
        window::CursorShape shape;
    } cursors[] = {{"Hand", window::CursorShape::Hand}, {"notAllowed", window::CursorShape::NotAllowed},
                   {"NotAllowed", window::CursorShape::NotAllowed}, {"not-allowed", window::CursorShape::Default},
                   {"pointer", window::CursorShape::Default}, {"", window::CursorShape::Default},
                   {"ROWRESIZE", window::CursorShape::RowResize}};
    for (const auto& c : cursors) EXPECT_EQ(*window::decode_cursor_shape(Json(c.name)), c.shape) << c.name;
    // The reverse direction, from operation to the name used in calls, must give back the same
    // spelling the decoder accepts, leading underscores included.
    EXPECT_EQ(window::window_op_name(window::WindowOp::ScaleFactor), "scaleFactor");
    EXPECT_EQ(window::window_op_name(window::WindowOp::InternalToggleMaximize), "__toggleMaximize");
}

TEST(WindowCmd, Failures) {
    // The names stand in declaration order, which also fixes the numeric index of each operation.
    // Counting from 0, setSize is 38, the number used in one of the rows below. Adding or moving
    // an operation changes both this text and those indexes.
    const char* kUnknownDevtools =
        "unknown variant `__toggleDevtools`, expected one of `scaleFactor`, `innerPosition`, `outerPosition`, `innerSize`, `outerSize`, `isFullscreen`, `isMinimized`, `isMaximized`, `isFocused`, `isDecorated`, `isResizable`, `isMaximizable`, `isMinimizable`, `isClosable`, `isVisible`, `title`, `currentMonitor`, `primaryMonitor`, `availableMonitors`, `theme`, `center`, `requestUserAttention`, `setResizable`, `setMaximizable`, `setMinimizable`, `setClosable`, `setTitle`, `maximize`, `unmaximize`, `toggleMaximize`, `minimize`, `unminimize`, `show`, `hide`, `close`, `setDecorations`, `setAlwaysOnTop`, `setContentProtected`, `setSize`, `setMinSize`, `setMaxSize`, `setPosition`, `setFullscreen`, `setFocus`, `setIcon`, `setSkipTaskbar`, `setCursorGrab`, `setCursorVisible`, `setCursorIcon`, `setCursorPosition`, `setIgnoreCursorEvents`, `startDragging`, `print`, `__toggleMaximize`";
    // An icon has no tag to say which form was meant, so whatever is wrong inside it, be it a
    // path, a bare byte array or a missing height, ends in this one text. A payload with no icon
    // key at all fails earlier, with its own message.
    const char* no_icon = "data did not match any variant of untagged enum IconDto";
    // Rows with a third string have both tags ahead of their content. Once data precedes cmd, or
    // payload precedes type, the content has to be buffered and both routes give the same text, as
    // the two setSize rows with a single message show. The last row sends window options by
    // position with 34 entries, one more than the 33 fields.
    check_rows(ModuleKind::Window, {
        {R"({"cmd":"manage"})", "missing field `data`"},
        {R"({"data":{}})", "missing field `cmd`"},
        {R"({"cmd":"manage","data":{"label":"x"}})", "missing field `cmd`"},
        {R"({"cmd":"createWebview","data":{}})", "missing field `options`"},
        {R"({"cmd":"createWebview","data":[]})", "invalid length 0, expected struct variant Cmd::CreateWebview with 1 element"},
        {R"({"cmd":"setTitle","data":{}})", "unknown variant `setTitle`, expected `createWebview` or `manage`"},
        {R"({"cmd":"manage","data":{"cmd":{"type":"setTitle"}}})", "missing field `payload`"},
        {R"({"cmd":"manage","data":{"cmd":{"type":"setTitle","payload":1}}})", "invalid type: integer `1`, expected a string"},
        // An operation without payload takes only null, named as its variant.
        {R"({"cmd":"manage","data":{"cmd":{"type":"center","payload":1}}})", "invalid type: integer `1`, expected unit variant WindowManagerCmd::Center"},
        {R"({"cmd":"manage","data":{"cmd":{"payload":{},"type":"scaleFactor"}}})", "invalid type: map, expected unit variant WindowManagerCmd::ScaleFactor"},
        {R"({"cmd":"manage","data":{"cmd":{"type":"isFullscreen","payload":{}}}})", "invalid type: map, expected unit variant WindowManagerCmd::IsFullscreen"},
        {R"({"cmd":"manage","data":{"cmd":["print",true]}})", "invalid type: boolean `true`, expected unit variant WindowManagerCmd::Print"},
        {R"({"cmd":"manage","data":{"cmd":["__toggleMaximize","x"]}})", "invalid type: string \"x\", expected unit variant WindowManagerCmd::InternalToggleMaximize"},
        {R"({"cmd":"manage","data":{"cmd":{"type":"startDragging","payload":[]}}})", "invalid type: sequence, expected unit variant WindowManagerCmd::StartDragging"},
        {R"({"cmd":"manage","data":{"cmd":{"type":"setFocus","payload":1.5}}})", "invalid type: floating point `1.5`, expected unit variant WindowManagerCmd::SetFocus"},
        {R"({"cmd":"manage","data":{"cmd":["center"]}})", "invalid length 1, expected adjacently tagged enum WindowManagerCmd"},
        {R"({"cmd":"manage","data":{"cmd":{"type":"setSize"}}})", "missing field `payload`"},
        {R"({"cmd":"manage","data":{"cmd":{"type":"setSize","payload":{"type":"Physical","data":{"width":800.5,"height":1}}}}})",
         "invalid type: floating point `800.5`, expected u32"},
        {R"({"cmd":"manage","data":{"cmd":{"type":"setSize","payload":{"type":"Physical","data":{"width":-20,"height":1}}}}})",
         "invalid value: integer `-20`, expected u32"},
        {R"({"cmd":"manage","data":{"cmd":{"type":"setMinSize","payload":true}}})", "invalid type: boolean `true`, expected adjacently tagged enum Size"},
        {R"({"cmd":"manage","data":{"cmd":{"type":"requestUserAttention","payload":{"type":"critical"}}}})",
         "unknown variant `critical`, expected `Critical` or `Informational`"},
        {R"({"cmd":"manage","data":{"cmd":{"type":"requestUserAttention","payload":{}}}})", "missing field `type`"},
        {R"({"cmd":"manage","data":{"cmd":{"type":"setIcon","payload":{"icon":"/icon.png"}}}})", no_icon},
        {R"({"cmd":"manage","data":{"cmd":{"type":"setIcon","payload":{"icon":[1,2,3,4]}}}})", no_icon},
        {R"({"cmd":"manage","data":{"cmd":{"type":"setIcon","payload":{"icon":{"rgba":[1],"width":1}}}}})", no_icon},
        {R"({"cmd":"manage","data":{"cmd":{"type":"setIcon","payload":{}}}})", "missing field `icon`"},
        {R"({"cmd":"manage","data":{"cmd":{"type":"setCursorIcon","payload":3}}})", "invalid type: integer `3`, expected a string"},
        {R"({"cmd":"manage","data":{"cmd":{"type":"__toggleDevtools"}}})", kUnknownDevtools},
        // Routes: the window command's content after its tag is read directly.
        {R"({"cmd":"manage","data":{"cmd":{"type":"setSize","payload":["Physical",[1,2,3]]}}})",
         "invalid length 3, expected 2 elements in sequence", "invalid length 3, expected fewer elements in array"},
        {R"({"data":{"cmd":{"type":"setSize","payload":["Physical",[1,2,3]]}},"cmd":"manage"})", "invalid length 3, expected 2 elements in sequence"},
        {R"({"cmd":"manage","data":{"cmd":{"payload":["Physical",[1,2,3]],"type":"setSize"}}})", "invalid length 3, expected 2 elements in sequence"},
        {R"({"cmd":"manage","data":{"cmd":[38,{"type":"Physical","data":[1,2]}]}})", kOk, "invalid type: integer `38`, expected variant identifier"},
        {R"({"cmd":"createWebview","data":{"options":["a","b",null,true,false,null,null,1,2,null,null,null,null,true,true,true,true,"t",false,true,false,false,true,true,false,false,false,null,"Visible",false,false,null,null,1]}})",
         "invalid length 34, expected 33 elements in sequence", "invalid length 34, expected fewer elements in array"},
    });
}

// Repeats are caught at every layer tried here, from the manage fields down to the width and
// height inside a size. Two types are refused even when each is a valid operation, since taking
// either one would be a guess about what the caller meant.
TEST(WindowCmd, RepeatedKeys) {
    // In the row with "label", "cmd":5 and a second "label", decoding stops at the 5 and never
    // gets to the repeat. With "width":100 followed by "width":"wide" the first value is fine, so
    // the repeated key is the error; with the values swapped, "wide" fails first.
    check_rows(ModuleKind::Window, {
        {R"({"cmd":"manage","data":{"label":"a","label":"b","cmd":{"type":"center"}}})", "duplicate field `label`"},
        {R"({"cmd":"manage","data":{"cmd":{"type":"setTitle","type":"center","payload":"x"}}})", "duplicate field `type`"},
        {R"({"cmd":"manage","data":{"cmd":{"type":"setTitle","payload":"x","payload":"y"}}})", "duplicate field `payload`"},
        {R"({"cmd":"createWebview","data":{"options":{"label":"a","label":"b"}}})", "duplicate field `label`"},
        {R"({"cmd":"manage","data":{"cmd":{"type":"setSize","payload":{"type":"Logical","data":{"width":1,"width":2,"height":1}}}}})", "duplicate field `width`"},
        // Read in the order sent: the repeat fails where it stands, its
        // value unread, and an invalid entry ahead of it fails first.
        {R"({"cmd":"manage","data":{"label":"a","label":1,"cmd":{"type":"center"}}})", "duplicate field `label`"},
        {R"({"cmd":"manage","data":{"label":"a","cmd":5,"label":"b"}})", "invalid type: integer `5`, expected adjacently tagged enum WindowManagerCmd"},
        {R"({"cmd":"manage","data":{"label":5,"label":"b","cmd":{"type":"center"}}})", "invalid type: integer `5`, expected a string"},
        {R"({"cmd":"createWebview","data":{"options":{"width":"wide","width":100}}})", "invalid type: string \"wide\", expected f64"},
        {R"({"cmd":"manage","data":{"cmd":{"type":"center"},"cmd":1}})", "duplicate field `cmd`"},
        {R"({"cmd":"createWebview","data":{"options":{"width":100,"width":"wide"}}})", "duplicate field `width`"},
        {R"({"cmd":"createWebview","data":{"options":{},"options":1}})", "duplicate field `options`"},
        {R"({"cmd":"manage","data":{"cmd":{"type":"setIcon","payload":{"icon":{"rgba":[],"width":0,"height":0},"icon":1}}}})", "duplicate field `icon`"},
        {R"({"cmd":"manage","data":{"cmd":{"type":"setSize","payload":{"type":"Physical","data":{"width":1,"height":1,"height":-1}}}}})", "duplicate field `height`"},
    });
}
