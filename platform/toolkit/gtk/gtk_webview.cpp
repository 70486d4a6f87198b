#include <libsoup/soup.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/memory_budget.hpp"
#include "platform/toolkit/gtk/gtk_page_message.hpp"
#include "platform/toolkit/gtk/gtk_toolkit.hpp"

namespace zavik::platform::toolkit::gtk {

namespace {

constexpr const char* kWebviewKey = "zavik-webview";

// The page's channel to the native side. The WebKit message handler "ipc"
// lives in a private script world, where no page script runs, and only the
// top frame gets the forwarder in that world; so a sub-frame has no route to
// it, whatever it knows. The top page's window.ipc.postMessage hands its text
// to the forwarder through a private event target that it offers on its own
// document at document start (the worlds share the DOM, not their globals).
// Only code that can script the top document can offer one: the top page
// itself or a frame of its own origin, never a cross-origin or sandboxed one.
constexpr const char* kBridgeWorld = "zavik-bridge";

// In the private world, top frame only. A text longer than the page message
// bound in UTF-16 units is longer in UTF-8 too: it is never posted (which
// would copy it into this process whole), only its length and its two ends
// are, so that its call can be refused through its error function, or the
// page's console told why.
constexpr const char* kForwarderScript = R"js(;(function (most, ends) {
  const handler = window.webkit.messageHandlers.ipc
  const ports = new WeakSet()
  const cut = (text) =>
    text.length <= 2 * ends ? [text.length, text, ''] : [text.length, text.slice(0, ends), text.slice(-ends)]
  const take = (event) => {
    const text = event.detail
    if (event.defaultPrevented || typeof text !== 'string') return
    event.preventDefault()
    handler.postMessage(text.length > most ? cut(text) : text)
  }
  document.addEventListener('zavik-ipc-port', (event) => {
    const port = event.relatedTarget
    if (port && !ports.has(port)) {
      ports.add(port)
      port.addEventListener('zavik-ipc-message', take)
    }
  })
  document.dispatchEvent(new Event('zavik-ipc-forwarder'))
})(MOST, ENDS)
)js";

std::string html_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// In place of WebKit's one line: the address, the reason and what to check.
std::string load_failure_page(std::string_view shown_url, std::string_view reason, std::string_view hint) {
    return fmt::format(
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Could not load the page</title></head>"
        "<body style=\"font-family: sans-serif; margin: 2em\"><h2>Could not load the page</h2>"
        "<p style=\"overflow-wrap: anywhere\">{}</p><p>{}</p><p>{}</p></body></html>",
        html_text(shown_url), html_text(reason), html_text(hint));
}

std::string forwarder_script(std::uint64_t most) {
    // Past 2^53 a script number is no longer exact; no text is that long.
    constexpr std::uint64_t kExact = std::uint64_t{1} << 53;
    std::string script = kForwarderScript;
    script.replace(script.rfind("ENDS"), 4, std::to_string(kMessageEndUnits));
    script.replace(script.rfind("MOST"), 4, std::to_string(std::min(most, kExact)));
    return script;
}

// In the page's world, top frame only. The order in which the two worlds'
// scripts run is WebKit's choice, so either side may come first: the
// forwarder announces itself, the page offers its port on every announcement,
// and a text no forwarder took (cancelled) waits and the port is offered
// again. document.open() runs both scripts again in the same window; the
// channel made first goes on.
constexpr const char* kIpcScript = R"js(;(function () {
  if (Object.prototype.hasOwnProperty.call(window, 'ipc')) return
  const doc = document
  const dispatch = EventTarget.prototype.dispatchEvent
  const listen = EventTarget.prototype.addEventListener
  const Message = CustomEvent
  const Offer = FocusEvent
  const toText = String
  const port = new EventTarget()
  const waiting = []
  const offer = () => { dispatch.call(doc, new Offer('zavik-ipc-port', { relatedTarget: port })) }
  const send = (text) => !dispatch.call(port, new Message('zavik-ipc-message', { detail: text, cancelable: true }))
  const flush = () => { while (waiting.length > 0 && send(waiting[0])) waiting.shift() }
  listen.call(doc, 'zavik-ipc-forwarder', () => { offer(); flush() })
  offer()
  Object.defineProperty(window, 'ipc', {
    value: Object.freeze({
      postMessage: function (message) {
        const text = toText(message)
        if (waiting.length === 0 && send(text)) return
        waiting.push(text)
        offer()
        flush()
      }
    })
  })
})()
)js";

class GtkToolkitWebview;

// A GInputStream over an HttpBodyStream. WebKit pulls the body with
// read_async; answering it at once from our reader keeps every read on the
// loop thread (the default would move them to a worker thread).
struct BodyStreamState {
    std::optional<HttpBodyStream> body;
    std::uint64_t sent = 0;
};
struct ZavikBodyStream {
    GInputStream parent;
    BodyStreamState state;
};
struct ZavikBodyStreamClass {
    GInputStreamClass parent_class;
};

G_DEFINE_TYPE(ZavikBodyStream, zavik_body_stream, G_TYPE_INPUT_STREAM)

BodyStreamState& body_state(GInputStream* stream) {
    return G_TYPE_CHECK_INSTANCE_CAST(stream, zavik_body_stream_get_type(), ZavikBodyStream)->state;
}

gssize body_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
    if (g_cancellable_set_error_if_cancelled(cancellable, error)) {
        return -1;
    }
    auto& state = body_state(stream);
    if (!state.body || state.sent == state.body->length || count == 0) {
        return 0;
    }
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, state.body->length - state.sent));
    auto got = state.body->read(std::span(static_cast<std::uint8_t*>(buffer), want));
    if (!got || *got == 0 || *got > want) {
        // The page must not get fewer (or more) bytes than the answer named.
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED,
                            got ? "the body ended before its length" : got.error().c_str());
        state.body.reset();
        return -1;
    }
    state.sent += *got;
    return static_cast<gssize>(*got);
}

void body_stream_read_async(GInputStream* stream, void* buffer, gsize count, int, GCancellable* cancellable,
                            GAsyncReadyCallback callback, gpointer user_data) {
    GTask* task = g_task_new(stream, cancellable, callback, user_data);
    GError* error = nullptr;
    gssize read = body_stream_read(stream, buffer, count, cancellable, &error);
    if (read < 0) {
        g_task_return_error(task, error);
    } else {
        g_task_return_int(task, read);
    }
    g_object_unref(task);
}

gssize body_stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
    return g_task_propagate_int(G_TASK(result), error);
}

// Releases the reader (and the file behind it) as soon as WebKit is done.
gboolean body_stream_close(GInputStream* stream, GCancellable*, GError**) {
    body_state(stream).body.reset();
    return TRUE;
}

void body_stream_finalize(GObject* object) {
    reinterpret_cast<ZavikBodyStream*>(object)->state.~BodyStreamState();
    G_OBJECT_CLASS(zavik_body_stream_parent_class)->finalize(object);
}

void zavik_body_stream_class_init(ZavikBodyStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = body_stream_finalize;
    auto* input = G_INPUT_STREAM_CLASS(klass);
    input->read_fn = body_stream_read;
    input->read_async = body_stream_read_async;
    input->read_finish = body_stream_read_finish;
    input->close_fn = body_stream_close;
}

void zavik_body_stream_init(ZavikBodyStream* self) { new (&self->state) BodyStreamState(); }

gobject_ptr<GInputStream> new_body_stream(HttpBodyStream body) {
    auto stream = gobject_ptr<GInputStream>::adopt(
        G_INPUT_STREAM(g_object_new(zavik_body_stream_get_type(), nullptr)));
    body_state(stream.get()).body = std::move(body);
    return stream;
}

// A request body read on a thread of GLib's pool, so that however large it
// is the loop goes on; its buffer's capacity is reserved in its page's room
// before it grows (now or never: the pool's threads must not wait), and
// never past the webview's bound.
struct BodyRead {
    gobject_ptr<GInputStream> stream;
    HttpRequest http;
    std::uint64_t most = 0;
    base::Account account;
    base::Reservation reserved;
};

// Capacity for `more` bytes past the body's size: a full body moves to one
// twice as large (at most the bound), whose room is admitted beside the old
// one's until the bytes have moved. False when there is no room or memory.
bool make_body_room(BodyRead& read, std::size_t more) {
    auto& body = read.http.body;
    if (body.size() + more <= body.capacity()) return true;
    const std::uint64_t need = std::uint64_t{body.size()} + more;
    const std::uint64_t want = std::max(need, std::min<std::uint64_t>(read.most, 2 * std::uint64_t{body.capacity()}));
    const std::uint64_t old = body.capacity();
    if (!base::admit(read.reserved, want, read.account)) return false;
    try {
        std::vector<std::uint8_t> bigger;
        bigger.reserve(static_cast<std::size_t>(want));
        bigger.insert(bigger.end(), body.begin(), body.end());
        body.swap(bigger);
    } catch (const std::bad_alloc&) {
        read.reserved.shrink(want);
        return false;
    }
    read.reserved.shrink(old);
    return true;
}

void read_body_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
    auto& read = *static_cast<BodyRead*>(data);
    using Fault = HttpRequest::BodyFault;
    constexpr std::size_t kChunk = 64 * 1024;
    try {
        std::vector<std::uint8_t> chunk(kChunk);
        for (;;) {
            gssize got = g_input_stream_read(read.stream.get(), chunk.data(), chunk.size(), nullptr, nullptr);
            if (got <= 0) break;
            const auto size = static_cast<std::size_t>(got);
            if (read.http.body.size() + size > read.most) {
                read.http.body_fault = Fault::TooLarge;
                break;
            }
            if (!make_body_room(read, size)) {
                read.http.body_fault = Fault::NoRoom;
                break;
            }
            read.http.body.insert(read.http.body.end(), chunk.begin(), chunk.begin() + got);
        }
    } catch (const std::bad_alloc&) {
        read.http.body_fault = Fault::NoRoom;
    }
    if (read.http.body_fault != Fault::None) {
        read.http.body = {};
        read.reserved.release();
    }
    g_task_return_boolean(task, TRUE);
}

// Only one web context of a process may accept automation.
bool g_automation_taken = false;

class GtkBrowsingContext final : public BrowsingContext {
public:
    GtkBrowsingContext(std::optional<std::filesystem::path> folder, bool automation) : folder_(std::move(folder)) {
        if (folder_) {
            auto data = (*folder_ / "data").string();
            auto cache = (*folder_ / "cache").string();
            auto manager = gobject_ptr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
                "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
            context_ = gobject_ptr<WebKitWebContext>::adopt(
                webkit_web_context_new_with_website_data_manager(manager.get()));
        } else {
            context_ = gobject_ptr<WebKitWebContext>::adopt(webkit_web_context_new());
        }
        if (automation && !g_automation_taken) {
            g_automation_taken = true;
            automation_ = true;
            webkit_web_context_set_automation_allowed(context_.get(), TRUE);
            g_signal_connect(context_.get(), "automation-started", G_CALLBACK(&GtkBrowsingContext::on_automation),
                             this);
        }
    }
    ~GtkBrowsingContext() override { g_signal_handlers_disconnect_by_data(context_.get(), this); }

    const std::optional<std::filesystem::path>& data_folder() const override { return folder_; }
    WebKitWebContext* context() const { return context_.get(); }
    bool automation() const { return automation_; }

    // Registered once per context; the handler is looked up per webview.
    void register_scheme(const std::string& scheme) {
        if (!schemes_.insert(scheme).second) {
            return;
        }
        webkit_web_context_register_uri_scheme(context_.get(), scheme.c_str(), &GtkBrowsingContext::on_scheme, nullptr,
                                               nullptr);
        auto* security = webkit_web_context_get_security_manager(context_.get());
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }

    void add_webview(GtkToolkitWebview* webview) { webviews_.push_back(webview); }
    void remove_webview(GtkToolkitWebview* webview) { std::erase(webviews_, webview); }

private:
    static void on_scheme(WebKitURISchemeRequest* request, gpointer);
    static void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);

    std::optional<std::filesystem::path> folder_;
    gobject_ptr<WebKitWebContext> context_;
    std::set<std::string> schemes_;
    std::vector<GtkToolkitWebview*> webviews_;
    bool automation_ = false;
};

// Evaluations whose completion WebKit has still to report. Whatever is left
// when the webview goes is finished with it, so no sender waits forever.
struct PendingEvaluations {
    std::map<std::uint64_t, EvaluationDone> waiting;
    std::uint64_t next = 0;
};
struct EvaluationTicket {
    std::weak_ptr<PendingEvaluations> pending;
    std::uint64_t id = 0;
};

class GtkToolkitWebview final : public Webview {
public:
    GtkToolkitWebview(std::shared_ptr<Window> window, WebviewBuilder builder,
                      std::shared_ptr<GtkBrowsingContext> context)
        : window_(std::move(window)), builder_(std::move(builder)), context_(std::move(context)) {
        auto* host = dynamic_cast<GtkToolkitWindow*>(window_.get());
        content_ = gobject_ptr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
        g_signal_connect(content_.get(), "script-message-received::ipc", G_CALLBACK(&GtkToolkitWebview::on_ipc), this);
        webkit_user_content_manager_register_script_message_handler_in_world(content_.get(), "ipc", kBridgeWorld);
        add_script(forwarder_script(builder_.max_page_message_bytes).c_str(), kBridgeWorld);
        add_script(kIpcScript);
        for (const auto& script : builder_.initialization_scripts) {
            add_script(script.c_str());
        }
        auto* view = g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_->context(), "user-content-manager",
                                  content_.get(), "is-controlled-by-automation", context_->automation(), nullptr);
        view_ = gobject_ptr<GtkWidget>::ref(GTK_WIDGET(view));
        g_object_set_data(G_OBJECT(view_.get()), kWebviewKey, this);

        auto* settings = webkit_web_view_get_settings(web_view());
        if (builder_.user_agent) {
            webkit_settings_set_user_agent(settings, builder_.user_agent->c_str());
        }
        webkit_settings_set_javascript_can_access_clipboard(settings, builder_.clipboard);
        if (builder_.transparent) {
            GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(web_view(), &clear);
        }
        for (const auto& [scheme, handler] : builder_.schemes) {
            context_->register_scheme(scheme);
        }
        g_signal_connect(view_.get(), "load-changed", G_CALLBACK(&GtkToolkitWebview::on_load_changed), this);
        g_signal_connect(view_.get(), "load-failed", G_CALLBACK(&GtkToolkitWebview::on_load_failed), this);
        g_signal_connect(view_.get(), "notify::uri", G_CALLBACK(&GtkToolkitWebview::on_uri), this);
        g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(&GtkToolkitWebview::on_decide_policy), this);
        g_signal_connect(view_.get(), "focus-in-event", G_CALLBACK(&GtkToolkitWebview::on_focus_in), this);
        g_signal_connect(view_.get(), "focus-out-event", G_CALLBACK(&GtkToolkitWebview::on_focus_out), this);
        // Before WebKit's class handler, which counts the press.
        g_signal_connect(view_.get(), "button-press-event", G_CALLBACK(&GtkToolkitWebview::on_button_press), this);
        if (builder_.file_drop_handler) {
            // Ours run before WebKit's class handlers; a drag we take never reaches them.
            g_signal_connect(view_.get(), "drag-motion", G_CALLBACK(&GtkToolkitWebview::on_drag_motion), this);
            g_signal_connect(view_.get(), "drag-leave", G_CALLBACK(&GtkToolkitWebview::on_drag_leave), this);
            g_signal_connect(view_.get(), "drag-drop", G_CALLBACK(&GtkToolkitWebview::on_drag_drop), this);
            g_signal_connect(view_.get(), "drag-data-received", G_CALLBACK(&GtkToolkitWebview::on_drag_data), this);
        }
        context_->add_webview(this);

        host->set_content(view_.get());
        gtk_widget_show(view_.get());
        if (builder_.focused) {
            gtk_widget_grab_focus(view_.get());
        }
        webkit_web_view_load_uri(web_view(), builder_.url.c_str());
    }

    ~GtkToolkitWebview() override {
        if (leave_idle_ != 0) {
            g_source_remove(leave_idle_);  // it would run on a freed webview
        }
        context_->remove_webview(this);
        g_signal_handlers_disconnect_by_data(view_.get(), this);
        g_signal_handlers_disconnect_by_data(content_.get(), this);
        g_object_set_data(G_OBJECT(view_.get()), kWebviewKey, nullptr);
        // The window goes with the webview; it destroys the view with it.
        view_.reset();
        window_.reset();
    }

    Window& window() override { return *window_; }
    const Window& window() const override { return *window_; }

    // Before the first document commits there is no page to run a script
    // in: the document it would reach is replaced by the one being loaded.
    // Such a script is finished at once and never handed to WebKit, which
    // keeps the view (and with it its web context and network process) for
    // an evaluation sent while its web process starts, for good when the
    // window closes before the page commits.
    void evaluate_script(const std::string& script) override {
        if (!committed_once_) return;
        webkit_web_view_evaluate_javascript(web_view(), script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
    void evaluate_script(const std::string& script, EvaluationDone done) override {
        if (!committed_once_) return;  // `done` finishes as it goes
        const std::uint64_t id = evaluations_->next++;
        evaluations_->waiting.emplace(id, std::move(done));
        auto ticket = std::make_unique<EvaluationTicket>(EvaluationTicket{evaluations_, id});
        webkit_web_view_evaluate_javascript(web_view(), script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, &GtkToolkitWebview::evaluation_finished,
                                            ticket.release());
    }
    void print() override { evaluate_script("window.print()"); }
    std::string url() const override { return committed_url_; }
    PixelSize inner_size() const override {
        GtkAllocation allocation;
        gtk_widget_get_allocation(view_.get(), &allocation);
        int scale = gtk_widget_get_scale_factor(view_.get());
        if (allocation.width <= 1 && allocation.height <= 1) {
            return window_->inner_size();  // not allocated yet
        }
        return {static_cast<std::uint32_t>(allocation.width * scale),
                static_cast<std::uint32_t>(allocation.height * scale)};
    }
    void set_focus_handler(std::function<void(bool)> handler) override { focus_handler_ = std::move(handler); }
    // WebKitGTK 4.1 follows the GTK theme; there is no per-view colour scheme.
    void set_preferred_theme(Theme) override {}

    WebKitWebView* web_view() const { return WEBKIT_WEB_VIEW(view_.get()); }

    void serve(WebKitURISchemeRequest* request) {
        std::string scheme = webkit_uri_scheme_request_get_scheme(request);
        const SchemeHandler* handler = nullptr;
        for (const auto& [name, candidate] : builder_.schemes) {
            if (name == scheme) {
                handler = &candidate;
            }
        }
        if (!handler) {
            fail(request);
            return;
        }
        HttpRequest http;
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        http.method = method ? method : "GET";
        http.uri = webkit_uri_scheme_request_get_uri(request);
        if (auto* headers = webkit_uri_scheme_request_get_http_headers(request)) {
            SoupMessageHeadersIter iter;
            soup_message_headers_iter_init(&iter, headers);
            const char* name = nullptr;
            const char* value = nullptr;
            while (soup_message_headers_iter_next(&iter, &name, &value)) {
                http.headers.emplace_back(name, value);
            }
        }
        if (auto* body = webkit_uri_scheme_request_get_http_body(request)) {
            read_body_then_answer(request, gobject_ptr<GInputStream>::adopt(body), std::move(http));
            return;
        }
        answer(request, std::move(http));
    }

    // The handler's answer to a request whose body (if any) has been read.
    void answer(WebKitURISchemeRequest* request, HttpRequest http) {
        std::string scheme = webkit_uri_scheme_request_get_scheme(request);
        for (const auto& [name, handler] : builder_.schemes) {
            if (name == scheme) {
                auto response = handler(std::move(http));
                if (!response) {
                    fail(request);
                    return;
                }
                respond(request, std::move(*response));
                return;
            }
        }
        fail(request);
    }

    void read_body_then_answer(WebKitURISchemeRequest* request, gobject_ptr<GInputStream> stream, HttpRequest http) {
        auto read = std::make_unique<BodyRead>();
        read->stream = std::move(stream);
        read->http = std::move(http);
        read->most = builder_.max_scheme_body_bytes;
        if (builder_.message_account) read->account = builder_.message_account(window_->id());
        // The task holds the request; the webview is looked up again when the
        // body is in, since it may have gone meanwhile.
        GTask* task = g_task_new(request, nullptr, &GtkToolkitWebview::on_body_read, nullptr);
        g_task_set_task_data(task, read.release(), [](gpointer data) { delete static_cast<BodyRead*>(data); });
        g_task_run_in_thread(task, read_body_in_thread);
        g_object_unref(task);
    }

    static void on_body_read(GObject* source, GAsyncResult* result, gpointer) {
        auto* request = WEBKIT_URI_SCHEME_REQUEST(source);
        auto& read = *static_cast<BodyRead*>(g_task_get_task_data(G_TASK(result)));
        auto* view = webkit_uri_scheme_request_get_web_view(request);
        auto* webview =
            view ? static_cast<GtkToolkitWebview*>(g_object_get_data(G_OBJECT(view), kWebviewKey)) : nullptr;
        if (!webview) {
            fail(request);
            return;
        }
        // The reservation stays with the task until the handler is done.
        webview->answer(request, std::move(read.http));
    }

    void automation_handed_out() { handed_out_ = true; }
    bool handed_out() const { return handed_out_; }

private:
    // Top frame only, at document start; in the page's world unless named.
    void add_script(const char* source, const char* world = nullptr) {
        constexpr auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
        constexpr auto time = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
        auto* script = world ? webkit_user_script_new_for_world(source, frames, time, world, nullptr, nullptr)
                             : webkit_user_script_new(source, frames, time, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_.get(), script);
        webkit_user_script_unref(script);
    }

    static void fail(WebKitURISchemeRequest* request) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "scheme handler failed");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }

    static void respond(WebKitURISchemeRequest* request, HttpResponse response) {
        gint64 size = 0;
        gobject_ptr<GInputStream> stream;
        if (response.stream) {
            size = static_cast<gint64>(response.stream->length);
            stream = new_body_stream(std::move(*response.stream));
        } else {
            size = static_cast<gint64>(response.body.size());
            auto* bytes = g_bytes_new(response.body.data(), response.body.size());
            stream = gobject_ptr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
            g_bytes_unref(bytes);
        }
        auto scheme_response =
            gobject_ptr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));
        webkit_uri_scheme_response_set_status(scheme_response.get(), response.status, nullptr);
        if (!response.headers.empty()) {
            // Pages see only the headers given here, so the length and type
            // must be among them.
            auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            bool has_length = false;
            const char* content_type = nullptr;
            for (const auto& [name, value] : response.headers) {
                soup_message_headers_append(headers, name.c_str(), value.c_str());
                if (g_ascii_strcasecmp(name.c_str(), "content-length") == 0) {
                    has_length = true;
                }
                if (!content_type && g_ascii_strcasecmp(name.c_str(), "content-type") == 0) {
                    content_type = value.c_str();
                }
            }
            if (!has_length) {
                soup_message_headers_append(headers, "Content-Length", std::to_string(size).c_str());
            }
            if (content_type) {
                webkit_uri_scheme_response_set_content_type(scheme_response.get(), content_type);
            }
            webkit_uri_scheme_response_set_http_headers(scheme_response.get(), headers);
        }
        webkit_uri_scheme_request_finish_with_response(request, scheme_response.get());
    }

    static void on_ipc(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
        auto* webview = static_cast<GtkToolkitWebview*>(self);
        if (!webview->builder_.ipc_handler && !webview->builder_.held_ipc_handler) {
            return;
        }
        auto* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value) && !jsc_value_is_number(value) && !jsc_value_is_array(value)) {
            return;
        }
        const NativeWindowId native = webview->window_->id();
        // Read whole by its length (a C string would end the text at its
        // first NUL, and the rest would never be judged), judged before it
        // is converted, and counted in its page's room from the read until
        // the handler is done with it.
        base::Account account;
        if (webview->builder_.message_account) account = webview->builder_.message_account(native);
        auto message = read_page_message(value, webview->builder_.max_page_message_bytes, account);
        if (webview->builder_.held_ipc_handler) {
            if (!message.read) {
                webview->builder_.held_ipc_handler(native, std::unexpected(std::move(message.unread)));
            } else {
                webview->builder_.held_ipc_handler(native, message.text.release());
            }
            return;
        }
        if (!message.read) {
            // Told as a call that cannot be read is: on the page's console.
            webview->evaluate_script("console.error(\"" + message.unread.reason + "\")");
            return;
        }
        // A plain handler counts the text itself.
        auto held = message.text.release();
        held.room.release();
        webview->builder_.ipc_handler(native, std::move(held.value));
    }

    // The URL that get_url answers is that of the committed document: a
    // provisional navigation never shows, a same-document change does.
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
        auto* webview = static_cast<GtkToolkitWebview*>(self);
        if (event == WEBKIT_LOAD_STARTED) {
            webview->provisional_ = true;
        } else if (event == WEBKIT_LOAD_COMMITTED) {
            webview->provisional_ = false;
            webview->committed_once_ = true;
            if (const char* uri = webkit_web_view_get_uri(view)) {
                webview->committed_url_ = uri;
            }
        }
    }
    static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error,
                                   gpointer self) {
        auto* webview = static_cast<GtkToolkitWebview*>(self);
        if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) {
            webview->provisional_ = false;
        }
        // The window shows the address, the reason and the hint (WebKit's
        // one line without a hint); the reason goes to the error stream too,
        // where whoever runs the client looks. A load that was
        // given up for another (a new navigation, a refused one, a download)
        // failed nothing.
        const bool given_up = error && (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                                        g_error_matches(error, WEBKIT_POLICY_ERROR,
                                                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE));
        if (!given_up) {
            // A data URL may be megabytes long: its head names it well enough.
            const std::string_view target = uri ? uri : "";
            const std::string_view shown = bounded_text(target, 1024);
            const std::string shown_url = fmt::format("{}{}", shown, shown.size() < target.size() ? "\u2026" : "");
            const char* reason = error && error->message ? error->message : "unknown error";
            base::log_warn("zavik::webview", fmt::format("could not load {}: {}", shown_url, reason));
            // A refused kind of content or address keeps WebKit's own page:
            // the network and the app's address are not what failed there.
            const auto& hint = webview->builder_.load_failure_hint;
            if (!hint.empty() && uri && !(error && error->domain == WEBKIT_POLICY_ERROR)) {
                webkit_web_view_load_alternate_html(view, load_failure_page(shown_url, reason, hint).c_str(), uri,
                                                    nullptr);
                return TRUE;
            }
        }
        return FALSE;
    }
    static void on_uri(WebKitWebView* view, GParamSpec*, gpointer self) {
        auto* webview = static_cast<GtkToolkitWebview*>(self);
        if (webview->provisional_) {
            return;
        }
        if (const char* uri = webkit_web_view_get_uri(view)) {
            webview->committed_url_ = uri;
        }
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
        auto* webview = static_cast<GtkToolkitWebview*>(self);
        if (!webview->builder_.navigation_handler || (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                                                      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
            return FALSE;
        }
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        auto* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        if (uri && !webview->builder_.navigation_handler(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    // File drops. A drag is ours when it offers a URI list and does not come
    // from this view itself; its data is asked for on the first motion (for
    // the hover) and again on the drop.
    static GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

    bool offers_uri_list(GtkWidget* widget, GdkDragContext* context) const {
        if (gtk_drag_get_source_widget(context) == widget) {
            return false;  // the page's own drags stay the page's
        }
        for (GList* item = gdk_drag_context_list_targets(context); item; item = item->next) {
            if (GDK_POINTER_TO_ATOM(item->data) == uri_list_atom()) {
                return true;
            }
        }
        return false;
    }

    bool is_our_drag(GdkDragContext* context) const { return drag_ && drag_.get() == context; }

    void request_drop_data(GtkWidget* widget, GdkDragContext* context, FileDrop::Kind purpose, guint time) {
        pending_.push_back(purpose);
        gtk_drag_get_data(widget, context, uri_list_atom(), time);
    }

    void end_drag() {
        if (leave_idle_ != 0) {
            g_source_remove(leave_idle_);
            leave_idle_ = 0;
        }
        drag_.reset();
        pending_.clear();
        dropped_ = false;
    }

    void report(FileDrop::Kind kind, std::vector<std::filesystem::path> paths = {}) {
        builder_.file_drop_handler(FileDrop{kind, std::move(paths)});
    }

    static std::vector<std::filesystem::path> local_paths(GtkSelectionData* data) {
        std::vector<std::filesystem::path> paths;
        gchar** uris = gtk_selection_data_get_uris(data);
        for (gchar** uri = uris; uri && *uri; ++uri) {
            if (gchar* name = g_filename_from_uri(*uri, nullptr, nullptr)) {
                paths.emplace_back(name);
                g_free(name);
            }
        }
        g_strfreev(uris);
        return paths;
    }

    static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                                   gpointer self) {
        auto* webview = static_cast<GtkToolkitWebview*>(self);
        if (!webview->is_our_drag(context)) {
            if (webview->leave_idle_ != 0) {
                // The earlier drag left and its leave has not been reported yet.
                cancel_pending_drag(webview);
            }
            if (!webview->offers_uri_list(widget, context)) {
                return FALSE;
            }
            webview->drag_ = gobject_ptr<GdkDragContext>::ref(context);
            webview->request_drop_data(widget, context, FileDrop::Kind::Hover, time);
        } else if (webview->leave_idle_ != 0) {
            // Back in before the leave was reported: the same hover goes on.
            g_source_remove(webview->leave_idle_);
            webview->leave_idle_ = 0;
        }
        gdk_drag_status(context, GDK_ACTION_COPY, time);
        return TRUE;
    }

    // GTK sends a leave just before every drop, so a leave is reported only
    // when no drop has followed it by the time the loop is idle.
    static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer self) {
        auto* webview = static_cast<GtkToolkitWebview*>(self);
        if (!webview->is_our_drag(context)) {
            return;
        }
        g_signal_stop_emission_by_name(widget, "drag-leave");
        if (webview->dropped_ || webview->leave_idle_ != 0) {
            return;
        }
        webview->leave_idle_ = g_idle_add(&GtkToolkitWebview::cancel_pending_drag, webview);
    }

    static gboolean cancel_pending_drag(gpointer self) {
        auto* webview = static_cast<GtkToolkitWebview*>(self);
        webview->leave_idle_ = 0;
        webview->end_drag();
        webview->report(FileDrop::Kind::Cancelled);
        return G_SOURCE_REMOVE;
    }

    static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer self) {
        auto* webview = static_cast<GtkToolkitWebview*>(self);
        if (!webview->is_our_drag(context)) {
            return FALSE;
        }
        if (webview->leave_idle_ != 0) {
            g_source_remove(webview->leave_idle_);
            webview->leave_idle_ = 0;
        }
        webview->dropped_ = true;
        webview->request_drop_data(widget, context, FileDrop::Kind::Drop, time);
        return TRUE;
    }

    static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                             guint time, gpointer self) {
        auto* webview = static_cast<GtkToolkitWebview*>(self);
        if (!webview->is_our_drag(context) || webview->pending_.empty()) {
            return;
        }
        g_signal_stop_emission_by_name(widget, "drag-data-received");
        auto purpose = webview->pending_.front();
        webview->pending_.pop_front();
        auto paths = local_paths(data);
        if (purpose == FileDrop::Kind::Hover) {
            webview->report(FileDrop::Kind::Hover, std::move(paths));
            return;
        }
        // The drag ends before the handler runs, which may do anything.
        auto keep = gobject_ptr<GdkDragContext>::ref(context);
        webview->end_drag();
        bool taken = webview->builder_.file_drop_handler(FileDrop{FileDrop::Kind::Drop, std::move(paths)});
        gtk_drag_finish(context, taken, FALSE, time);
    }

    // GDK makes a press the third of a triple click while it falls within
    // twice the double-click time of the first press, however long after the
    // second; the page would then see a fresh press as a third click, which a
    // drag region ignores. Such a triple is taken off the queue before WebKit
    // looks for it, so WebKit counts the plain press by its own rule: one more
    // only within the double-click time of the press before.
    static gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer self) {
        auto* webview = static_cast<GtkToolkitWebview*>(self);
        if (event->type != GDK_BUTTON_PRESS) {
            return FALSE;
        }
        const guint32 previous = std::exchange(webview->last_press_time_, event->time);
        gint double_click_time = 400;
        g_object_get(gtk_widget_get_settings(widget), "gtk-double-click-time", &double_click_time, nullptr);
        if (event->time - previous < static_cast<guint32>(double_click_time)) {
            return FALSE;
        }
        // GDK queues the triple right behind the press it was made from.
        GdkDisplay* display = gtk_widget_get_display(widget);
        GdkEvent* next = gdk_display_peek_event(display);
        if (next == nullptr) {
            return FALSE;
        }
        const bool stretched_triple = next->type == GDK_3BUTTON_PRESS && next->button.time == event->time &&
                                      next->button.button == event->button;
        gdk_event_free(next);
        if (stretched_triple) {
            gdk_event_free(gdk_display_get_event(display));
        }
        return FALSE;
    }

    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
        auto* webview = static_cast<GtkToolkitWebview*>(self);
        if (webview->focus_handler_) {
            webview->focus_handler_(true);
        }
        return FALSE;
    }
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
        auto* webview = static_cast<GtkToolkitWebview*>(self);
        if (webview->focus_handler_) {
            webview->focus_handler_(false);
        }
        return FALSE;
    }

    std::shared_ptr<Window> window_;
    WebviewBuilder builder_;
    std::shared_ptr<GtkBrowsingContext> context_;
    gobject_ptr<WebKitUserContentManager> content_;
    gobject_ptr<GtkWidget> view_;
    std::string committed_url_ = "about:blank";
    bool provisional_ = false;
    bool committed_once_ = false;
    bool handed_out_ = false;
    std::function<void(bool)> focus_handler_;
    guint32 last_press_time_ = 0;  // of the last button press, X server time
    // The drag being handled as a file drop, the data requests still
    // unanswered (answered in order), and its reported leave.
    gobject_ptr<GdkDragContext> drag_;
    std::deque<FileDrop::Kind> pending_;
    bool dropped_ = false;
    guint leave_idle_ = 0;
    std::shared_ptr<PendingEvaluations> evaluations_ = std::make_shared<PendingEvaluations>();

    static void evaluation_finished(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<EvaluationTicket> ticket(static_cast<EvaluationTicket*>(data));
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error)) {
            g_object_unref(value);
        }
        if (error) g_error_free(error);
        if (auto pending = ticket->pending.lock()) {
            auto node = pending->waiting.extract(ticket->id);
            if (!node.empty()) node.mapped().finish();
        }
    }
};

void GtkBrowsingContext::on_scheme(WebKitURISchemeRequest* request, gpointer) {
    auto* view = webkit_uri_scheme_request_get_web_view(request);
    auto* webview = view ? static_cast<GtkToolkitWebview*>(g_object_get_data(G_OBJECT(view), kWebviewKey)) : nullptr;
    if (!webview) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no handler for this scheme");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    webview->serve(request);
}

void GtkBrowsingContext::on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* info = webkit_application_info_new();
    webkit_application_info_set_name(info, g_get_prgname() ? g_get_prgname() : "zavik");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkBrowsingContext::on_create_web_view), self);
}

// The driver's browsing context is the program's own window: the first
// webview of this context that no session has taken yet.
WebKitWebView* GtkBrowsingContext::on_create_web_view(WebKitAutomationSession*, gpointer self) {
    auto* context = static_cast<GtkBrowsingContext*>(self);
    for (auto* webview : context->webviews_) {
        if (!webview->handed_out()) {
            webview->automation_handed_out();
            return webview->web_view();
        }
    }
    return nullptr;
}

}  // namespace

std::shared_ptr<BrowsingContext> GtkEventLoop::new_browsing_context(std::optional<std::filesystem::path> data_folder,
                                                                    bool automation) {
    return std::make_shared<GtkBrowsingContext>(std::move(data_folder), automation);
}

std::expected<std::shared_ptr<Webview>, std::string> GtkEventLoop::build_webview(
    std::shared_ptr<Window> window, WebviewBuilder builder, std::shared_ptr<BrowsingContext> context) {
    auto gtk_context = std::dynamic_pointer_cast<GtkBrowsingContext>(context);
    if (!gtk_context || !dynamic_cast<GtkToolkitWindow*>(window.get())) {
        return std::unexpected(std::string("the window or browsing context is not one of this toolkit"));
    }
    return std::make_shared<GtkToolkitWebview>(std::move(window), std::move(builder), std::move(gtk_context));
}

}  // namespace zavik::platform::toolkit::gtk
