// A file dragged by the pointer from a plain GTK window onto a webview window
// with file drops enabled: the window's listener must see the hover and then
// the drop with the file's path, and the page must keep its document.
// Prints one "CHECK name ok|FAIL detail" line per check; exits 0 only when
// all pass.
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "gui_check.hpp"
#include "platform/toolkit/gtk/gtk_toolkit.hpp"
#include "runtime/dispatch.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/window_creation.hpp"

namespace rt = zavik::runtime;
namespace tk = zavik::platform::toolkit;
using DropKind = rt::WindowStateEvent::FileDrop::Kind;

namespace {

// Fills the whole viewport and posts 'loaded' once its load event fires; that message is what
// starts the drag in run_drop_test.
constexpr std::string_view kPage = R"html(<!doctype html>
<html><head><title>Drop Target</title></head>
<body style="background:#2a9d8f;margin:0;height:100vh">drop here
<script>window.addEventListener('load', () => window.ipc.postMessage('loaded'));</script>
</body></html>)html";

// Both the address the window is given and the one it must still report after the drop, so a
// navigation to the dropped file shows up as a mismatch.
constexpr std::string_view kPageUrl = "zavik://localhost/index.html";

struct Seen {
    DropKind kind;
    std::vector<std::filesystem::path> paths;
};

// What the window's listener was told, in order.
struct DropLog {
    // Guards events, which the window's listener appends to while the worker thread polls them.
    std::mutex mutex;
    std::vector<Seen> events;

    void add(Seen seen) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(seen));
    }
    // Returns a copy, so the caller can walk the events without holding the lock while more
    // arrive.
    std::vector<Seen> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
};

const char* kind_name(DropKind kind) {
    switch (kind) {
    case DropKind::Hover:
        return "hover";
    case DropKind::Drop:
        return "drop";
    case DropKind::Cancelled:
        break;
    }
    return "cancelled";
}

// Builds the detail text of the checks: a hover and then a drop of /tmp/a give "hover[/tmp/a;]
// drop[/tmp/a;] ", and no events give "none".
std::string describe(const std::vector<Seen>& events) {
    std::string text;
    for (const auto& seen : events) {
        text += fmt::format("{}[", kind_name(seen.kind));
        for (const auto& path : seen.paths) {
            text += path.string() + ";";
        }
        text += "] ";
    }
    return text.empty() ? "none" : text;
}

// The drag source: a plain GTK window whose box hands out the file's URI.
struct Source {
    // The address of this struct is handed to GTK as signal data in build_source, so the object
    // must stay in place for as long as the box can be dragged.
    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;
    std::string uri;
};

// Runs when the drop side asks for the data, not when the drag begins. GTK takes a null-terminated
// list of URIs, hence the closing nullptr.
void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
    auto* source = static_cast<Source*>(user);
    gchar* uris[] = {source->uri.data(), nullptr};
    gtk_selection_data_set_uris(data, uris);
}

void build_source(Source& source) {
    source.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(source.window), "Drop Source");
    gtk_window_set_default_size(GTK_WINDOW(source.window), 200, 200);
    // The source spans x 40 to 240 and the target is asked for at x 700, so the two do not overlap
    // where the window manager honours these positions.
    gtk_window_move(GTK_WINDOW(source.window), 40, 120);
    // A label has no GDK window of its own to receive button presses; the event box supplies one,
    // and its origin later tells where to press.
    source.box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(source.box), gtk_label_new("drag me"));
    gtk_container_add(GTK_CONTAINER(source.window), source.box);
    GtkTargetEntry entry{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(source.box, GDK_BUTTON1_MASK, &entry, 1, GDK_ACTION_COPY);
    g_signal_connect(source.box, "drag-data-get", G_CALLBACK(on_drag_data_get), &source);
    gtk_widget_show_all(source.window);
}

// Blocks until the command ends; a shell that cannot start and a command that exits non-zero both
// count as false.
bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Once a command fails, ok turns false and the remaining moves are skipped; the caller sees that
// through the reference.
void move_in_steps(bool& ok, int from_x, int from_y, int to_x, int to_y) {
    constexpr int kSteps = 16;
    for (int step = 1; ok && step <= kSteps; ++step) {
        // Multiplying before dividing keeps the integer steps even and makes the last one land
        // exactly: from 140 to 950, step 1 gives 140 + 810 / 16 = 190 and step 16 gives 950.
        ok = run(fmt::format("xdotool mousemove {} {}", from_x + (to_x - from_x) * step / kSteps,
                             from_y + (to_y - from_y) * step / kSteps));
        pause_ms(60);
    }
    // A few small moves at the end, so that the window there sees motions of its own.
    for (int wiggle = 0; ok && wiggle < 4; ++wiggle) {
        ok = run(fmt::format("xdotool mousemove {} {}", to_x + wiggle * 3, to_y + wiggle * 2));
        pause_ms(80);
    }
    pause_ms(300);
}

// Presses on the source, moves in steps onto the target and lets go there,
// or, when `back` is set, brings the file back and lets go over the source.
bool drag_with_pointer(int from_x, int from_y, int to_x, int to_y, bool back) {
    bool ok = run(fmt::format("xdotool mousemove {} {}", from_x, from_y));
    pause_ms(200);
    ok = ok && run("xdotool mousedown 1");
    pause_ms(150);
    move_in_steps(ok, from_x, from_y, to_x, to_y);
    if (back) {
        move_in_steps(ok, to_x, to_y, from_x, from_y);
    }
    // The release comes first in the expression, so the button is let go even when an earlier step
    // failed; with the operands swapped it would stay pressed.
    return run("xdotool mouseup 1") && ok;
}

void close_all(const rt::CreatedWindow& window, GtkWidget* source_window) {
    (void)rt::deliver_loop_message(
        window.dispatcher.context(),
        rt::LoopMessage(rt::LoopMessage::ForWindow{
            window.dispatcher.window_id(),
            rt::WindowMessage{rt::WindowMessage::RunWithWebview{[source_window](std::shared_ptr<tk::Webview> webview) {
                // GTK may be touched on the loop thread only, and the callers are on the worker,
                // so both windows are closed from inside this message.
                gtk_widget_destroy(source_window);
                auto& host = dynamic_cast<tk::gtk::GtkToolkitWindow&>(webview->window());
                gtk_window_close(host.widget());
            }}}}));
}

int run_drop_test(rt::Runtime runtime) {
    // The dropped file: a real one, so that its path is what the drop must name.
    char name[] = "/tmp/zavik-drop-XXXXXX";
    // Replaces the X's in name with the letters it picked, so name holds the real path only from
    // here on.
    int fd = mkstemp(name);
    if (fd < 0) {
        check("temporary-file", false, "mkstemp failed");
        return 1;
    }
    (void)::write(fd, "dropped\n", 8);
    ::close(fd);
    const std::filesystem::path file = name;

    Source source;
    // Needs an absolute path and returns a string to be released with g_free, which is done once
    // source.uri has its copy.
    gchar* uri = g_filename_to_uri(name, nullptr, nullptr);
    source.uri = uri;
    g_free(uri);
    build_source(source);

    zavik::config::WindowConfig config;
    config.title = "Drop Target";
    config.width = 500;
    config.height = 400;
    config.x = 700;
    config.y = 120;
    config.fileDropEnabled = true;
    auto request = rt::window_request_from_config(config, rt::webview_attributes_from_config(config), "main");
    request->url = std::string(kPageUrl);
    rt::add_scheme_handler(*request, "zavik", [](const rt::SchemeRequest&)
                                                  -> std::expected<rt::SchemeResponse, zavik::base::BoxedError> {
        auto builder = rt::response_builder_mimetype(rt::new_response_builder(), "text/html");
        return *rt::response_builder_body(std::move(builder), std::vector<std::uint8_t>(kPage.begin(), kPage.end()));
    });

    DropLog log;
    // Being joinable doubles as the mark that the drag has started; the loop's end handler joins
    // it before the locals it refers to go away.
    std::thread worker;
    std::atomic<int> source_x{0};
    std::atomic<int> source_y{0};
    request->ipc_handler = [&](const rt::CreatedWindow& window, std::string text) {
        // A second 'loaded' must not get through: assigning to a thread that is still joinable
        // terminates the process.
        if (worker.joinable() || std::string_view(text) != "loaded") {
            return;
        }
        // The loop thread knows where the source box really is on screen.
        int x = 0;
        int y = 0;
        gdk_window_get_origin(gtk_widget_get_window(source.box), &x, &y);
        GtkAllocation allocation;
        gtk_widget_get_allocation(source.box, &allocation);
        // The centre of the box in screen coordinates: an origin of 40,120 and a size of 200 by
        // 200 give 140,220.
        source_x = x + allocation.width / 2;
        source_y = y + allocation.height / 2;
        // The drag sleeps and waits for commands, so it needs its own thread while the loop goes
        // on handling the drag events. The window is captured by copy because the thread outlives
        // this call.
        worker = std::thread([&, window] {
            const auto& dispatcher = window.dispatcher;
            auto position = dispatcher.get_inner_position();
            auto size = dispatcher.get_inner_size();
            if (!position || !size) {
                check("target-geometry", false);
                // Without closing the windows here the loop would keep running and the test would
                // not end.
                close_all(window, source.window);
                return;
            }
            int to_x = static_cast<int>(position->x) + static_cast<int>(size->width) / 2;
            int to_y = static_cast<int>(position->y) + static_cast<int>(size->height) / 2;
            bool driven = drag_with_pointer(source_x, source_y, to_x, to_y, false);
            check("pointer-driven", driven, fmt::format("from {},{} to {},{}", source_x.load(), source_y.load(),
                                                        to_x, to_y));
            // The drop is reported on the loop thread once the data has come.
            for (int waited = 0; waited < 50; ++waited) {
                auto events = log.snapshot();
                // A drop or a cancellation ends the drag, so either stops the wait, which lasts
                // about five seconds at most.
                if (!events.empty() && events.back().kind != DropKind::Hover) {
                    break;
                }
                pause_ms(100);
            }
            // Time for a navigation to the dropped file, were one to start.
            pause_ms(1500);
            auto events = log.snapshot();
            auto text = describe(events);
            // An index equal to the size means "not found"; the loop below keeps the first event
            // of each kind.
            std::size_t hover = events.size();
            std::size_t drop = events.size();
            for (std::size_t i = 0; i < events.size(); ++i) {
                if (events[i].kind == DropKind::Hover && hover == events.size()) {
                    hover = i;
                }
                if (events[i].kind == DropKind::Drop && drop == events.size()) {
                    drop = i;
                }
            }
            // A missing hover leaves its index at the size, which is not less than drop, so
            // events[hover] is not evaluated then.
            check("hover-names-the-file-before-the-drop",
                  hover < drop && events[hover].paths == std::vector<std::filesystem::path>{file}, text);
            check("drop-names-exactly-the-file",
                  drop < events.size() && events[drop].paths == std::vector<std::filesystem::path>{file}, text);
            bool cancelled = false;
            for (const auto& seen : events) {
                cancelled = cancelled || seen.kind == DropKind::Cancelled;
            }
            check("drop-is-not-reported-as-cancelled", !cancelled, text);
            auto url = dispatcher.get_url();
            check("page-keeps-its-document", url && url->str() == kPageUrl, url ? url->str() : url.error().message());

            // A second drag passes over the webview and is let go elsewhere.
            auto before = events.size();
            driven = drag_with_pointer(source_x, source_y, to_x, to_y, true);
            check("pointer-driven-back", driven);
            // Two further events are expected, the hover and the cancellation; the wait gives up
            // after about three seconds.
            for (int waited = 0; waited < 30 && log.snapshot().size() < before + 2; ++waited) {
                pause_ms(100);
            }
            // Leaves time for a surplus event to arrive, which would make the count differ from
            // two and fail the check below.
            pause_ms(500);
            auto all = log.snapshot();
            std::vector<Seen> later(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
            check("drag-that-leaves-is-cancelled",
                  later.size() == 2 && later[0].kind == DropKind::Hover &&
                      later[0].paths == std::vector<std::filesystem::path>{file} &&
                      later[1].kind == DropKind::Cancelled,
                  describe(later));
            close_all(window, source.window);
        });
    };
    auto created = rt::create_window_on_loop_thread(runtime, std::move(*request));
    check("window-created", created.has_value());
    if (!created) {
        return 1;
    }
    // Added before the loop runs. Other window events reach this listener too and are passed over.
    created->dispatcher.add_window_listener([&log](const rt::WindowStateEvent& event) {
        if (const auto* drop = std::get_if<rt::WindowStateEvent::FileDrop>(&event.value)) {
            log.add(Seen{drop->kind, drop->paths});
        }
    });
    rt::run_event_loop(std::move(runtime), [&](const rt::AppLifecycleEvent& event) {
        if (event.is<rt::AppLifecycleEvent::LoopEnded>()) {
            if (worker.joinable()) {
                worker.join();
            } else {
                // No worker means the page's message did not come, so none of the drag checks ran;
                // this failure keeps the run from passing.
                check("page-loaded", false);
            }
            std::filesystem::remove(file);
            std::printf("LOOP-ENDED failures=%d\n", g_failures.load());
            std::fflush(stdout);
        }
    }, [](int status) { std::exit(g_failures.load() == 0 ? status : 1); });
    // The exit callback above ends the process itself, so this is reached only if the loop returns
    // without calling it.
    return 1;
}

}  // namespace

int main() {
    auto loop = tk::make_event_loop();
    if (!loop) {
        std::fprintf(stderr, "gui test: %s\n", loop.error().c_str());
        // Sets a loop that could not be made apart from failed checks, which exit with 1.
        return 2;
    }
    return run_drop_test(rt::create_runtime_shared_state(std::move(*loop)));
}
