// Native dialogs and desktop notifications from a real page: the page calls
// the API bundle's dialog and notification functions, xdotool acts as the
// user on the real GTK dialogs, and a notification service of this test,
// on the session bus of gui-env's own D-Bus session, records what it gets.
// One "CHECK name ok|FAIL detail" line per check.
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "gui_check.hpp"
#include "base/json.hpp"
#include "config/generated_context.hpp"
#include "core/application/app.hpp"
#include "core/startup/startup.hpp"
#include "core/protocols/app_scheme.hpp"
#include "core/services/dialogs.hpp"

// Last: Xlib's macros would break the headers above.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using zavik::base::Json;
namespace core = zavik::core;

// Each dialog step first reports "<name>-start", which makes act() begin playing the user, and
// then awaits the dialog, so the steps stay in order. A thrown error becomes an "error: ..."
// string that fails the later comparison. The filler phrase has 18 characters: 65536 bytes take
// 3641 copies, 65538 characters, cut back to 65536.
constexpr std::string_view kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>dialogs</title></head><body>
<script>
const Z = window.__ZAVIK__;
const report = (name, value) => window.__ZAVIK_INVOKE__('report', { name, value: value === undefined ? null : value });
const step = async (name, run) => {
  try { report(name, await run()) } catch (e) { report(name, 'error: ' + e) }
};
(async () => {
  await step('permission', async () => [await Z.notification.requestPermission(), await Z.notification.isPermissionGranted()]);
  await step('notify', () => Z.notification.sendNotification({ title: '<b>Rx</b> ready', body: 'Take <i>two</i> & rest', sound: 'DEFAULT' }));
  await step('notify-silent', () => Z.notification.sendNotification({ title: 'Silent', sound: 'mail' }));
  await step('notify-refused', () => Z.notification.sendNotification('refuse'));

  report('open-start');
  await step('open', async () => {
    const picked = await Z.dialog.open({ title: 'Pick a prescription', filters: [{ name: 'Text', extensions: ['txt'] }] });
    return { picked, text: picked && await Z.fs.readTextFile(picked) };
  });
  report('cancel-start');
  await step('cancel', () => Z.dialog.open({ title: 'Cancel me' }));
  report('ask-start');
  await step('ask-save', () => Z.dialog.ask('Keep the changes?', { title: 'Ask box', okLabel: 'Save', cancelLabel: 'Discard' }));
  report('ask2-start');
  await step('ask-discard', () => Z.dialog.ask('Keep the changes?', { title: 'Ask box', okLabel: 'Save', cancelLabel: 'Discard' }));
  // A long message, whole: the lines of a trace with characters of two and
  // three bytes, a long paragraph of words and a long run without a blank.
  const trace = 'Closed by its close box\n' +
    Array.from({ length: 3000 }, (_, i) => `  at r\u00e9sum\u00e9 ${i} (\u20ac/frame.js:${i}:${i % 80})`).join('\n') +
    '\n' + 'a paragraph of words '.repeat(400) + '\n' + '\u00e9'.repeat(3000) + '\u20ac'.repeat(1000);
  report('close-start', trace);
  await step('close-box', () => Z.dialog.message(trace, { title: 'Close box' }));
  report('both-start');
  await step('both', () => Promise.all([Z.dialog.confirm('first', 'Both A'), Z.dialog.confirm('second', 'Both B')]));
  // The loop answers the page while long boxes are open: 16 of 64 KiB of
  // short words, then one of 1 MiB. The test closes them once the page has
  // counted its pings.
  for (const [name, count, bytes] of [['many', 16, 65536], ['mebi', 1, 1048576]]) {
    const text = 'a few short words '.repeat(Math.ceil(bytes / 18)).slice(0, bytes);
    const boxes = Array.from({ length: count }, (_, i) => Z.dialog.message(text, { title: `Long ${name} ${i}` }));
    await window.__ZAVIK_INVOKE__('wait-open', { prefix: `Long ${name} `, count });
    let pings = 0;
    for (let i = 0; i < 200; i++) {
      await window.__ZAVIK_INVOKE__('ping', {});
      pings++;
    }
    report(name + '-pings', pings);
    await step(name + '-answers', () => Promise.all(boxes));
  }
  report('done');
})();
</script></body></html>)html";

class TestAssets final : public core::AppAssets {
public:
    std::optional<std::span<const std::uint8_t>> get(const zavik::config::AssetPath&) const override {
        // The path is ignored, so every request gets the page. The span points into a constant
        // with static storage and stays valid for the whole run.
        return std::span(reinterpret_cast<const std::uint8_t*>(kPage.data()), kPage.size());
    }
    std::span<const std::string> script_hashes(const zavik::config::AssetPath&) const override { return {}; }
    std::span<const std::string> style_hashes(const zavik::config::AssetPath&) const override { return {}; }
};

// --- the notification service of the test ------------------------------------

constexpr const char* kNotificationsXml = R"xml(<node>
<interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg direction="out" type="as"/></method>
  <method name="Notify">
    <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/>
    <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="as"/>
    <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/><arg direction="out" type="u"/>
  </method>
  <method name="CloseNotification"><arg direction="in" type="u"/></method>
  <method name="GetServerInformation">
    <arg direction="out" type="s"/><arg direction="out" type="s"/><arg direction="out" type="s"/><arg direction="out" type="s"/>
  </method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>)xml";

struct Received {
    std::string app_name, summary, body;
    // Strings and booleans keep their value; a hint of another type is kept as its D-Bus type
    // string, enough to show in a failed check that it was there.
    Json hints = Json::object();
};

struct Service {
    // Guards received, which the D-Bus callback fills and the final checks read.
    std::mutex mutex;
    std::vector<Received> received;
};

void on_service_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    // The object was registered with a Service as its user data, which must outlive the
    // connection; it is a local of main that lives until the process exits.
    auto* service = static_cast<Service*>(data);
    const std::string name = method;
    if (name == "GetCapabilities") {
        // Announcing body-markup tells a client that the body is read as markup, so plain text has
        // to be escaped. The final check on the body relies on that.
        const gchar* caps[] = {"body", "body-markup", "sound", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "zavik", "1", "1.2"));
    } else if (name == "CloseNotification") {
        // A null value stands for an empty reply, which fits a method with no out arguments.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
        // The last branch is Notify, the one method left in the interface description. The
        // arguments are unpacked, copied and recorded first, and then answered with an id or an
        // error.
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        gint32 timeout = 0;
        GVariantIter* actions = nullptr;
        GVariantIter* hints = nullptr;
        // The "&s" items are borrowed from parameters and must not be freed. The two iterators are
        // new objects and are freed below.
        g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                      &timeout);
        Received got{app, summary, body};
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // g_variant_iter_loop releases the previous value on each turn, so the body must neither
        // unref it nor leave the loop early.
        while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) {
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) got.hints[key] = g_variant_get_string(value, nullptr);
            else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) got.hints[key] = bool(g_variant_get_boolean(value));
            else got.hints[key] = g_variant_get_type_string(value);
        }
        g_variant_iter_free(actions);
        g_variant_iter_free(hints);
        // Decided before the move below, which leaves got without a usable summary.
        const bool refuse = got.summary == "refuse";
        {
            std::lock_guard lock(service->mutex);
            // A refused call is recorded as well, which is why the page's three notifications are
            // expected as three entries.
            service->received.push_back(std::move(got));
        }
        if (refuse) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Notifications.Error.Refused",
                                                       "refused by the test");
        } else {
            // Each notification gets the same id. Nothing here looks it up later, since
            // CloseNotification ignores its argument.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        }
    }
}

// Owns the service name on a connection of its own, as a daemon would.
bool start_service(Service& service) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return false;
    // A private connection instead of the process-wide shared one, so the application's calls
    // travel over the bus to a separate peer. The message-bus flag makes GDBus send the Hello that
    // a bus expects first.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!connection) return false;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotificationsXml, &error);
    // The two null entries are the property getter and setter; the interface declares no
    // properties.
    static const GDBusInterfaceVTable vtable{on_service_call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so a caller that finds the name also
    // finds the object behind it.
    g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                      &service, nullptr, &error);
    // A blocking call: the name is settled before main goes on to start the application. If the
    // name belongs to someone else the result is not 1, and main stops, since the notifications
    // would not arrive here.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, &error);
    if (!reply) return false;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == 1;  // the primary owner
}

// --- acting as the user --------------------------------------------------------

void sh(const std::string& command) { (void)std::system(command.c_str()); }

// Runs the function on the loop thread and waits for its result.
template <class T>
T on_main(std::function<T()> function) {
    // Carries the function over and the result back. It lives on the caller's stack, which is
    // enough because the caller blocks below until the result is set.
    struct Call {
        std::function<T()> function;
        std::promise<T> result;
    };
    Call call{std::move(function), {}};
    auto future = call.result.get_future();
    // The idle source runs on the default main context, the one GTK uses. Calling on_main from the
    // loop thread would hang, because the thread would wait for an idle callback that it has to
    // run itself.
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* c = static_cast<Call*>(data);
            // Last use of the call object: once the value is set, the waiting thread may return
            // and destroy it.
            c->result.set_value(c->function());
            return G_SOURCE_REMOVE;
        },
        &call);
    return future.get();
}

GtkWindow* toplevel_titled(const std::string& title) {
    GList* list = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* item = list; item; item = item->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(item->data));
        // Requiring a mapped window makes a hidden box count as gone, which the waits for a
        // closing box depend on. With equal titles the last one in the list wins. Like the other
        // direct GTK calls, this belongs on the loop thread.
        if (t && title == t && gtk_widget_get_mapped(GTK_WIDGET(item->data))) found = GTK_WINDOW(item->data);
    }
    // Frees the list alone; the windows in it are not owned by the caller.
    g_list_free(list);
    return found;
}

struct Button {
    // The raw label as set on the button, with a mnemonic underscore if there is one, as in
    // "_Yes".
    std::string label;
    int x = 0, y = 0;  // its centre in its window, wherever the window manager puts that
    // Set from the allocated width. GTK reports 1 for a widget that has not been given its size,
    // and a centre computed from that would be useless for a click.
    bool laid_out = false;
};

void collect_buttons(GtkWidget* widget, GtkWidget* top, std::vector<Button>& out) {
    if (GTK_IS_BUTTON(widget) && gtk_widget_get_mapped(widget)) {
        const char* label = gtk_button_get_label(GTK_BUTTON(widget));
        int x = 0, y = 0;
        // Turns the button's middle into coordinates of the box. A button 80 wide and 30 high at
        // (100, 200) gives (140, 215), which xdotool takes relative to the window.
        gtk_widget_translate_coordinates(widget, top, gtk_widget_get_allocated_width(widget) / 2,
                                         gtk_widget_get_allocated_height(widget) / 2, &x, &y);
        out.push_back({label ? label : "", x, y, gtk_widget_get_allocated_width(widget) > 1});
    }
    if (GTK_IS_CONTAINER(widget)) {
        // The GTK callback is a plain function pointer and cannot capture, so its context travels
        // in this struct. A local is enough because the walk ends before the call returns.
        struct Walk {
            GtkWidget* top;
            std::vector<Button>* out;
        } walk{top, &out};
        // forall also visits internal children, so buttons that a composite widget adds for itself
        // are found too.
        gtk_container_forall(
            GTK_CONTAINER(widget),
            [](GtkWidget* child, gpointer data) {
                auto* w = static_cast<Walk*>(data);
                collect_buttons(child, w->top, *w->out);
            },
            &walk);
    }
}

// A reading of one box at one moment, holding copies and X ids but no widget pointers, so it can
// be used off the loop thread. The defaults are values that fail the checks: no box, message type
// -1, editable and not wrapped.
struct BoxView {
    bool found = false;
    std::vector<Button> buttons;
    unsigned long xid = 0;
    unsigned long transient_for = 0;  // from the X server
    int message_type = -1;
    std::string text;  // a message box's message, as its label or its text view holds it
    // The text view of a long message: read-only, wrapped, in a scrolled window of this height.
    bool in_text_view = false;
    bool view_editable = true;
    bool view_wraps = false;
    int scrolled_height = -1;
};

GtkWidget* find_text_view(GtkWidget* widget) {
    if (GTK_IS_TEXT_VIEW(widget)) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    // Depth first, stopping at the first view found. The children come as a new list, which is
    // freed below without touching the widgets.
    for (GList* item = children; item && !found; item = item->next) found = find_text_view(GTK_WIDGET(item->data));
    g_list_free(children);
    return found;
}

// What the clipboard holds after the user selects all of a box's text view and copies it.
std::string copy_all(const std::string& title) {
    return on_main<std::string>([title] {
        GtkWindow* box = toplevel_titled(title);
        GtkWidget* view = box ? find_text_view(GTK_WIDGET(box)) : nullptr;
        // This text and "<nothing>" below do not equal the page's message, so a failed copy fails
        // the check and names the reason.
        if (!view) return std::string("<no text view>");
        // These are the signals that GTK's own key bindings emit for select all and copy, so the
        // widget's real copy path runs without needing the keyboard focus.
        g_signal_emit_by_name(view, "select-all", TRUE);
        g_signal_emit_by_name(view, "copy-clipboard");
        GtkClipboard* clipboard = gtk_widget_get_clipboard(view, GDK_SELECTION_CLIPBOARD);
        // Runs the main loop while it waits for the clipboard, so other events may be handled
        // before it returns. The text is a new allocation and is freed below.
        gchar* text = gtk_clipboard_wait_for_text(clipboard);
        std::string copied = text ? text : "<nothing>";
        g_free(text);
        return copied;
    });
}

// Reads a box from its widgets and the X server.
BoxView read_box(const std::string& title) {
    return on_main<BoxView>([title] {
        BoxView view;
        GtkWindow* box = toplevel_titled(title);
        // The default view with found false tells a polling caller to try again.
        if (!box) return view;
        view.found = true;
        collect_buttons(GTK_WIDGET(box), GTK_WIDGET(box), view.buttons);
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(box));
        view.xid = gdk_x11_window_get_xid(gdk);
        Window parent = 0;
        // The hint is asked from the X server and not from GTK, so it shows what the window
        // manager sees. Without a hint the call returns 0 and transient_for stays 0.
        if (XGetTransientForHint(gdk_x11_display_get_xdisplay(gdk_window_get_display(gdk)), view.xid, &parent)) {
            view.transient_for = parent;
        }
        // The file chooser is no message dialog; for such a box the buttons and ids are filled and
        // the message fields keep their defaults.
        if (GTK_IS_MESSAGE_DIALOG(box)) {
            GtkMessageType type{};
            g_object_get(box, "message-type", &type, nullptr);
            view.message_type = type;
            gchar* text = nullptr;
            // Which widget holds the message is part of the result: the tests expect a short
            // message in the label and a long one in a text view.
            if (GtkWidget* found = find_text_view(GTK_WIDGET(box))) {
                auto* text_view = GTK_TEXT_VIEW(found);
                GtkTextBuffer* buffer = gtk_text_view_get_buffer(text_view);
                GtkTextIter start, end;
                gtk_text_buffer_get_bounds(buffer, &start, &end);
                // As the user reads and copies it: without the view's own breaks.
                text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
                view.in_text_view = true;
                view.view_editable = gtk_text_view_get_editable(text_view);
                view.view_wraps = gtk_text_view_get_wrap_mode(text_view) != GTK_WRAP_NONE;
                GtkWidget* parent = gtk_widget_get_parent(found);
                // The height is taken just when the view sits directly in a scrolled window.
                // Otherwise it stays -1 and the view check fails.
                if (GTK_IS_SCROLLED_WINDOW(parent)) view.scrolled_height = gtk_widget_get_allocated_height(parent);
            } else {
                g_object_get(box, "text", &text, nullptr);
            }
            view.text = text ? text : "";
            // Both ways of reading return an allocated copy, so one g_free serves them, and g_free
            // accepts null.
            g_free(text);
        }
        return view;
    });
}

// Polls the loop's side until `ready` holds; false after a minute.
bool wait_until(std::function<bool()> ready) {
    // 3000 turns of 20 ms are 60 seconds of sleeping, with the time of each trip to the loop
    // thread on top. It must be called from a thread other than the loop's.
    for (int i = 0; i < 3000; ++i) {
        if (on_main<bool>(ready)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Waits until the box is on screen with its buttons laid out, then reads it.
BoxView view_box(const std::string& title) {
    BoxView view;
    for (int i = 0; i < 3000; ++i) {
        view = read_box(title);
        // True for an empty list as well, which is why the test below also asks for at least one
        // button.
        const bool laid_out = std::ranges::all_of(view.buttons, [](const Button& b) { return b.laid_out; });
        if (view.found && !view.buttons.empty() && laid_out) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // After about a minute the last reading is returned as it is; a caller learns from found or
    // the missing buttons that the box did not come up.
    return view;
}

// Makes the box the active window and waits until GTK sees it so, so that
// keys reach it.
bool activate(const std::string& title) {
    // The anchors make the title match whole, so a window whose title merely contains it is not
    // picked. The title goes into the pattern and the shell command unescaped, so it has to stay
    // plain text.
    sh(fmt::format("xdotool search --sync --name '^{}$' windowactivate --sync >/dev/null 2>&1", title));
    // xdotool returns when the window manager has switched, while GTK learns of it through a later
    // event. Keys sent in between could miss the box.
    return wait_until([title] {
        GtkWindow* box = toplevel_titled(title);
        return box && gtk_window_is_active(box);
    });
}

// The text of the entry that has the box's focus; none when the focus is elsewhere.
std::optional<std::string> focused_entry_text(const std::string& title) {
    return on_main<std::optional<std::string>>([title]() -> std::optional<std::string> {
        GtkWindow* box = toplevel_titled(title);
        GtkWidget* focus = box ? gtk_window_get_focus(box) : nullptr;
        // No entry in focus gives no value, which differs from an empty entry. The typing check
        // can thus report "<no entry>" apart from a wrong text.
        if (!focus || !GTK_IS_ENTRY(focus)) return std::nullopt;
        return std::string(gtk_entry_get_text(GTK_ENTRY(focus)));
    });
}

unsigned long main_xid() {
    return on_main<unsigned long>([] {
        GtkWindow* main = toplevel_titled("dialogs-main");
        // 0 when the main window is not mapped. The ownership check also asks for a non-zero hint,
        // so two zeros do not pass as a match.
        return main ? gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(main))) : 0ul;
    });
}

bool click(const BoxView& view, const std::string& label) {
    for (const auto& button : view.buttons) {
        // Exact comparison with the raw label, so an underscore must be included, as in "_Yes".
        if (button.label == label) {
            // Dialogs may overlap: this one is brought to the top first, so that the click lands on it.
            sh(fmt::format("xdotool windowactivate --sync {0} mousemove --window {0} --sync {1} {2} click 1", view.xid,
                           button.x, button.y));
            // True means that the button was found and the click was sent. The effect shows in the
            // dialog's answer, not here.
            return true;
        }
    }
    return false;
}

std::string labels(const BoxView& view) {
    std::string text;
    // In the order the widget walk met the buttons, for example "[Save][Discard]".
    for (const auto& b : view.buttons) text += "[" + b.label + "]";
    return text;
}


void close_by_close_box(unsigned long xid) {
    // A connection of its own, because the caller is not the GTK thread and GTK's connection
    // belongs to that one.
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = xid;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    // The same message a window manager sends for the close button. The window is asked to close
    // and GTK handles it as a delete event, so the dialog gives its answer; destroying the window
    // would skip that.
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, xid, False, NoEventMask, &event);
    // Pushes the request out of Xlib's buffer to the server.
    XFlush(display);
    XCloseDisplay(display);
}

// The X windows of the mapped boxes whose titles start with the prefix.
std::vector<unsigned long> open_boxes(const std::string& prefix) {
    // Returns ids and not widgets, since the result is used on other threads where a widget must
    // not be touched. An empty result means that no such box is open.
    return on_main<std::vector<unsigned long>>([prefix] {
        std::vector<unsigned long> xids;
        GList* list = gtk_window_list_toplevels();
        for (GList* item = list; item; item = item->next) {
            const char* title = gtk_window_get_title(GTK_WINDOW(item->data));
            if (title && std::string_view(title).starts_with(prefix) && gtk_widget_get_mapped(GTK_WIDGET(item->data))) {
                xids.push_back(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(item->data))));
            }
        }
        g_list_free(list);
        return xids;
    });
}

struct Run {
    // Guards reports, which the invoke handler writes while act() threads read.
    std::mutex mutex;
    std::map<std::string, Json> reports;
    // Empty until the setup callback stores the handle. act() uses it at "done", after the page
    // has run.
    std::optional<core::ApplicationHandle> app;
    std::filesystem::path picked_file;
};

// Runs on a thread of its own for each report, so it may block while the loop keeps serving the
// dialogs. Reports that need no user action match no branch and return at once.
void act(const std::shared_ptr<Run>& run, const std::string& name) {
    if (name == "open-start") {
        // Typed into the location field, as a user would; each key once what it needs is there.
        const std::string title = "Pick a prescription";
        const std::string path = run->picked_file.native();
        check("open-active", activate(title));
        // Opens the chooser's location entry. The keys go to the active window, hence the
        // activation before it.
        sh("xdotool key ctrl+l");
        check("open-location-field", wait_until([title] {
                  GtkWindow* box = toplevel_titled(title);
                  GtkWidget* focus = box ? gtk_window_get_focus(box) : nullptr;
                  return focus && GTK_IS_ENTRY(focus);
              }));
        sh(fmt::format("xdotool type --delay 15 '{}'", path));
        std::optional<std::string> typed;
        // Waits until the entry holds the complete path, for up to a minute. Pressing Return on a
        // half-typed path would choose something else or nothing.
        for (int i = 0; i < 3000 && (typed = focused_entry_text(title)) != path; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        check("open-typed", typed == path, typed.value_or("<no entry>"));
        // While the chooser still loads its list on a busy machine it can let
        // a Return go by: pressed again until the chooser goes.
        bool gone = false;
        // Up to ten presses, each followed by 150 looks 20 ms apart, so about 3 seconds per press
        // and 30 in all.
        for (int i = 0; i < 10 && !gone; ++i) {
            sh("xdotool key Return");
            for (int j = 0; j < 150 && !gone; ++j) {
                gone = on_main<bool>([title] { return toplevel_titled(title) == nullptr; });
                if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        check("open-accepted", gone);
    } else if (name == "cancel-start") {
        check("cancel-active", activate("Cancel me"));
        sh("xdotool key Escape");
    } else if (name == "ask-start" || name == "ask2-start") {
        auto view = view_box("Ask box");
        const auto parent = main_xid();
        // Requires that the hint is present and names the main window, so the dialog belongs to
        // the window whose page asked for it.
        check(name + "-transient", view.found && view.transient_for != 0 && view.transient_for == parent,
              fmt::format("{:x} for {:x}", view.transient_for, parent));
        check(name + "-labels", labels(view) == "[Save][Discard]", labels(view));
        // A short message stays in the box's label.
        check(name + "-label-text", !view.in_text_view && view.text == "Keep the changes?", view.text);
        // The same question is asked twice and answered each way. The final checks expect true for
        // Save and false for Discard.
        check(name + "-clicked", click(view, name == "ask-start" ? "Save" : "Discard"));
    } else if (name == "close-start") {
        auto view = view_box("Close box");
        check("close-box-info-level", view.message_type == GTK_MESSAGE_INFO, std::to_string(view.message_type));
        std::string message;
        {
            std::lock_guard lock(run->mutex);
            // The page sends the message along with its start report, so the text to compare with
            // is what the page itself built.
            message = run->reports[name].get<std::string>();
        }
        // The view gets its text a part at a time: read until it is all in.
        for (int i = 0; i < 600 && view.in_text_view && view.text.size() < message.size(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            view = read_box("Close box");
        }
        check("long-message-whole", view.in_text_view && view.text == message,
              fmt::format("{} of {} bytes", view.text.size(), message.size()));
        check("long-message-copied", copy_all("Close box") == message);
        // The height limit shows that the long message scrolls inside the box instead of
        // stretching it.
        check("long-message-view", !view.view_editable && view.view_wraps && view.scrolled_height > 0 &&
                                       view.scrolled_height <= 480,
              fmt::format("editable {} wraps {} height {}", view.view_editable, view.view_wraps, view.scrolled_height));
        // Closed without a button; the page is expected to get false for it.
        close_by_close_box(view.xid);
    } else if (name == "both-start") {
        // Both are up at once; the later one is answered first.
        auto a = view_box("Both A");
        auto b = view_box("Both B");
        check("both-shown", a.found && b.found);
        // The bundle's confirm always names its labels.
        check("both-labels", labels(a) == "[Ok][Cancel]", labels(a));
        // B gets true and then A gets false. The page's promises are ordered A, B, so [false,true]
        // proves that each answer went to its own question although they came in reverse.
        click(b, "Ok");
        // A's click waits until B has answered and gone.
        wait_until([] { return toplevel_titled("Both B") == nullptr; });
        click(a, "Cancel");
    } else if (name == "many-pings" || name == "mebi-pings") {
        // Every ping was answered while all the boxes were still open.
        const std::string prefix = name == "many-pings" ? "Long many " : "Long mebi ";
        // Read after the ping count has arrived. The page awaits the boxes just after that report
        // and nothing else closes them, so the full number must still be open.
        const auto boxes = open_boxes(prefix);
        const std::size_t count = name == "many-pings" ? 16 : 1;
        Json pings;
        {
            std::lock_guard lock(run->mutex);
            pings = run->reports[name];
        }
        check(name, pings == 200 && boxes.size() == count, fmt::format("{} pings, {} boxes open", pings.dump(), boxes.size()));
        // Each box has to be closed for the page's Promise.all to settle; it then reports the
        // answers and moves on.
        for (auto xid : boxes) close_by_close_box(xid);
    } else if (name == "done") {
        // The updater's question has no owner window.
        std::thread([run] {
            std::optional<core::services::DialogResult<bool>> answer;
            // The question blocks until it is answered, so it runs on its own thread while this
            // one finds the box and clicks.
            std::thread asking([&] { answer = core::services::ask_yes_no(*run->app, nullptr, "Update", "Install?"); });
            auto view = view_box("Update");
            check("ask-yes-no-unowned", view.found && view.transient_for == 0,
                  fmt::format("transient for {:x}", view.transient_for));
            check("ask-yes-no-buttons", labels(view) == "[_Yes][_No]", labels(view));
            click(view, "_Yes");
            // The join comes before answer is read, so the write on the other thread is complete.
            asking.join();
            // Three things in turn: an answer was stored, it is a result and not an error, and its
            // value is true.
            check("ask-yes-no-answer", answer && *answer && **answer == true);
            // Closing the window comes last, since it leads to the final checks and the end of the
            // process.
            if (auto main = core::find_window_by_label(*run->app->manager(), "main")) {
                (void)main->dispatcher().close();
            }
        }).detach();
    }
}

}  // namespace

int main() {
    Service service;
    // The service must own its name before the application starts, or the page's first
    // notifications could miss it.
    if (!start_service(service)) {
        std::fprintf(stderr, "gui_dialogs_test: no session bus for the notification service\n");
        return 2;
    }
    auto loop = zavik::platform::toolkit::make_event_loop();
    if (!loop) {
        std::fprintf(stderr, "gui_dialogs_test: %s\n", loop.error().c_str());
        return 2;
    }
    // Shared ownership, because the handlers and the detached threads each hold it and may outlast
    // the call that gave it to them.
    auto run = std::make_shared<Run>();
    // The process id keeps runs side by side apart.
    const auto folder = std::filesystem::temp_directory_path() / fmt::format("zavik-dialogs-{}", ::getpid());
    std::filesystem::create_directories(folder);
    run->picked_file = folder / "rx.txt";
    // The page reads this text back through the file API after picking the file, so the final
    // check looks for the same words.
    std::ofstream(run->picked_file) << "two tablets daily";

    auto context = zavik::config::generated_context();
    context.settings.frontEnd.appUrl = zavik::config::AppUrl{};
    // The page script reaches the API through window.__ZAVIK__, so the global has to be exposed.
    context.settings.frontEnd.exposeGlobalApi = true;
    // Copied out here because the context is moved into run_startup below; it is later compared
    // with the name the notifications carry.
    const std::string app_id = context.settings.bundle.appId;
    // Drops the configured windows so that "main" is the one window opened from the settings.
    context.settings.windowConfigs.clear();
    zavik::config::WindowConfig window;
    window.label = "main";
    // main_xid() finds the window by this title, so the two must stay the same.
    window.title = "dialogs-main";
    window.width = 500;
    window.height = 400;
    context.settings.windowConfigs.push_back(window);

    auto builder = core::new_application_builder();
    // Built after the changes to the settings above, because it takes its own copy of them.
    core::AppSchemeHandler app_scheme{"zavik://localhost", std::make_shared<zavik::config::AppSettings>(context.settings),
                                      std::make_shared<TestAssets>(), {}};
    builder.uri_scheme_protocols["zavik"] = std::make_shared<core::UriSchemeProtocol>(
        [app_scheme](const core::ApplicationHandle&, const zavik::runtime::SchemeRequest& request)
            -> std::expected<zavik::runtime::SchemeResponse, zavik::base::BoxedError> {
            auto response = core::serve_app_asset(app_scheme, request);
            // Passes the error on in the type the scheme callback returns, keeping its message.
            if (!response) return std::unexpected(zavik::base::BoxedError(response.error().message()));
            return std::move(*response);
        });
    builder.invoke_handler = [run](core::IpcCall call) {
        if (call.command == "ping") {
            // Answered right in the handler with no thread in between, so the 200 pings measure
            // whether the loop still responds while long boxes are open.
            core::reply_with_result(std::move(call.reply), Json());
            return;
        }
        if (call.command == "wait-open") {
            // Answered once the boxes are on the screen, never from the loop thread.
            std::thread([run, call = std::move(call)]() mutable {
                const std::string prefix = call.arguments.value("prefix", "");
                const std::size_t count = call.arguments.value("count", std::size_t{0});
                while (open_boxes(prefix).size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                core::reply_with_result(std::move(call.reply), Json());
            }).detach();
            return;
        }
        const std::string name = call.arguments.value("name", "");
        // A report without a value is stored as null, so a step that answered null can still be
        // told from one that did not report.
        const Json value = call.arguments.contains("value") ? call.arguments["value"] : Json();
        // Cut to 200 bytes, because the long trace sent with "close-start" would flood the log.
        std::printf("report %s %s\n", name.c_str(), value.dump().substr(0, 200).c_str());
        std::fflush(stdout);
        {
            std::lock_guard lock(run->mutex);
            // Stored before the act() thread starts, since that thread reads the value back under
            // the same name.
            run->reports[name] = value;
        }
        // The page gets its reply before the user's part starts; it awaits nothing from act() at
        // this point and goes on to open the dialog that act() waits for.
        core::reply_with_result(std::move(call.reply), Json());
        std::thread([run, name] { act(run, name); }).detach();
    };
    builder.setup = [run](const core::ApplicationHandle& app) -> std::expected<void, std::string> {
        run->app = app;
        return {};
    };

    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(100));
        // Limits the whole run, since the waits added together could last longer. check() flushes
        // the output, which matters because _Exit does not.
        check("finished-in-time", false);
        std::_Exit(1);
    }).detach();

    // Called as the loop ends: it compares what the page reported with what the test did as the
    // user, removes the folder and leaves with the result.
    core::run_startup(std::move(builder), std::move(context), std::move(*loop), {}, [run, &service, app_id, folder](int) {
        std::lock_guard lock(run->mutex);
        auto& r = run->reports;
        // A step that did not report gives the string "<missing>" and not null. Without that, the
        // checks that expect a null answer would pass for a step that never ran.
        auto got = [&](const char* name) { return r.contains(name) ? r[name] : Json("<missing>"); };
        check("permission", got("permission") == Json::parse(R"(["granted",true])"), got("permission").dump());
        check("notify-answers-null", got("notify").is_null() && got("notify-silent").is_null(), got("notify").dump());
        // The service answered this one with an error, yet the page sees the same null as for a
        // delivered notification.
        check("notify-refused-answers-null", got("notify-refused").is_null(), got("notify-refused").dump());
        {
            std::lock_guard service_lock(service.mutex);
            const auto& received = service.received;
            check("service-received", received.size() == 3, std::to_string(received.size()));
            // The entries are read by index below, so a wrong count skips those checks; the count
            // itself has failed by then. The order follows the page, which awaits each
            // notification before the next.
            if (received.size() == 3) {
                const auto& first = received[0];
                check("notify-app-name", first.app_name == app_id, first.app_name);
                // The summary is plain text in this protocol, so the tags arrive unescaped, unlike
                // those in the body.
                check("notify-summary-plain", first.summary == "<b>Rx</b> ready", first.summary);
                // The service reads body markup: the page's text arrives escaped, so it shows as written.
                check("notify-body-literal", first.body == "Take &lt;i&gt;two&lt;/i&gt; &amp; rest", first.body);
                // The page's sound "DEFAULT" is expected to arrive as the sound name "message".
                check("notify-sound", first.hints.value("sound-name", "") == "message", first.hints.dump());
                // The second notification asked for the sound "mail"; it is expected to arrive
                // with the sound suppressed and no sound name.
                check("notify-silent", received[1].hints.value("suppress-sound", false) &&
                                           !received[1].hints.contains("sound-name"),
                      received[1].hints.dump());
            }
        }
        const Json open = got("open");
        // The object test comes first because a failed step reports a string, on which value()
        // would throw.
        check("open-picked", open.is_object() && open.value("picked", "") == run->picked_file.native(), open.dump());
        check("open-readable", open.is_object() && open.value("text", "") == "two tablets daily", open.dump());
        check("escape-answers-null", got("cancel").is_null(), got("cancel").dump());
        check("ask-save-true", got("ask-save") == true, got("ask-save").dump());
        check("ask-discard-false", got("ask-discard") == false, got("ask-discard").dump());
        check("close-box-false", got("close-box") == false, got("close-box").dump());
        check("both-own-answers", got("both") == Json::parse("[false,true]"), got("both").dump());
        // Every long box was closed through its close box, so 16 times false and then one false
        // are expected.
        check("long-boxes-answers", got("many-answers") == Json(std::vector<bool>(16, false)) &&
                                        got("mebi-answers") == Json::parse("[false]"),
              got("many-answers").dump() + " " + got("mebi-answers").dump());
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        std::fflush(stdout);
        // Ends the process without running destructors or exit handlers, so detached threads that
        // are still running do not meet destroyed objects. The output is flushed just before for
        // that reason.
        std::_Exit(g_failures == 0 ? 0 : 1);
    });
    // Reached just when run_startup returns without the callback above ending the process, which
    // counts as a failure.
    return 1;
}
