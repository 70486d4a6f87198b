// The window table, clipboard and global shortcuts on the GTK backend, read
// back from the X server (xprop, xwininfo, xdotool) or from GDK itself.
// Prints one "CHECK name ok|FAIL detail" line per check and exits through
// the runtime once its windows are closed (status 1 if any check failed).
#include <dirent.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "gui_check.hpp"
#include "gui_holdings.hpp"
#include "platform/toolkit/gtk/gtk_toolkit.hpp"
#include "platform/toolkit/gtk/x11_calls.hpp"
#include "runtime/clipboard.hpp"
#include "runtime/dispatch.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/global_shortcut.hpp"
#include "runtime/window_creation.hpp"

// Xlib last, for the input-shape read: its macros clash with our names.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#undef CursorShape

namespace rt = zavik::runtime;
namespace tk = zavik::platform::toolkit;
using namespace std::chrono_literals;

namespace {

// Runs the command through the shell and returns its output with stderr mixed in. The exit status
// is dropped and a failed popen gives an empty string, so callers judge by the text alone, and an
// error message shows up in the detail of the check.
std::string sh(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) {
            out.append(buffer, n);
        }
        pclose(pipe);
    }
    return out;
}

// Window managers answer asynchronously: poll until it holds.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = 3s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (holds()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    // One last try after the deadline, so that a condition whose own commands used up the limit,
    // or that came true during the last sleep, still counts.
    return holds();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The first integer after the label in xwininfo's output.
int xwininfo_value(const std::string& info, const std::string& label) {
    // atoi skips the blanks after the label, so "  Width: 500" with the label "Width:" gives 500.
    // A missing label gives -99999, which equals no size or position the checks expect.
    auto at = info.find(label);
    return at == std::string::npos ? -99999 : std::atoi(info.c_str() + at + label.size());
}

// Widths of the window manager's frame in pixels, in the order in which _NET_FRAME_EXTENTS lists
// them: left, right, top, bottom.
struct Frame {
    int left = 0, right = 0, top = 0, bottom = 0;
};
// xprop prints a line such as "_NET_FRAME_EXTENTS(CARDINAL) = 1, 1, 22, 5", and the scan starts
// behind the equals sign. If the property is not there, no equals sign is found and all four stay
// 0, so a window without a frame and one not yet framed look the same.
Frame frame_extents(std::uint64_t xid) {
    auto out = sh(fmt::format("xprop -id {} _NET_FRAME_EXTENTS", xid));
    Frame f;
    auto eq = out.find('=');
    if (eq != std::string::npos) {
        std::sscanf(out.c_str() + eq + 1, " %d, %d, %d, %d", &f.left, &f.right, &f.top, &f.bottom);
    }
    return f;
}

std::string xprop(std::uint64_t xid, const std::string& property) {
    return sh(fmt::format("xprop -id {} {}", xid, property));
}

std::string mouse_location() { return sh("xdotool getmouselocation"); }

// The coordinates stay at -1 if xdotool's answer does not have the expected form, so a failed read
// cannot match a place on the screen.
std::pair<int, int> mouse_xy() {
    int x = -1, y = -1;
    std::sscanf(mouse_location().c_str(), "x:%d y:%d", &x, &y);
    return {x, y};
}

std::string text_of(const rt::RuntimeError& error) { return error.message(); }

// Makes the detail text of a check from either side of the result: the error message if the getter
// failed, else the value in a form that fits its type. A type without a branch of its own shows as
// "?".
template <class T>
std::string shown(const std::expected<T, rt::RuntimeError>& value) {
    if (!value) return text_of(value.error());
    if constexpr (std::is_same_v<T, rt::PhysicalSize>) return fmt::format("{}x{}", value->width, value->height);
    else if constexpr (std::is_same_v<T, rt::PhysicalPosition>) return fmt::format("{},{}", value->x, value->y);
    else if constexpr (std::is_same_v<T, bool>) return *value ? "true" : "false";
    else if constexpr (std::is_same_v<T, std::string>) return *value;
    else return "?";
}

// Runs the function on the loop thread with the window's GTK widget and waits.
void with_widget(const rt::WindowDispatcher& d, std::function<void(GtkWindow*)> function) {
    // The call returns only after the function has run on the loop thread, or when the reply
    // channel gives up. That is why callers may capture their locals by reference and read the
    // results right afterwards.
    auto [sender, receiver] = rt::make_reply_channel<bool>();
    (void)rt::deliver_loop_message(
        d.context(), rt::LoopMessage(rt::LoopMessage::ForWindow{
                         d.window_id(), rt::WindowMessage{rt::WindowMessage::RunWithWebview{
                                            [function = std::move(function), reply = std::move(sender)](
                                                std::shared_ptr<tk::Webview> webview) mutable {
                                                // The cast is to a reference, so a window of another
                                                // backend would throw here and not hand a wrong
                                                // widget to the function.
                                                auto& host = dynamic_cast<tk::gtk::GtkToolkitWindow&>(webview->window());
                                                function(host.widget());
                                                reply.send(true);
                                            }}}}));
    (void)receiver.recv();
}

// GTK and GDK may be used on the loop thread only, while the checks run on a worker thread. This
// posts the function as a job and waits for its reply, so locals captured by reference can be read
// after the call.
void on_loop(const rt::LoopContext& context, std::function<void()> function) {
    auto [sender, receiver] = rt::make_reply_channel<bool>();
    (void)rt::deliver_loop_message(context, rt::LoopMessage(rt::LoopMessage::Job{
                                                [function = std::move(function), reply = std::move(sender)]() mutable {
                                                    function();
                                                    reply.send(true);
                                                }}));
    (void)receiver.recv();
}

// Answers every request with the same HTML, whatever address was asked for. The text is kept in
// the handler and copied into a new body each time, because the handler can be called more than
// once.
rt::SchemeHandler page(std::string html) {
    return [html = std::move(html)](const rt::SchemeRequest&) -> std::expected<rt::SchemeResponse, zavik::base::BoxedError> {
        auto builder = rt::response_builder_mimetype(rt::new_response_builder(), "text/html");
        return *rt::response_builder_body(std::move(builder), std::vector<std::uint8_t>(html.begin(), html.end()));
    };
}

// Builds a window whose page comes from the scheme handler registered on the same request, so no
// server and no files are needed. The title is also the text of the page.
rt::WindowRequest request(const std::string& label, const std::string& title, int width, int height) {
    zavik::config::WindowConfig config;
    config.title = title;
    config.width = width;
    config.height = height;
    auto made = rt::window_request_from_config(config, rt::webview_attributes_from_config(config), label);
    made->url = "zavik://localhost/index.html";
    rt::add_scheme_handler(*made, "zavik", page("<!doctype html><body style='background:#2a9d8f'>" + title));
    return std::move(*made);
}

// Compares the getters with what xwininfo says about the client window, which does not include the
// frame. The first checks read a window at rest; after each setter the condition is polled. The
// function leaves the window centred at 640x480, and state_checks builds on that size.
void geometry_checks(const rt::WindowDispatcher& d, std::uint64_t xid) {
    auto inner = d.get_inner_size();
    auto info = sh(fmt::format("xwininfo -id {}", xid));
    check("inner-size-is-x-client-size",
          inner && static_cast<int>(inner->width) == xwininfo_value(info, "Width:") &&
              static_cast<int>(inner->height) == xwininfo_value(info, "Height:"),
          shown(inner));
    auto inner_pos = d.get_inner_position();
    check("inner-position-is-x-client-origin",
          inner_pos && inner_pos->x == xwininfo_value(info, "Absolute upper-left X:") &&
              inner_pos->y == xwininfo_value(info, "Absolute upper-left Y:"),
          shown(inner_pos));
    auto f = frame_extents(xid);
    auto outer = d.get_outer_size();
    // With a frame of 1, 1, 22, 5 an inner size of 640x480 must give 642x507. The demand for a top
    // border above 0 keeps the check from passing on an unframed window, where both sizes would be
    // equal anyway.
    check("outer-size-adds-the-frame",
          outer && inner && outer->width == inner->width + f.left + f.right &&
              outer->height == inner->height + f.top + f.bottom && f.top > 0,
          fmt::format("{} frame {},{},{},{}", shown(outer), f.left, f.right, f.top, f.bottom));
    auto outer_pos = d.get_outer_position();
    // The frame's corner lies left of and above the client area: with a left border of 1 and a top
    // border of 22, a client origin of 101,142 belongs to the outer position 100,120.
    check("outer-position-is-the-frame-corner",
          outer_pos && inner_pos && outer_pos->x == inner_pos->x - f.left && outer_pos->y == inner_pos->y - f.top,
          shown(outer_pos));

    (void)d.set_size(rt::Size{rt::PhysicalSize{500, 400}});
    check("set-size", eventually([&] {
              auto i = sh(fmt::format("xwininfo -id {}", xid));
              return xwininfo_value(i, "Width:") == 500 && xwininfo_value(i, "Height:") == 400;
          }),
          shown(d.get_inner_size()));
    (void)d.set_size(rt::Size{rt::LogicalSize{520.4, 410.6}});
    // At the scale factor 1 of the test screen the logical size is only rounded to whole pixels:
    // 520.4 becomes 520 and 410.6 becomes 411.
    check("set-size-logical", eventually([&] { return d.get_inner_size() == std::expected<rt::PhysicalSize, rt::RuntimeError>(rt::PhysicalSize{520, 411}); }),
          shown(d.get_inner_size()));
    (void)d.set_position(rt::Position{rt::PhysicalPosition{100, 120}});
    // The position given to the setter is that of the frame, so the client area must land further
    // in by the left and top borders. The borders are read again on every try, because they belong
    // to the window manager.
    check("set-position-places-the-frame", eventually([&] {
              auto i = sh(fmt::format("xwininfo -id {}", xid));
              auto fr = frame_extents(xid);
              return xwininfo_value(i, "Absolute upper-left X:") == 100 + fr.left &&
                     xwininfo_value(i, "Absolute upper-left Y:") == 120 + fr.top &&
                     d.get_outer_position() ==
                         std::expected<rt::PhysicalPosition, rt::RuntimeError>(rt::PhysicalPosition{100, 120});
          }),
          shown(d.get_outer_position()));

    (void)d.set_min_size(rt::Size{rt::PhysicalSize{700, 500}});
    // The window is 520x411 at this point, below the new minimum on both axes. It must grow to
    // exactly 700x500 without another set_size call.
    check("min-size-grows-the-window", eventually([&] {
              return d.get_inner_size() == std::expected<rt::PhysicalSize, rt::RuntimeError>(rt::PhysicalSize{700, 500});
          }),
          shown(d.get_inner_size()));
    check("min-size-hint", contains(xprop(xid, "WM_NORMAL_HINTS"), "minimum size: 700 by 500"),
          xprop(xid, "WM_NORMAL_HINTS"));
    (void)d.set_min_size(std::nullopt);
    (void)d.set_max_size(rt::Size{rt::PhysicalSize{600, 450}});
    // The minimum of 700x500 was taken away first, since a maximum of 600x450 would contradict it.
    // The window, still 700x500, must now shrink by itself.
    check("max-size-shrinks-the-window", eventually([&] {
              return d.get_inner_size() == std::expected<rt::PhysicalSize, rt::RuntimeError>(rt::PhysicalSize{600, 450});
          }),
          shown(d.get_inner_size()));
    (void)d.set_max_size(std::nullopt);
    (void)d.set_size(rt::Size{rt::PhysicalSize{900, 650}});
    // 900x650 lies above the last maximum, so the window can only reach it if that bound is really
    // gone.
    check("bounds-removed", eventually([&] {
              return d.get_inner_size() == std::expected<rt::PhysicalSize, rt::RuntimeError>(rt::PhysicalSize{900, 650});
          }),
          shown(d.get_inner_size()) + " " + xprop(xid, "WM_NORMAL_HINTS"));

    (void)d.set_size(rt::Size{rt::PhysicalSize{640, 480}});
    // Centring works from the inner size, so the new size must have arrived before center is
    // called. With the old width of 900 the window would land at x = (1920-900)/2 = 510 and not at
    // 640.
    eventually([&] { return d.get_inner_size()->width == 640; });
    (void)d.center();
    // The outer corner lands where the inner size centres: (1920-640)/2, (1080-480)/2.
    check("center", eventually([&] {
              return d.get_outer_position() ==
                     std::expected<rt::PhysicalPosition, rt::RuntimeError>(rt::PhysicalPosition{640, 300});
          }),
          shown(d.get_outer_position()));
}

// Expects the 640x480 window that geometry_checks leaves behind. Each state is set, read from the
// X properties as well as from the getter, and taken back before the next one, so that a check
// does not start with the leftovers of another.
void state_checks(const rt::WindowDispatcher& d, std::uint64_t xid) {
    auto net_state = [&] { return xprop(xid, "_NET_WM_STATE"); };

    (void)d.set_title("héllo wörld");
    check("set-title", eventually([&] { return contains(xprop(xid, "_NET_WM_NAME"), "\"héllo wörld\""); }) &&
                           d.get_title() == std::expected<std::string, rt::RuntimeError>("héllo wörld"),
          shown(d.get_title()));
    sh(fmt::format("xprop -id {} -f _NET_WM_NAME 8u -set _NET_WM_NAME 'named outside'", xid));
    // The title was changed by xprop, past the dispatcher. The getter must therefore read the
    // window's present title and not return the one that was last set through it.
    check("title-read-fresh", eventually([&] {
              return d.get_title() == std::expected<std::string, rt::RuntimeError>("named outside");
          }),
          shown(d.get_title()));
    (void)d.set_title("");
    check("empty-title", eventually([&] { return d.get_title() == std::expected<std::string, rt::RuntimeError>(""); }),
          shown(d.get_title()));

    (void)d.set_resizable(false);
    // X11 has no flag of its own for a fixed size; it is expressed as a minimum and a maximum that
    // are equal, here both the current 640x480.
    check("not-resizable", d.get_is_resizable() == std::expected<bool, rt::RuntimeError>(false) && eventually([&] {
                               auto hints = xprop(xid, "WM_NORMAL_HINTS");
                               return contains(hints, "minimum size: 640 by 480") &&
                                      contains(hints, "maximum size: 640 by 480");
                           }),
          xprop(xid, "WM_NORMAL_HINTS"));
    (void)d.set_resizable(true);
    // The current size must no longer be announced as a maximum, or the window manager would go on
    // refusing to resize the window.
    check("resizable-again", d.get_is_resizable() == std::expected<bool, rt::RuntimeError>(true) &&
                                 eventually([&] { return !contains(xprop(xid, "WM_NORMAL_HINTS"), "maximum size"); }));

    // The buttons travel as the Motif functions hint (move 0x4, resize 0x2,
    // minimise 0x8, maximise 0x10, close 0x20; 0x1 all). Openbox reads the
    // hint but on purpose never lets it remove buttons, so the hint is what
    // is checked here.
    auto functions = [&] { return xprop(xid, "_MOTIF_WM_HINTS"); };
    (void)d.set_maximizable(false);
    // The first number is the flags word, in which 0x1 says that the functions field counts. 0x2e
    // is 0x2 + 0x4 + 0x8 + 0x20: resize, move, minimise and close, without maximise.
    check("not-maximizable", eventually([&] { return contains(functions(), "= 0x1, 0x2e,"); }) &&
                                 !*d.get_is_maximizable(),
          functions());
    (void)d.set_minimizable(false);
    (void)d.set_closable(false);
    // All three buttons are off now, and 0x6 leaves just move (0x4) and resize (0x2).
    check("no-buttons", eventually([&] { return contains(functions(), "= 0x1, 0x6,"); }) &&
                            !*d.get_is_maximizable() && !*d.get_is_minimizable() && !*d.get_is_closable(),
          functions());
    (void)d.set_maximizable(true);
    (void)d.set_minimizable(true);
    (void)d.set_closable(true);
    // With nothing forbidden, the functions field goes back to the single "all" bit and does not
    // list the functions one by one.
    check("all-buttons", eventually([&] { return contains(functions(), "= 0x1, 0x1,"); }) &&
                             *d.get_is_maximizable() && *d.get_is_minimizable() && *d.get_is_closable(),
          functions());

    (void)d.set_decorations(false);
    // The window manager removes the frame some time after the call, so the extents are polled;
    // the getter is asked once they have reached 0.
    check("undecorated", eventually([&] {
              auto f = frame_extents(xid);
              return f.top == 0 && f.left == 0;
          }) && d.get_is_decorated() == std::expected<bool, rt::RuntimeError>(false),
          xprop(xid, "_NET_FRAME_EXTENTS"));
    (void)d.set_decorations(true);
    check("decorated", eventually([&] { return frame_extents(xid).top > 0; }) && *d.get_is_decorated());

    (void)d.maximize();
    check("maximize", eventually([&] {
              return contains(net_state(), "_NET_WM_STATE_MAXIMIZED_VERT") && *d.get_is_maximized();
          }),
          net_state());
    (void)d.unmaximize();
    check("unmaximize", eventually([&] {
              return !contains(net_state(), "_NET_WM_STATE_MAXIMIZED_VERT") && !*d.get_is_maximized();
          }),
          net_state());

    (void)d.minimize();
    // Minimising shows in WM_STATE, which the window manager sets to Iconic, so this check reads
    // that property and not _NET_WM_STATE.
    check("minimize", eventually([&] {
              return contains(xprop(xid, "WM_STATE"), "Iconic") && *d.get_is_minimized();
          }),
          xprop(xid, "WM_STATE"));
    (void)d.unminimize();
    check("unminimize", eventually([&] {
              return contains(xprop(xid, "WM_STATE"), "Normal") && !*d.get_is_minimized();
          }),
          xprop(xid, "WM_STATE"));

    (void)d.set_fullscreen(true);
    (void)d.set_fullscreen(true);
    // Fullscreen was asked for twice in a row. The second request must change nothing: it may not
    // toggle the state back. The client area then covers the whole 1920x1080 screen.
    check("fullscreen", eventually([&] {
              auto i = sh(fmt::format("xwininfo -id {}", xid));
              return contains(net_state(), "_NET_WM_STATE_FULLSCREEN") && *d.get_is_fullscreen() &&
                     xwininfo_value(i, "Width:") == 1920 && xwininfo_value(i, "Height:") == 1080;
          }),
          net_state());
    (void)d.set_fullscreen(false);
    // A single call must be enough to leave again even after two to enter, and the width of 640
    // from before has to come back.
    check("windowed", eventually([&] {
              return !contains(net_state(), "_NET_WM_STATE_FULLSCREEN") && !*d.get_is_fullscreen() &&
                     d.get_inner_size()->width == 640;
          }),
          net_state() + shown(d.get_inner_size()));

    (void)d.set_always_on_top(true);
    (void)d.set_skip_taskbar(true);
    // Both are set before the first look, since they share one property: setting the second may
    // not drop the first.
    check("always-on-top-and-skip-taskbar", eventually([&] {
              auto s = net_state();
              return contains(s, "_NET_WM_STATE_ABOVE") && contains(s, "_NET_WM_STATE_SKIP_TASKBAR");
          }),
          net_state());
    (void)d.set_always_on_top(false);
    (void)d.set_skip_taskbar(false);
    check("normal-stacking-and-taskbar", eventually([&] {
              auto s = net_state();
              return !contains(s, "_NET_WM_STATE_ABOVE") && !contains(s, "_NET_WM_STATE_SKIP_TASKBAR");
          }),
          net_state());

    (void)d.hide();
    // A hidden window keeps its X id, so xwininfo can still be asked about it and reports it as
    // unmapped.
    check("hide", eventually([&] {
              return contains(sh(fmt::format("xwininfo -id {}", xid)), "IsUnMapped") && !*d.get_is_visible();
          }));
    (void)d.show();
    check("show", eventually([&] {
              return contains(sh(fmt::format("xwininfo -id {}", xid)), "IsViewable") && *d.get_is_visible();
          }));

    zavik::config::WindowIcon icon{{}, 24, 24};
    // Four bytes per pixel in the order red, green, blue, alpha, so the buffer ends up with 24 *
    // 24 * 4 = 2304 bytes, in step with the width and height given above.
    for (int i = 0; i < 24 * 24; ++i) icon.rgba.insert(icon.rgba.end(), {0x26, 0x46, 0x53, 0xff});
    check("set-icon-accepted", d.set_icon(icon).has_value());
    // xprop prints the icon's pixels along with its size, so the detail is cut to the first 80
    // characters.
    check("icon-on-the-window", eventually([&] { return contains(xprop(xid, "_NET_WM_ICON"), "24 x 24"); }),
          xprop(xid, "_NET_WM_ICON").substr(0, 80));

    // Nothing on X11 keeps a window out of screen capture: accepted, no effect.
    check("content-protection-accepted", d.set_content_protected(true).has_value());
    check("repaint-accepted", d.request_repaint().has_value());
}

// Needs a second window, because a window that is active gets no urgency hint. That window stays
// open after the function; its dispatcher goes out through other_out so that main can close it at
// the end. If it cannot be created, other_out stays empty and the remaining focus checks are left
// out.
void focus_checks(const rt::WindowDispatcher& d, std::uint64_t xid, const rt::LoopContext& context,
                  std::optional<rt::WindowDispatcher>& other_out) {
    // xdotool prints the window id in decimal. An error message does not start with a number and
    // gives 0, which is no window's id.
    auto active = [] { return std::strtoull(sh("xdotool getactivewindow").c_str(), nullptr, 10); };
    (void)d.set_focus();
    check("focused", eventually([&] { return active() == xid && *d.get_is_focused(); }),
          fmt::format("active {} ours {}", active(), xid));
    // Another window takes the focus.
    auto other = rt::create_window_from_handle(context, request("other", "Other Window", 300, 200));
    check("second-window", other.has_value());
    if (!other) return;
    other_out = other->dispatcher;
    // Nothing asks for this: opening the second window is enough to move the focus. The attention
    // checks below only mean something once our window is really in the background.
    check("focus-moves-away", eventually([&] { return !*d.get_is_focused() && active() != xid; }));
    (void)d.request_user_attention(rt::UserAttentionType::Critical);
    check("attention-on-background-window",
          eventually([&] { return contains(xprop(xid, "WM_HINTS"), "urgency hint"); }), xprop(xid, "WM_HINTS"));
    (void)d.request_user_attention(std::nullopt);
    check("attention-stopped", eventually([&] { return !contains(xprop(xid, "WM_HINTS"), "urgency hint"); }));
    (void)d.set_focus();
    check("set-focus", eventually([&] { return active() == xid && *d.get_is_focused(); }),
          fmt::format("active {} ours {}", active(), xid));
    (void)d.request_user_attention(rt::UserAttentionType::Critical);
    // The absence of something cannot be polled for, since it would hold at once. The pause gives
    // a wrongly set hint the time to show.
    std::this_thread::sleep_for(200ms);
    check("no-attention-on-the-active-window", !contains(xprop(xid, "WM_HINTS"), "urgency hint"));
}

void cursor_checks(const rt::WindowDispatcher& d, std::uint64_t xid) {
    // Reads the cursor set on the GDK window, on the loop thread. -1 remains only if the function
    // did not run, so it can be told apart from -2, a window without a cursor of its own.
    auto cursor_type = [&] {
        int type = -1;
        with_widget(d, [&](GtkWindow* window) {
            auto* cursor = gdk_window_get_cursor(gtk_widget_get_window(GTK_WIDGET(window)));
            type = cursor ? gdk_cursor_get_cursor_type(cursor) : -2;
        });
        return type;
    };
    (void)d.set_cursor_icon(rt::CursorShape::Text);
    // A themed cursor reports GDK_CURSOR_IS_PIXMAP; -2 is no cursor of our own.
    check("cursor-icon", cursor_type() != -2, std::to_string(cursor_type()));
    (void)d.set_cursor_visible(false);
    check("cursor-hidden", cursor_type() == GDK_BLANK_CURSOR, std::to_string(cursor_type()));
    (void)d.set_cursor_visible(true);
    (void)d.set_cursor_icon(rt::CursorShape::Default);
    // The default shape is expected as no cursor at all, so that the window takes over that of its
    // surroundings, and not as a cursor with the look of an arrow.
    check("cursor-default", cursor_type() == -2, std::to_string(cursor_type()));

    // Cursor positions count from the client area's origin, so (10, 20) must appear on the screen
    // at inner.x + 10, inner.y + 20. The value is used again for the grab below, so the window
    // must not move in between.
    auto inner = *d.get_inner_position();
    (void)d.set_cursor_position(rt::Position{rt::PhysicalPosition{10, 20}});
    check("cursor-position", eventually([&] { return mouse_xy() == std::pair{inner.x + 10, inner.y + 20}; }),
          mouse_location());

    (void)d.set_cursor_grab(true);
    // (5, 5) is in the corner of the screen. While the grab holds, the pointer has to stop within
    // the client area, whose right and bottom limits no longer belong to it.
    sh("xdotool mousemove 5 5");
    auto [gx, gy] = mouse_xy();
    auto size = *d.get_inner_size();
    check("cursor-grab-confines", gx >= inner.x && gy >= inner.y && gx < inner.x + static_cast<int>(size.width) &&
                                      gy < inner.y + static_cast<int>(size.height),
          mouse_location());
    (void)d.set_cursor_grab(false);
    sh("xdotool mousemove 5 5");
    // The same movement as before must now arrive exactly, which shows that the grab and not
    // xdotool held the pointer back.
    check("cursor-grab-released", mouse_xy() == std::pair{5, 5}, mouse_location());

    // Asks the X server for the window's input shape over a connection of its own, apart from
    // GDK's. No rectangles means that clicks pass through the window. An empty shape comes back as
    // a null list with a count of 0, hence the test before XFree.
    auto input_rectangles = [&] {
        int count = -1;
        with_widget(d, [&](GtkWindow*) {
            auto* display = XOpenDisplay(nullptr);
            int ordering = 0;
            if (auto* rects = XShapeGetRectangles(display, xid, ShapeInput, &count, &ordering)) XFree(rects);
            XCloseDisplay(display);
        });
        return count;
    };
    (void)d.set_ignore_cursor_events(true);
    check("ignore-cursor-events", eventually([&] { return input_rectangles() == 0; }),
          std::to_string(input_rectangles()));
    (void)d.set_ignore_cursor_events(false);
    check("cursor-events-again", eventually([&] { return input_rectangles() > 0; }));
}

// An X error that no trap takes is logged and the process goes on; a page's
// title, size and icon past the bounds reach the X server bounded.
void x_error_checks(const rt::WindowDispatcher& d, std::uint64_t xid) {
    // The counter belongs to the whole process, so only its change is judged: it must rise for the
    // error made on purpose and then stay the same for the oversized values below.
    const auto before = zavik::platform::toolkit::gtk::x11::untrapped_errors();
    on_loop(d.context(), [] {
        auto* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
        // A pixmap without pixels: BadValue.
        XCreatePixmap(display, DefaultRootWindow(display), 0, 0, 24);
        // X requests are buffered and their errors come back later. XSync waits until the server
        // has dealt with the request, so the error is counted before on_loop returns and the
        // counter is read again.
        XSync(display, False);
    });
    const auto after = zavik::platform::toolkit::gtk::x11::untrapped_errors();
    check("x-error-logged-not-fatal", after > before, fmt::format("{} then {}", before, after));
    check("alive-after-x-error", d.get_title().has_value());

    // Past the largest X request: BadLength without the bound.
    (void)d.set_title(std::string(17 * 1024 * 1024, 'z'));
    // The title of 17 MiB must come back as 65536 bytes. It consists of one-byte characters only,
    // so the cut falls exactly on the limit and cannot land inside a longer UTF-8 sequence.
    check("long-title-cut", eventually([&] {
              auto title = d.get_title();
              return title && title->size() == 65536 && xprop(xid, "_NET_WM_NAME").find("zzz") != std::string::npos;
          }),
          fmt::format("{}", d.get_title().value_or("").size()));
    (void)d.set_size(rt::Size{rt::PhysicalSize{4294967295u, 2147483647u}});
    // The upper limits are twice the 1920x1080 screen on each axis. The lower limit of 1000 makes
    // sure that the request was bounded and not simply ignored, as the window was smaller before.
    check("huge-size-held", eventually([&] {
              auto size = d.get_inner_size();
              return size && size->width > 1000 && size->width <= 3840 && size->height <= 2160;
          }),
          fmt::format("{}x{}", d.get_inner_size()->width, d.get_inner_size()->height));
    (void)d.set_size(rt::Size{rt::PhysicalSize{500, 400}});
    // Wait until the window is small again, so that errors caused by the huge size or by the way
    // back are counted before the comparison.
    eventually([&] { return d.get_inner_size() == std::expected<rt::PhysicalSize, rt::RuntimeError>(rt::PhysicalSize{500, 400}); });
    check("no-untrapped-x-error", zavik::platform::toolkit::gtk::x11::untrapped_errors() == after);
    (void)d.set_title("Zavik Window Test");
}

// Relies on an X server with a single 1920x1080 screen at the origin; the first check names that
// condition, so that a wrong setup can be told from a wrong getter. The window is moved off the
// screen for a while and centred again.
void monitor_checks(const rt::WindowDispatcher& d) {
    auto current = d.get_current_monitor();
    auto primary = d.get_primary_monitor();
    auto all = d.get_available_monitors();
    auto screen = sh("xdpyinfo | grep dimensions");
    auto is_screen = [&](const std::optional<rt::Monitor>& m) {
        return m && m->size == rt::PhysicalSize{1920, 1080} && m->position == rt::PhysicalPosition{0, 0} &&
               m->scale_factor == 1.0;
    };
    check("xvfb-screen", contains(screen, "1920x1080"), screen);
    check("current-monitor", current && is_screen(*current));
    check("primary-monitor", primary && is_screen(*primary));
    check("available-monitors", all && all->size() == 1 && is_screen((*all)[0]));
    (void)d.set_position(rt::Position{rt::PhysicalPosition{-3000, -3000}});
    // The move is asynchronous. Without this wait the getter could still see the old place and
    // pass without testing anything.
    eventually([&] { return d.get_outer_position()->x < -1000; });
    auto off = d.get_current_monitor();
    // At -3000,-3000 the window overlaps no monitor. The getter must still name one, the nearest,
    // and not return an empty result.
    check("off-screen-window-has-the-nearest-monitor", off && is_screen(*off));
    (void)d.center();
    check("scale-factor", d.get_scale_factor() == std::expected<double, rt::RuntimeError>(1.0));
    auto theme = d.get_theme();
    gboolean dark = FALSE;
    // The expected theme comes from the same GTK setting on the loop thread, so the check holds on
    // a light as well as on a dark desktop. g_object_get writes a gboolean, so the variable has to
    // be one and not a bool.
    on_loop(d.context(), [&] { g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr); });
    check("theme", theme && *theme == (dark ? zavik::config::WindowTheme::Dark : zavik::config::WindowTheme::Light));
}

// The empty string is part of the round trip because it has to come back as text that is present
// but empty, and not as a missing text or an error.
void clipboard_checks(rt::ClipboardCell& cell, const rt::LoopContext& context) {
    for (std::string text : {"héllo", ""}) {
        auto written = rt::clipboard_write_text(cell, text);
        auto read = rt::clipboard_read_text(cell);
        check("clipboard-round-trip:" + text, written && read && *read == text,
              read ? **read : read.error().message());
    }
    // Two writers at once: both succeed, one after the other.
    std::thread a([&] { check("clipboard-writer-a", rt::clipboard_write_text(cell, "writer a").has_value()); });
    std::thread b([&] { check("clipboard-writer-b", rt::clipboard_write_text(cell, "writer b").has_value()); });
    // Both writers must be finished before the clipboard is read, or the text could still change
    // after the check.
    a.join();
    b.join();
    auto last = rt::clipboard_read_text(cell);
    // The order of the two threads is open, so either text is right; a mixture, an empty text or
    // an error is not.
    check("clipboard-ends-with-one-writer", last && (*last == "writer a" || *last == "writer b"));
    // An image only, as another program would offer it.
    on_loop(context, [] {
        auto pixbuf = tk::gtk::gobject_ptr<GdkPixbuf>::adopt(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 4, 4));
        gdk_pixbuf_fill(pixbuf.get(), 0xff0000ff);
        gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf.get());
    });
    // The clipboard is not empty here but offers image formats only. A request for text must end
    // in the error and not in an empty string.
    auto image = rt::clipboard_read_text(cell);
    check("clipboard-image-only",
          !image && image.error().message() ==
                        "ClipboardError: The clipboard contents were not available in the requested format or the "
                        "clipboard is empty.",
          image ? "read " + **image : image.error().message());
}

// The clipboard owner of another process that takes its time to answer.
int run_slow_owner(int delay_ms) {
    gtk_init(nullptr, nullptr);
    // GTK takes plain function pointers here, so the lambdas cannot capture anything; the delay
    // and the flag are static for that reason.
    static int delay = delay_ms;
    static bool answered = false;
    GtkTargetEntry target{const_cast<gchar*>("UTF8_STRING"), 0, 0};
    gtk_clipboard_set_with_data(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), &target, 1,
        [](GtkClipboard*, GtkSelectionData* data, guint, gpointer) {
            // Sleeping in the callback stops this process's own main loop only. The reader is
            // another process and sees nothing but an owner that takes long to answer.
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            gtk_selection_data_set_text(data, "from a slow owner", -1);
            answered = true;
        },
        nullptr, nullptr);
    // The claim to the clipboard must have left for the X server before "ready" is printed, since
    // the parent starts reading on that word. stdout is a pipe here and buffered, so the line
    // needs its own flush too.
    gdk_display_flush(gdk_display_get_default());
    std::printf("ready\n");
    std::fflush(stdout);
    g_timeout_add(
        100, [](gpointer) -> gboolean {
            static int ticks = 0;
            // After the answer the loop runs on for a few ticks so that the text can still be
            // delivered. If nobody ever asks, the timer ends the process after about 20 seconds,
            // so it cannot be left behind.
            if ((answered && ++ticks > 5) || ++ticks > 200) gtk_main_quit();
            return G_SOURCE_CONTINUE;
        },
        nullptr);
    gtk_main();
    return 0;
}

// A read waits for another program's slow answer without holding the loop
// up: a getter from a third thread is answered while the read is pending.
void slow_owner_checks(rt::ClipboardCell& cell, const rt::WindowDispatcher& d) {
    // The program starts itself again with the argument that main turns into run_slow_owner. It
    // has to be another process, because an owner within this one would share the loop that the
    // check wants to see free.
    auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    FILE* owner = popen(fmt::format("'{}' slow-clipboard-owner 1500", self).c_str(), "r");
    char line[32] = {};
    // fgets blocks until the owner has reported that it holds the clipboard. At the end of the
    // output without that line, ready stays false and the checks are left out.
    bool ready = owner && std::fgets(line, sizeof line, owner) && std::string(line) == "ready\n";
    check("clipboard-slow-owner-started", ready);
    if (!ready) {
        if (owner) pclose(owner);
        return;
    }
    // The flag is atomic because it is looked at while the reader is still running. The result
    // itself is touched by this thread only after the join.
    std::atomic<bool> read_done{false};
    std::expected<std::optional<std::string>, rt::RuntimeError> read = std::nullopt;
    std::thread reader([&] {
        read = rt::clipboard_read_text(cell);
        read_done = true;
    });
    // The read has to be under way before the getter is called. With the owner's delay of 1500 ms,
    // about 1200 ms remain in which the title must arrive.
    std::this_thread::sleep_for(300ms);
    auto title = d.get_title();
    // Looked at right after the getter returned: had the getter been held up until the clipboard
    // answered, the read would be done by now and the check would fail.
    bool pending_while_answered = !read_done.load();
    check("loop-answers-while-clipboard-read-waits", title.has_value() && pending_while_answered,
          fmt::format("title {} read {}", shown(title), read_done.load() ? "already done" : "pending"));
    reader.join();
    check("clipboard-slow-owner-text", read && *read == "from a slow owner",
          read ? read->value_or("(absent)") : read.error().message());
    // pclose waits for the owner, which quits by itself a few ticks after its answer.
    pclose(owner);
}

// Where a widget is on the screen: the centre of its allocation.
std::pair<int, int> screen_centre(GtkWidget* widget) {
    // The allocation counts from the GDK window that the widget draws in, so that window's origin
    // on the screen is added first. With the origin 640,300 and an allocation of 40x24 at 0,0 the
    // centre is 660,312. Call it on the loop thread.
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    return {x + a.x + a.width / 2, y + a.y + a.height / 2};
}

// The list returned by GTK is a new one and has to be freed, but it holds no references to the
// widgets. The result is therefore borrowed and valid only as long as the container keeps the
// child; an index past the end gives null.
GtkWidget* child_at(GtkWidget* container, int index) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(container));
    auto* child = static_cast<GtkWidget*>(g_list_nth_data(children, static_cast<guint>(index)));
    g_list_free(children);
    return child;
}

void click(std::pair<int, int> at) { sh(fmt::format("xdotool mousemove {} {} click 1", at.first, at.second)); }

// A window built with a menu: the user opens it and picks items with the
// pointer and by accelerator; the window's menu listeners get the numeric
// ids; changes and the menu bar's visibility are read back from GTK.
void menu_checks(const rt::LoopContext& context) {
    auto recent = std::make_shared<rt::Menu>(rt::Menu{{rt::MenuItem{"last", 3, "Last", true, true}}});
    // The separator counts as a child, so the positions used below are 0 for Open, 1 for the
    // separator, 2 for Save and 3 for Recent. They are not the numeric ids, which are 1 for Open,
    // 2 for Save and 3 for Last.
    auto file = std::make_shared<rt::Menu>(rt::Menu{{rt::MenuItem{"open", 1, "Open", true, false, "Ctrl+O"},
                                                     rt::NativeMenuItem::Separator, rt::MenuItem{"save", 2, "Save"},
                                                     rt::Submenu{"Recent", true, recent}}});
    auto made = rt::set_request_menu(request("menu", "Zavik Menu Test", 420, 300),
                                     rt::Menu{{rt::Submenu{"File", true, file}}});
    auto created = rt::create_window_from_handle(context, std::move(made));
    check("menu-window-created", created.has_value());
    if (!created) return;
    auto d = created->dispatcher;
    std::mutex mutex;
    std::vector<std::uint16_t> chosen;
    (void)d.add_menu_listener([&](std::uint16_t id) {
        std::lock_guard lock(mutex);
        chosen.push_back(id);
    });
    // The listener can add an id at any moment, so a copy is taken under the lock and compared
    // outside it.
    auto chosen_now = [&] {
        std::lock_guard lock(mutex);
        return chosen;
    };
    check("menu-window-mapped", eventually([&] { return d.get_inner_position().has_value(); }, 5s));
    std::this_thread::sleep_for(300ms);

    auto send = [&](rt::WindowMessage message) {
        (void)rt::deliver_loop_message(context, rt::LoopMessage(rt::LoopMessage::ForWindow{d.window_id(), std::move(message)}));
    };
    // The answer comes back through a one-time channel. If the request is dropped without an
    // answer, the menu bar counts as not shown.
    auto shown_now = [&] {
        auto [sender, receiver] = rt::make_reply_channel<bool>();
        send(rt::WindowMessage{rt::WindowMessage::IsMenuBarShown{std::move(sender)}});
        return receiver.recv().value_or(false);
    };
    // The GTK widgets: the bar, "File", and File's items.
    GtkWidget* bar = nullptr;
    GtkWidget* file_item = nullptr;
    GtkWidget* file_menu = nullptr;
    with_widget(d, [&](GtkWindow* window) {
        // Depends on how the window is built: its first child is a container, and the first child
        // of that is the menu bar. If the type does not fit, file_menu stays null and the function
        // stops after the failed check below.
        bar = child_at(child_at(GTK_WIDGET(window), 0), 0);
        if (bar && GTK_IS_MENU_BAR(bar)) {
            file_item = child_at(bar, 0);
            file_menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(file_item));
        }
    });
    check("menu-bar-built", file_menu != nullptr);
    if (!file_menu) return;
    // The item is looked up again on every call and no pointer is kept, because a change can put
    // another widget in its place.
    auto item_label = [&](int index) {
        std::string label;
        on_loop(context, [&] { label = gtk_menu_item_get_label(GTK_MENU_ITEM(child_at(file_menu, index))); });
        return label;
    };
    check("menu-bar-shown", shown_now());
    check("menu-items-in-order", item_label(0) == "Open" && item_label(2) == "Save", item_label(0) + "," + item_label(2));

    // Open "File" with the pointer, then pick "Open".
    std::pair<int, int> at;
    on_loop(context, [&] { at = screen_centre(file_item); });
    click(at);
    // The items of a menu have a place on the screen only once it is mapped, so the position of
    // "Open" may not be asked for earlier.
    bool open = eventually([&] {
        bool visible = false;
        on_loop(context, [&] { visible = gtk_widget_get_mapped(file_menu); });
        return visible;
    });
    check("menu-opens", open);
    on_loop(context, [&] { at = screen_centre(child_at(file_menu, 0)); });
    click(at);
    // 1 is the numeric id of Open. The list is compared as a whole, so a pick that was reported
    // twice would fail as well.
    check("menu-pick-reaches-listener", eventually([&] { return chosen_now() == std::vector<std::uint16_t>{1}; }),
          fmt::format("{}", chosen_now().size()));

    // The accelerator picks the same item while the window has the keyboard.
    (void)d.set_focus();
    std::this_thread::sleep_for(200ms);
    sh("xdotool key ctrl+o");
    // The second 1 comes from the keyboard; the first is still there from the pointer.
    check("menu-accelerator", eventually([&] { return chosen_now() == std::vector<std::uint16_t>{1, 1}; }),
          fmt::format("{}", chosen_now().size()));

    using C = rt::MenuItemChange;
    send(rt::WindowMessage{rt::WindowMessage::ChangeMenuItem{2, {C::Title{"Save All"}}}});
    check("menu-title-change-shown", eventually([&] { return item_label(2) == "Save All"; }), item_label(2));
    send(rt::WindowMessage{rt::WindowMessage::ChangeMenuItem{2, {C::Checked{true}}}});
    bool checked = false;
    // There is no polling here: the job is posted after the change, and the check relies on the
    // loop taking its messages in that order.
    on_loop(context, [&] {
        auto* item = child_at(file_menu, 2);
        // A plain item has no check mark, so the item must now be a check item. The label is
        // compared too, because the title changed before must survive this.
        checked = GTK_IS_CHECK_MENU_ITEM(item) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) &&
                  std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(item))) == "Save All";
    });
    check("menu-checked-shown", checked);
    send(rt::WindowMessage{rt::WindowMessage::ChangeMenuItem{1, {C::Enabled{false}}}});
    // Starts with the value that would fail, so a job that did not run cannot pass the check. The
    // visible flag further down follows the same rule.
    bool sensitive = true;
    on_loop(context, [&] { sensitive = gtk_widget_get_sensitive(child_at(file_menu, 0)); });
    sh("xdotool key ctrl+o");
    std::this_thread::sleep_for(300ms);
    // Both the look and the effect count: the item is insensitive, and its accelerator adds
    // nothing to the two picks made before.
    check("menu-disabled-item-cannot-be-chosen", !sensitive && chosen_now().size() == 2,
          fmt::format("{}", chosen_now().size()));

    send(rt::WindowMessage{rt::WindowMessage::HideMenuBar{}});
    bool visible = true;
    on_loop(context, [&] { visible = gtk_widget_get_visible(bar); });
    check("menu-bar-hidden", !visible && !shown_now());
    send(rt::WindowMessage{rt::WindowMessage::ShowMenuBar{}});
    on_loop(context, [&] { visible = gtk_widget_get_visible(bar); });
    check("menu-bar-shown-again", visible && shown_now());
    (void)d.close();
}

// Presses are made with xdotool, so they pass through the X server like those of a keyboard. The
// callback counts them and notes whether it ever ran on a thread other than the loop's. It uses
// this function's locals by reference, so the registration has to be gone before the function
// returns.
void shortcut_checks(const rt::LoopContext& context) {
    std::atomic<int> presses{0};
    std::atomic<bool> off_loop{false};
    auto main_thread = context.main_thread;
    auto registered = rt::register_shortcut(context, "Ctrl+Shift+K", [&] {
        ++presses;
        if (std::this_thread::get_id() != main_thread) off_loop = true;
    });
    check("shortcut-register", registered.has_value(), registered ? "" : registered.error().message());
    sh("xdotool key ctrl+shift+k");
    check("shortcut-fires-once", eventually([&] { return presses == 1; }) && !off_loop, std::to_string(presses));
    // Gives a second call for the same press the time to arrive; the check before it would not
    // notice one that comes late.
    std::this_thread::sleep_for(200ms);
    check("shortcut-no-repeat", presses == 1, std::to_string(presses));
    sh("xdotool key ctrl+k");
    std::this_thread::sleep_for(200ms);
    check("other-keys-do-not-fire", presses == 1);
    // With NumLock and CapsLock on the keys still fire.
    sh("xdotool key Num_Lock Caps_Lock");
    // X compares the modifiers of a key grab exactly, and NumLock and CapsLock count among them.
    // The shortcut therefore has to be grabbed for these combinations as well.
    sh("xdotool key ctrl+shift+k");
    check("shortcut-with-lock-modifiers", eventually([&] { return presses == 2; }), std::to_string(presses));
    // Pressing both keys once more switches the locks off again; they are state of the X server
    // and would affect the checks that follow.
    sh("xdotool key Num_Lock Caps_Lock");

    auto again = rt::register_shortcut(context, "Ctrl+Shift+K", [] {});
    check("shortcut-twice", !again && again.error().message() == "hotkey already registered: Ctrl+Shift+K",
          again ? "registered" : again.error().message());
    // The question is about the keys and not the text: the lower-case spelling must find what was
    // registered as "Ctrl+Shift+K".
    auto other_spelling = rt::is_shortcut_registered(context, "ctrl+shift+k");
    check("shortcut-is-registered-any-spelling", other_spelling && *other_spelling);
    auto bad = rt::register_shortcut(context, "Ctrl+Shift+", [] {});
    check("shortcut-parse-error", !bad && bad.error().message() == "Unexpected empty token while parsing accelerator",
          bad ? "registered" : bad.error().message());
    // Another spelling of the keys names no registration: they stay held.
    auto other = rt::unregister_shortcut(context, "shift+ctrl+k");
    sh("xdotool key ctrl+shift+k");
    // The call itself succeeds although it removes nothing, so the proof is the third press, which
    // still reaches the callback.
    check("shortcut-unregister-other-spelling-keeps-it", other.has_value() && eventually([&] { return presses == 3; }),
          std::to_string(presses));
    auto gone = rt::unregister_shortcut(context, "Ctrl+Shift+K");
    check("shortcut-unregister", gone.has_value());
    sh("xdotool key ctrl+shift+k");
    // Silence cannot be polled for; the pause leaves time for a call that should not come.
    std::this_thread::sleep_for(300ms);
    check("shortcut-silent-after-unregister",
          presses == 3 && rt::is_shortcut_registered(context, "Ctrl+Shift+K") ==
                              std::expected<bool, rt::RuntimeError>(false),
          std::to_string(presses));
    check("shortcut-unregister-all", rt::register_shortcut(context, "Alt+F9", [] {}).has_value() &&
                                         rt::unregister_all_shortcuts(context).has_value() &&
                                         !*rt::is_shortcut_registered(context, "Alt+F9"));
}

}  // namespace

// A change of the desktop's theme, as GTK reports it on its settings, reaches
// the window's listeners as a theme event, and the theme getter follows it.
void theme_checks(const rt::WindowDispatcher& d, const rt::LoopContext& context) {
    // Shared with the listener, which stays registered after the checks.
    struct Seen {
        std::mutex mutex;
        std::vector<zavik::config::WindowTheme> themes;
    };
    auto seen = std::make_shared<Seen>();
    (void)d.add_window_listener([seen](const rt::WindowStateEvent& event) {
        if (const auto* theme = std::get_if<rt::WindowStateEvent::ThemeChanged>(&event.value)) {
            std::lock_guard lock(seen->mutex);
            seen->themes.push_back(theme->theme);
        }
    });
    // Takes the count under the lock, because the listener may be adding an entry at the same
    // moment.
    auto seen_count = [seen] {
        std::lock_guard lock(seen->mutex);
        return seen->themes.size();
    };
    auto prefer_dark = [&](bool dark) {
        on_loop(context, [dark] {
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
        });
    };
    prefer_dark(true);
    // The dark event is waited for before the setting is switched back, so the two changes cannot
    // run into one and the getter is asked in between.
    check("theme-event-dark", eventually([&] { return seen_count() >= 1; }));
    check("theme-getter-dark", d.get_theme() == zavik::config::WindowTheme::Dark);
    prefer_dark(false);
    check("theme-event-light", eventually([&] { return seen_count() >= 2; }));
    // The listener is still registered, so the list may only be read under the lock, even though
    // both expected events have arrived.
    std::lock_guard lock(seen->mutex);
    check("theme-events-in-order",
          seen->themes == std::vector{zavik::config::WindowTheme::Dark, zavik::config::WindowTheme::Light});
}

// Windows opened and closed again and again give back what they took: their
// processes end, and the process's descriptors and threads come back to
// what they were after the first cycle.
int run_close_cycles() {
    auto loop = tk::make_event_loop();
    if (!loop) {
        std::fprintf(stderr, "gui test: %s\n", loop.error().c_str());
        return 2;
    }
    auto runtime = rt::create_runtime_shared_state(std::move(*loop));
    auto created = rt::create_window_on_loop_thread(runtime, request("main", "Zavik Close Cycles", 320, 240));
    check("window-created", created.has_value());
    if (!created) return 1;
    auto d = created->dispatcher;
    auto context = runtime.context;
    // The process id in the name keeps the folders of runs at the same time apart.
    const auto data = std::filesystem::temp_directory_path() / fmt::format("zavik-close-cycles-{}", getpid());
    std::thread worker;
    // The checks wait for answers from the loop, so they can start only once it is running and
    // must not run on its thread. The worker uses the locals of this function by reference; they
    // live on because run_event_loop below holds the function up.
    runtime.start_callbacks.push_back([&](tk::WindowTarget&) {
        worker = std::thread([&] {
            // One cycle opens a window, waits until its address shows that the page was loaded,
            // closes it and waits until its title can no longer be read, which is the sign that
            // the window is gone.
            auto cycle = [&](int i) {
                auto made = request(fmt::format("c{}", i), "Cycle", 200, 150);
                // Each window's own data folder, as the client gives them.
                made.webview.data_directory = data / fmt::format("c{}", i);
                auto other = rt::create_window_from_handle(context, std::move(made));
                if (!other) return false;
                bool loaded = eventually([&] {
                    auto url = other->dispatcher.get_url();
                    return url && url->str().starts_with("zavik://");
                }, 10s);
                (void)other->dispatcher.close();
                return loaded && eventually([&] { return !other->dispatcher.get_title().has_value(); }, 5s);
            };
            check("first-cycle", cycle(0));
            Holdings before;
            // Settled: what the first window left behind (shared processes) is counted before.
            eventually([&] { before = holdings(); return before.processes <= 2; }, 10s);
            // The call stands in front of the &&, so all eight cycles run even after one has
            // failed, and the counts below always follow the same number of windows.
            bool cycles = true;
            for (int i = 1; i <= 8; ++i) cycles = cycle(i) && cycles;
            check("cycles", cycles);
            Holdings after;
            // Processes may not grow at all, while descriptors and threads may differ by 2. A
            // single descriptor lost per window would add up to 8 and fail. The counts are polled
            // for up to 20 seconds, since the processes of closed windows take time to end.
            bool flat = eventually([&] {
                after = holdings();
                return after.processes <= before.processes && after.descriptors <= before.descriptors + 2 &&
                       after.threads <= before.threads + 2;
            }, 20s);
            check("closed-windows-give-back", flat,
                  fmt::format("processes {} -> {}, descriptors {} -> {}, threads {} -> {}", before.processes,
                              after.processes, before.descriptors, after.descriptors, before.threads, after.threads));
            // Tidying up is not a check, so an error here is ignored and does not throw out of the
            // thread.
            std::error_code ignored;
            std::filesystem::remove_all(data, ignored);
            (void)d.close();
        });
    });
    rt::run_event_loop(std::move(runtime), [&](const rt::AppLifecycleEvent& event) {
        // The worker must be joined before its thread object is destroyed, which would otherwise
        // end the program. The exit callback then passes on the runtime's status, or 1 if a check
        // failed.
        if (event.is<rt::AppLifecycleEvent::LoopEnded>() && worker.joinable()) {
            worker.join();
            std::printf("LOOP-ENDED failures=%d\n", g_failures.load());
            std::fflush(stdout);
        }
    }, [](int status) { std::exit(g_failures.load() == 0 ? status : 1); });
    return 1;
}

// One program with three roles: the full run without arguments, the close-cycles run, and the slow
// clipboard owner, which the full run starts as its own child.
int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "close-cycles") {
        return run_close_cycles();
    }
    if (argc == 3 && std::string(argv[1]) == "slow-clipboard-owner") {
        return run_slow_owner(std::atoi(argv[2]));
    }
    auto loop = tk::make_event_loop();
    if (!loop) {
        std::fprintf(stderr, "gui test: %s\n", loop.error().c_str());
        return 2;
    }
    auto runtime = rt::create_runtime_shared_state(std::move(*loop));
    auto created = rt::create_window_on_loop_thread(runtime, request("main", "Zavik Window Test", 640, 480));
    check("window-created", created.has_value());
    if (!created) return 1;
    auto d = created->dispatcher;
    // The context and the clipboard are copied out here, because the runtime itself is moved into
    // run_event_loop while the worker still needs both.
    auto context = runtime.context;
    auto clipboard = runtime.clipboard;
    std::thread worker;
    runtime.start_callbacks.push_back([&](tk::WindowTarget&) {
        worker = std::thread([&] {
            // A top border above 0 shows that the window manager has taken the window over. Before
            // that the frame extents read as 0 and the geometry checks would compare the wrong
            // numbers.
            check("mapped", eventually([&] { return d.get_inner_position().has_value() &&
                                                    d.get_native_window_handle()->window != 0 &&
                                                    frame_extents(d.get_native_window_handle()->window).top > 0; }, 5s));
            auto xid = d.get_native_window_handle()->window;
            check("native-handle-names-our-window",
                  contains(xprop(xid, "_NET_WM_NAME"), "\"Zavik Window Test\"") && d.get_native_window_handle()->display != 0,
                  xprop(xid, "_NET_WM_NAME"));
            // The order matters: state_checks expects the size that geometry_checks leaves,
            // cursor_checks works on the window that focus_checks has brought back to the front,
            // and x_error_checks restores an ordinary size and title for those that follow.
            geometry_checks(d, xid);
            state_checks(d, xid);
            std::optional<rt::WindowDispatcher> other;
            focus_checks(d, xid, context, other);
            cursor_checks(d, xid);
            monitor_checks(d);
            x_error_checks(d, xid);
            theme_checks(d, context);
            clipboard_checks(*clipboard, context);
            slow_owner_checks(*clipboard, d);
            shortcut_checks(context);
            menu_checks(context);
            // Last: the window manager holds the pointer while it moves the window.
            check("start-dragging-accepted", d.start_dragging().has_value());
            std::this_thread::sleep_for(100ms);
            // Escape ends the move that start_dragging began, so the window manager lets go of the
            // pointer before the windows are closed.
            sh("xdotool key Escape");
            // Both windows have to be closed, since the loop ends only after the last one is gone.
            if (other) (void)other->close();
            (void)d.close();
        });
    });
    rt::run_event_loop(std::move(runtime), [&](const rt::AppLifecycleEvent& event) {
        if (event.is<rt::AppLifecycleEvent::LoopEnded>() && worker.joinable()) {
            worker.join();
            std::printf("LOOP-ENDED failures=%d\n", g_failures.load());
            std::fflush(stdout);
        }
    }, [](int status) { std::exit(g_failures.load() == 0 ? status : 1); });
    // Reached only if the loop returns without calling the exit callback, so it counts as a
    // failure.
    return 1;
}
