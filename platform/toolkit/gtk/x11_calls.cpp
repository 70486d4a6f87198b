// Xlib's headers come last: their macros must not meet the toolkit's names.
#include "platform/toolkit/gtk/x11_calls.hpp"

#include <gdk/gdkx.h>
#include <X11/XF86keysym.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <array>
#include <atomic>
#include <climits>

#include <fmt/format.h>

#include "base/log.hpp"

namespace zavik::platform::toolkit::gtk::x11 {

namespace {

// Gives null both for a null GDK display and for one of another backend such as Wayland, so
// callers need a single null test before they touch Xlib. The pointer still belongs to GDK and
// must not be closed.
Display* display_of(GdkDisplay* display) {
    return display && GDK_IS_X11_DISPLAY(display) ? gdk_x11_display_get_xdisplay(display) : nullptr;
}

Display* default_display() { return display_of(gdk_display_get_default()); }

// The lock modifiers a hotkey must ignore: CapsLock and NumLock (Mod2 on
// every common keymap).
constexpr std::array<unsigned, 4> kLockVariants = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// The modifiers that tell one hotkey from another. They must stay the same four that key_grab_for
// can set: root_key_press cuts an event's state down to them, and a bit missing here would make a
// press differ from the grab that caused it.
constexpr unsigned kSignificant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// Maps letters, digits, function keys and numpad digits by their distance from the first key of
// the range, and the rest one by one. Letters give the lower-case keysym, the one of the unshifted
// key; Shift travels apart, as a modifier. A key without an entry ends as NoSymbol, which is 0.
KeySym keysym_for(toolkit::KeyCode key) {
    using K = toolkit::KeyCode;
    // The offsets hold only while each of these KeyCode ranges is declared without gaps and in the
    // keysyms' order. KeyC, for example, lies 2 after KeyA and gives XK_a + 2, which is XK_c.
    auto index = static_cast<unsigned>(key);
    if (key >= K::KeyA && key <= K::KeyZ) return XK_a + (index - static_cast<unsigned>(K::KeyA));
    if (key >= K::Digit0 && key <= K::Digit9) return XK_0 + (index - static_cast<unsigned>(K::Digit0));
    if (key >= K::F1 && key <= K::F24) return XK_F1 + (index - static_cast<unsigned>(K::F1));
    if (key >= K::Numpad0 && key <= K::Numpad9) return XK_KP_0 + (index - static_cast<unsigned>(K::Numpad0));
    switch (key) {
    case K::Space: return XK_space;
    case K::Enter: return XK_Return;
    case K::Tab: return XK_Tab;
    case K::Escape: return XK_Escape;
    case K::Backspace: return XK_BackSpace;
    case K::Delete: return XK_Delete;
    case K::Insert: return XK_Insert;
    case K::Home: return XK_Home;
    case K::End: return XK_End;
    case K::PageUp: return XK_Page_Up;
    case K::PageDown: return XK_Page_Down;
    case K::ArrowUp: return XK_Up;
    case K::ArrowDown: return XK_Down;
    case K::ArrowLeft: return XK_Left;
    case K::ArrowRight: return XK_Right;
    case K::Minus: return XK_minus;
    case K::Equal: return XK_equal;
    case K::Comma: return XK_comma;
    case K::Period: return XK_period;
    case K::Slash: return XK_slash;
    case K::Backslash: return XK_backslash;
    case K::Semicolon: return XK_semicolon;
    case K::Quote: return XK_apostrophe;
    case K::Backquote: return XK_grave;
    case K::BracketLeft: return XK_bracketleft;
    case K::BracketRight: return XK_bracketright;
    case K::PrintScreen: return XK_Print;
    case K::ScrollLock: return XK_Scroll_Lock;
    case K::Pause: return XK_Pause;
    case K::CapsLock: return XK_Caps_Lock;
    case K::NumLock: return XK_Num_Lock;
    case K::NumpadAdd: return XK_KP_Add;
    case K::NumpadSubtract: return XK_KP_Subtract;
    case K::NumpadMultiply: return XK_KP_Multiply;
    case K::NumpadDivide: return XK_KP_Divide;
    case K::NumpadDecimal: return XK_KP_Decimal;
    case K::NumpadEnter: return XK_KP_Enter;
    case K::AudioVolumeUp: return XF86XK_AudioRaiseVolume;
    case K::AudioVolumeDown: return XF86XK_AudioLowerVolume;
    case K::AudioVolumeMute: return XF86XK_AudioMute;
    case K::MediaPlayPause: return XF86XK_AudioPlay;
    case K::MediaStop: return XF86XK_AudioStop;
    case K::MediaTrackNext: return XF86XK_AudioNext;
    case K::MediaTrackPrevious: return XF86XK_AudioPrev;
    default: return NoSymbol;
    }
}

std::atomic<std::uint64_t> g_untrapped_errors{0};

// The GLX extension's request and first error codes, 0 without it.
std::atomic<int> g_glx_opcode{0};
std::atomic<int> g_glx_first_error{0};
// Its request glXDestroyWindow and the error GLXBadWindow (glxproto.h).
constexpr int kGlxDestroyWindow = 32;
constexpr int kGlxBadWindow = 12;

// GDK frees a GL window's GLX drawable after the X window is gone (WebKit's
// check of GL support at start does it once), inside a trap that it pops
// without waiting, so the error comes after the trap, to this handler. The
// drawable is gone, as asked: nothing failed.
bool is_late_glx_destroy(const XErrorEvent& error) {
    // The server hands out an extension's opcode and error base when it starts, so both are
    // compared with the values that install_error_handler read. With a first error of 158, only
    // code 158 + 12 = 170 matches. An opcode of 0 means no GLX, and then no error is taken for a
    // late one.
    const int opcode = g_glx_opcode.load(std::memory_order_relaxed);
    return opcode != 0 && error.request_code == opcode && error.minor_code == kGlxDestroyWindow &&
           error.error_code == g_glx_first_error.load(std::memory_order_relaxed) + kGlxBadWindow;
}

// Xlib calls this while it reads from the connection, so nothing here may send a request on that
// display; XGetErrorText only looks the text up on the client's side. Xlib ignores the return
// value.
int log_error_and_go_on(Display* display, XErrorEvent* error) {
    if (is_late_glx_destroy(*error)) {
        return 0;
    }
    g_untrapped_errors.fetch_add(1, std::memory_order_relaxed);
    // Zeroed, and one byte longer than the size passed on, so that the text ends in a NUL even
    // when it is cut.
    char text[128] = {};
    XGetErrorText(display, error->error_code, text, sizeof text - 1);
    base::log_warn("zavik::toolkit", fmt::format("X error {} ({}) of request {}.{}, serial {}: ignored", text,
                                                 static_cast<int>(error->error_code),
                                                 static_cast<int>(error->request_code),
                                                 static_cast<int>(error->minor_code), error->serial));
    return 0;
}

}  // namespace

// Does nothing when the default display is absent or not an X11 one. The GLX codes are stored
// before the handler is set, so its first call can already tell a late GLX error from a real one.
void install_error_handler() {
    if (Display* display = default_display()) {
        int opcode = 0, first_event = 0, first_error = 0;
        if (XQueryExtension(display, "GLX", &opcode, &first_event, &first_error)) {
            g_glx_opcode.store(opcode, std::memory_order_relaxed);
            g_glx_first_error.store(first_error, std::memory_order_relaxed);
        }
        // GDK's traps push their own handler and restore this one.
        XSetErrorHandler(&log_error_and_go_on);
    }
}

std::uint64_t untrapped_errors() { return g_untrapped_errors.load(std::memory_order_relaxed); }

ErrorTrap::ErrorTrap(GdkDisplay* display) {
    if (display && GDK_IS_X11_DISPLAY(display)) {
        display_ = display;
        // GDK keeps its traps as a stack per display, so each push needs its pop. display_ is set
        // only on this path and tells the destructor whether there is one to pop.
        gdk_x11_display_error_trap_push(display_);
    }
}

ErrorTrap::~ErrorTrap() {
    if (display_) {
        // Popping with a sync: every error of the trapped requests has come
        // back while GDK's handler is in place. An error that came later
        // would reach our handler and be counted as one that no trap took.
        [[maybe_unused]] const gint code = gdk_x11_display_error_trap_pop(display_);
    }
}

// Asks the server itself instead of GDK. A name that was set to an empty string comes back as an
// empty string, while a missing property or one of another type gives no value.
std::optional<std::string> window_name(GdkWindow* window) {
    if (!window || !GDK_IS_X11_WINDOW(window)) {
        return std::nullopt;
    }
    auto* display = display_of(gdk_window_get_display(window));
    if (!display) {
        return std::nullopt;
    }
    Atom name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    gdk_x11_display_error_trap_push(gdk_window_get_display(window));
    // The length counts units of four bytes, so LONG_MAX / 4 asks for the whole property without
    // overflowing once it is turned into bytes. The call waits for its reply, so an error such as
    // BadWindow arrives while the trap is in place, and the pop after it needs no sync.
    int status = XGetWindowProperty(display, gdk_x11_window_get_xid(window), name, 0, LONG_MAX / 4, False, utf8,
                                    &type, &format, &count, &after, &data);
    gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(window));
    std::optional<std::string> out;
    if (status == Success && data && type == utf8 && format == 8) {
        out = std::string(reinterpret_cast<const char*>(data), count);
    }
    // Xlib may allocate the buffer even when type or format do not fit, so it is freed apart from
    // the test above.
    if (data) {
        XFree(data);
    }
    return out;
}

std::uint64_t xid(GdkWindow* window) {
    return window && GDK_IS_X11_WINDOW(window) ? gdk_x11_window_get_xid(window) : 0;
}

std::uintptr_t xdisplay(GdkDisplay* display) { return reinterpret_cast<std::uintptr_t>(display_of(display)); }

// Asks the server and waits for a property change on this window, so the window must have
// GDK_PROPERTY_CHANGE_MASK among its events, or the wait does not end. Without an X11 window the
// answer is GDK_CURRENT_TIME, which is 0.
std::uint32_t server_time(GdkWindow* window) {
    return window && GDK_IS_X11_WINDOW(window) ? gdk_x11_get_server_time(window) : GDK_CURRENT_TIME;
}

bool confine_pointer(GdkWindow* window) {
    auto* display = display_of(gdk_window_get_display(window));
    if (!display || !GDK_IS_X11_WINDOW(window)) {
        return false;
    }
    auto xid = gdk_x11_window_get_xid(window);
    // The window is both the one that receives the events and the one that confines the pointer.
    // The server refuses while the window is not viewable or another client holds the pointer, and
    // the result is then false.
    int status = XGrabPointer(display, xid, True, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                              GrabModeAsync, GrabModeAsync, xid, None, CurrentTime);
    XFlush(display);
    return status == GrabSuccess;
}

void ungrab_pointer(GdkWindow* window) {
    if (auto* display = display_of(gdk_window_get_display(window))) {
        XUngrabPointer(display, CurrentTime);
        // The ungrab has no reply and would stay in Xlib's buffer; the flush sends it now, so the
        // pointer is not held until some later request.
        XFlush(display);
    }
}

unsigned keyval_for(KeyCode key) { return static_cast<unsigned>(keysym_for(key)); }

std::optional<KeyGrab> key_grab_for(const Accelerator& accelerator) {
    auto* display = default_display();
    if (!display) {
        return std::nullopt;
    }
    auto keysym = keysym_for(accelerator.key);
    if (keysym == NoSymbol) {
        return std::nullopt;
    }
    // A keysym that no key of the current keymap produces gives 0, which is never a real key code.
    // The result belongs to the keymap of this moment and is not updated when the layout changes.
    auto keycode = XKeysymToKeycode(display, keysym);
    if (keycode == 0) {
        return std::nullopt;
    }
    unsigned modifiers = 0;
    // Control+Shift, for example, gives 4 | 1 = 5. The lock bits are left out here; grab_key and
    // ungrab_key add them.
    if (accelerator.has(Modifier::Shift)) modifiers |= ShiftMask;
    if (accelerator.has(Modifier::Control)) modifiers |= ControlMask;
    if (accelerator.has(Modifier::Alt)) modifiers |= Mod1Mask;
    if (accelerator.has(Modifier::Super)) modifiers |= Mod4Mask;
    return KeyGrab{keycode, modifiers};
}

bool grab_key(const KeyGrab& grab) {
    auto* gdk_display = gdk_display_get_default();
    auto* display = display_of(gdk_display);
    if (!display) {
        return false;
    }
    auto root = DefaultRootWindow(display);
    // A key another client grabbed fails with BadAccess, reported
    // asynchronously: trap it and wait for the server's answer.
    gdk_x11_display_error_trap_push(gdk_display);
    // X matches a grab's modifiers exactly, so each lock state needs a grab of its own. Modifiers
    // 5 are grabbed as 5, 7, 21 and 23.
    for (auto lock : kLockVariants) {
        XGrabKey(display, static_cast<int>(grab.keycode), grab.modifiers | lock, root, False, GrabModeAsync,
                 GrabModeAsync);
    }
    XSync(display, False);
    if (gdk_x11_display_error_trap_pop(gdk_display) != 0) {
        // Some of the four grabs may have succeeded before one failed, so all are released. This
        // comes after the pop, as ungrab_key sets a trap of its own.
        ungrab_key(grab);
        return false;
    }
    return true;
}

void ungrab_key(const KeyGrab& grab) {
    auto* gdk_display = gdk_display_get_default();
    auto* display = display_of(gdk_display);
    if (!display) {
        return;
    }
    auto root = DefaultRootWindow(display);
    gdk_x11_display_error_trap_push(gdk_display);
    for (auto lock : kLockVariants) {
        XUngrabKey(display, static_cast<int>(grab.keycode), grab.modifiers | lock, root);
    }
    [[maybe_unused]] const gint code = gdk_x11_display_error_trap_pop(gdk_display);
}

std::optional<KeyGrab> root_key_press(GdkXEvent* event) {
    auto* xevent = static_cast<XEvent*>(event);
    if (xevent->type != KeyPress) {
        return std::nullopt;
    }
    // Control+Shift pressed with NumLock on arrives as state 21, and the mask brings it back to 5,
    // the value key_grab_for made. Mouse buttons held during the press drop out as well.
    return KeyGrab{xevent->xkey.keycode, xevent->xkey.state & kSignificant};
}

}  // namespace zavik::platform::toolkit::gtk::x11
