#pragma once
// The few Xlib calls GDK does not offer. Xlib's headers define macros that
// clash with the toolkit's names (CursorShape, None, Status...), so they stay
// inside x11_calls.cpp and nothing here names an X type.
#include <gdk/gdk.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/toolkit/accelerator.hpp"

namespace zavik::platform::toolkit::gtk::x11 {

// Logs an X error that no trap took, and goes on: GDK's own handler ends
// the process on any error. The late error of a GLX drawable that GDK frees
// after its window, in a trap it does not wait for, is no failure and is
// dropped. Once, after the display is open.
void install_error_handler();
// How many errors that handler has seen (tests read it).
std::uint64_t untrapped_errors();

// Errors of the requests made while it lives are ignored and never counted
// as untrapped: it waits for the server's replies as it goes.
class ErrorTrap {
public:
    explicit ErrorTrap(GdkDisplay* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

private:
    GdkDisplay* display_ = nullptr;
};

// _NET_WM_NAME as the X server holds it now; absent before the window exists
// on the server or when it has none.
std::optional<std::string> window_name(GdkWindow* window);
std::uint64_t xid(GdkWindow* window);
std::uintptr_t xdisplay(GdkDisplay* display);
std::uint32_t server_time(GdkWindow* window);

// A core pointer grab confined to the window (GDK's grabs cannot confine).
bool confine_pointer(GdkWindow* window);
void ungrab_pointer(GdkWindow* window);

// The key's keysym (GDK's keyval on X11), or 0 when it has none.
unsigned keyval_for(KeyCode key);

// Hotkeys on the root window.
struct KeyGrab {
    unsigned keycode = 0;
    unsigned modifiers = 0;
};
// Absent when the key has no key code in the current keymap.
std::optional<KeyGrab> key_grab_for(const Accelerator& accelerator);
// Grabs the key under every NumLock/CapsLock combination; false (nothing
// left grabbed) when another client holds it.
bool grab_key(const KeyGrab& grab);
void ungrab_key(const KeyGrab& grab);
// A key press on the root window, with the lock modifiers masked out.
std::optional<KeyGrab> root_key_press(GdkXEvent* event);

}  // namespace zavik::platform::toolkit::gtk::x11
