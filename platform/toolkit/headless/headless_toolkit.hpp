#pragma once
// An in-process toolkit for tests: windows and webviews keep the state they
// were given and record what was done to them; a test acts as the user or the
// page through the simulate_* calls. Dropping a window's last reference
// destroys it, and its Destroyed event follows on a later turn, as on GTK.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "platform/toolkit/toolkit.hpp"
#include "platform/toolkit/toolkit_bounds.hpp"

namespace zavik::platform::toolkit::headless {

class HeadlessEventLoop;

// What windows and webviews share with their loop; they may outlive the loop
// object itself (a runtime store dropped late), so they hold it shared.
struct LoopState {
    std::deque<Event> internal;  // loop thread only
    std::map<NativeWindowId, class HeadlessWindow*> windows;
    std::map<NativeWindowId, class HeadlessWebview*> webviews;
    std::vector<Monitor> monitors;
};

struct WindowState {
    WindowAttributes attributes;
    PixelPosition outer_position;
    bool mapped = true;
    int redraws = 0;
    bool minimized = false;
    bool menu_bar_shown = false;
    std::optional<UserAttentionType> attention;
    int attention_requests = 0;
    bool cursor_grabbed = false;
    bool cursor_visible = true;
    CursorShape cursor_icon = CursorShape::Default;
    std::optional<PixelPosition> cursor_position;  // in screen coordinates
    bool ignore_cursor_events = false;
    int drags = 0;
    // The system refuses to confine the cursor.
    bool refuse_cursor_grab = false;
};

class HeadlessMenuItem final : public MenuItem {
public:
    explicit HeadlessMenuItem(MenuItemAttributes attributes) : attributes_(std::move(attributes)) {}
    std::uint16_t id() const override { return attributes_.id; }
    std::string title() const override { return attributes_.title; }
    bool is_enabled() const override { return attributes_.enabled; }
    bool is_checked() const override { return attributes_.checked; }
    void set_title(const std::string& title) override { attributes_.title = title; }
    void set_enabled(bool enabled) override { attributes_.enabled = enabled; }
    void set_checked(bool checked) override { attributes_.checked = checked; }
    const MenuItemAttributes& attributes() const { return attributes_; }

private:
    MenuItemAttributes attributes_;
};

// Keeps its entries in order, as a test reads them back.
class HeadlessMenu final : public Menu {
public:
    struct Submenu {
        std::string title;
        bool enabled = true;
        std::shared_ptr<HeadlessMenu> menu;
    };
    using Entry = std::variant<std::shared_ptr<HeadlessMenuItem>, PredefinedMenuItem, Submenu>;

    std::shared_ptr<MenuItem> add_item(const MenuItemAttributes& attributes) override {
        auto item = std::make_shared<HeadlessMenuItem>(attributes);
        entries.emplace_back(item);
        return item;
    }
    void add_predefined(PredefinedMenuItem item) override { entries.emplace_back(item); }
    std::shared_ptr<Menu> add_submenu(const std::string& title, bool enabled) override {
        auto menu = std::make_shared<HeadlessMenu>();
        entries.emplace_back(Submenu{title, enabled, menu});
        return menu;
    }

    std::vector<Entry> entries;
};

class HeadlessWindow final : public Window {
public:
    HeadlessWindow(std::shared_ptr<LoopState> loop, NativeWindowId id, WindowAttributes attributes);
    ~HeadlessWindow() override;

    NativeWindowId id() const override { return id_; }
    PixelSize inner_size() const override;
    PixelSize outer_size() const override;
    std::optional<PixelPosition> inner_position() const override;
    PixelPosition outer_position() const override { return state_.outer_position; }
    double scale_factor() const override { return 1.0; }
    std::string title() const override { return state_.attributes.title; }
    bool is_visible() const override { return state_.attributes.visible; }
    bool is_resizable() const override { return state_.attributes.resizable; }
    bool is_decorated() const override { return state_.attributes.decorations; }
    bool is_fullscreen() const override { return state_.attributes.fullscreen; }
    bool is_minimized() const override { return state_.minimized; }
    bool is_maximized() const override { return state_.attributes.maximized; }
    bool is_focused() const override { return state_.attributes.focused; }
    bool is_maximizable() const override { return state_.attributes.maximizable; }
    bool is_minimizable() const override { return state_.attributes.minimizable; }
    bool is_closable() const override { return state_.attributes.closable; }
    bool is_menu_bar_shown() const override { return state_.menu_bar_shown; }
    Theme theme() const override { return state_.attributes.theme.value_or(Theme::Light); }
    NativeHandle native_handle() const override { return {id_, 0}; }
    Monitor current_monitor() const override;

    void set_title(const std::string& title) override { state_.attributes.title = title; }
    void set_visible(bool visible) override { state_.attributes.visible = visible; }
    void set_resizable(bool resizable) override { state_.attributes.resizable = resizable; }
    void set_maximizable(bool maximizable) override { state_.attributes.maximizable = maximizable; }
    void set_minimizable(bool minimizable) override { state_.attributes.minimizable = minimizable; }
    void set_closable(bool closable) override { state_.attributes.closable = closable; }
    void set_maximized(bool maximized) override { state_.attributes.maximized = maximized; }
    void set_minimized(bool minimized) override { state_.minimized = minimized; }
    void set_decorations(bool decorations) override { state_.attributes.decorations = decorations; }
    void set_always_on_top(bool on_top) override { state_.attributes.always_on_top = on_top; }
    void set_content_protected(bool on) override { state_.attributes.content_protected = on; }
    void set_skip_taskbar(bool skip) override { state_.attributes.skip_taskbar = skip; }
    void set_fullscreen(bool fullscreen) override { state_.attributes.fullscreen = fullscreen; }
    void set_inner_size(SizeValue size) override;
    void set_min_inner_size(std::optional<SizeValue> size) override;
    void set_max_inner_size(std::optional<SizeValue> size) override;
    void set_outer_position(PositionValue position) override;
    void focus() override;
    void request_user_attention(std::optional<UserAttentionType> type) override {
        state_.attention = type;
        ++state_.attention_requests;
    }
    void set_icon(std::shared_ptr<const Icon> icon) override { state_.attributes.icon = std::move(icon); }
    std::expected<void, std::string> set_cursor_grab(bool grab) override;
    void set_cursor_visible(bool visible) override { state_.cursor_visible = visible; }
    void set_cursor_icon(CursorShape shape) override { state_.cursor_icon = shape; }
    std::expected<void, std::string> set_cursor_position(PositionValue position) override;
    std::expected<void, std::string> set_ignore_cursor_events(bool ignore) override {
        state_.ignore_cursor_events = ignore;
        return {};
    }
    std::expected<void, std::string> drag_window() override {
        ++state_.drags;
        return {};
    }
    void show_menu_bar() override { state_.menu_bar_shown = state_.attributes.menu != nullptr; }
    void hide_menu_bar() override { state_.menu_bar_shown = false; }
    // The menu bar the window was built with, shown or not.
    HeadlessMenu* menu() const { return static_cast<HeadlessMenu*>(state_.attributes.menu.get()); }
    void request_redraw() override { ++state_.redraws; }

    WindowState& state() { return state_; }
    const WindowState& state() const { return state_; }

private:
    std::shared_ptr<LoopState> loop_;
    NativeWindowId id_;
    WindowState state_;
};

class HeadlessBrowsingContext final : public BrowsingContext {
public:
    HeadlessBrowsingContext(std::optional<std::filesystem::path> folder, bool automation)
        : folder_(std::move(folder)), automation_(automation) {}
    const std::optional<std::filesystem::path>& data_folder() const override { return folder_; }
    bool automation() const { return automation_; }

private:
    std::optional<std::filesystem::path> folder_;
    bool automation_;
};

class HeadlessWebview final : public Webview {
public:
    HeadlessWebview(std::shared_ptr<LoopState> loop, std::shared_ptr<Window> window, WebviewBuilder builder,
                    std::shared_ptr<BrowsingContext> context);
    ~HeadlessWebview() override;

    Window& window() override { return *window_; }
    const Window& window() const override { return *window_; }
    void evaluate_script(const std::string& script) override { scripts_run_.push_back(script); }
    // Run at once, like the one-argument form, unless the page is held.
    void evaluate_script(const std::string& script, EvaluationDone done) override {
        scripts_run_.push_back(script);
        if (hold_evaluations) {
            held_evaluations_.push_back(std::move(done));
            return;
        }
        done.finish();
    }
    // A stopped page: tracked scripts arrive but are not finished until
    // finish_held_evaluations() (loop thread).
    bool hold_evaluations = false;
    std::size_t held_evaluations() const { return held_evaluations_.size(); }
    // Scripts that finishing one sends are held again, for the next call.
    void finish_held_evaluations() {
        auto finishing = std::move(held_evaluations_);
        held_evaluations_.clear();
        finishing.clear();
    }
    void print() override { evaluate_script("window.print()"); }
    std::string url() const override { return url_; }
    PixelSize inner_size() const override { return window_->inner_size(); }
    void set_focus_handler(std::function<void(bool)> handler) override { focus_handler_ = std::move(handler); }
    void set_preferred_theme(Theme theme) override { preferred_theme_ = theme; }

    // What the page side would do.
    void simulate_ipc(std::string text);
    // Answers the scheme handler's response, or absent when the request fails
    // (no handler for the scheme, the handler failed, or its body stream did).
    // A streamed body is read whole into `body`, as a page would receive it.
    std::optional<HttpResponse> simulate_scheme_request(HttpRequest request);
    // Asks the navigation handler; on allow the page commits the URL.
    bool simulate_navigation(const std::string& url);
    void simulate_focus(bool focused);
    // Answers what the file-drop handler answered; false without one.
    bool simulate_file_drop(const FileDrop& drop);

    const WebviewBuilder& builder() const { return builder_; }
    const std::vector<std::string>& scripts_run() const { return scripts_run_; }
    const std::shared_ptr<BrowsingContext>& context() const { return context_; }
    std::optional<Theme> preferred_theme() const { return preferred_theme_; }

private:
    std::shared_ptr<LoopState> loop_;
    std::shared_ptr<Window> window_;
    WebviewBuilder builder_;
    std::shared_ptr<BrowsingContext> context_;
    std::string url_;
    std::vector<std::string> scripts_run_;
    std::vector<EvaluationDone> held_evaluations_;
    std::function<void(bool)> focus_handler_;
    std::optional<Theme> preferred_theme_;
};

// A clipboard that another program could also write to: the test sets it
// through the fields.
class HeadlessClipboard final : public Clipboard {
public:
    ClipboardText read_text() override;
    // Answers at once, unless the owner is slow.
    void request_text(std::move_only_function<void(ClipboardText)> done) override;
    std::expected<void, ClipboardFailure> write_text(std::string text) override;

    // A slow owner: requests wait until answer_held() (loop thread).
    bool hold_requests = false;
    std::size_t held() const { return held_.size(); }
    void answer_held();

    std::optional<std::string> text;            // absent: no text format
    bool image = false;                         // an image format is present
    std::optional<ClipboardFailure> fail_next;  // the next operation fails with it
    int writes = 0;

private:
    std::vector<std::move_only_function<void(ClipboardText)>> held_;
};

class HeadlessHotkeys final : public HotkeyManager {
public:
    explicit HeadlessHotkeys(std::shared_ptr<LoopState> loop) : loop_(std::move(loop)) {}
    std::expected<RegisteredHotkey, std::string> register_hotkey(const Accelerator& accelerator) override;
    std::expected<void, std::string> unregister_hotkey(const RegisteredHotkey& hotkey) override;
    std::expected<void, std::string> unregister_all() override;
    bool is_registered(const Accelerator& accelerator) const override;

    // Reports a press as the system would, when the hotkey is held; answers whether it was.
    bool simulate_press(const Accelerator& accelerator);
    // Keys that another program holds: registering them is refused.
    std::set<std::uint16_t> taken;

private:
    std::shared_ptr<LoopState> loop_;
    std::set<std::uint16_t> registered_;
};

// Dialogs that a test answers as the user would: a responder set before the
// run answers at once, or the dialog stays open until the test answers it
// from the loop thread. Loop thread only, like every dialog.
class HeadlessDialogs final : public Dialogs {
public:
    struct OpenFileDialog {
        FileDialogOptions options;
        std::move_only_function<void(FileDialogAnswer)> done;
    };
    struct OpenMessageBox {
        MessageBoxOptions options;
        std::move_only_function<void(bool)> done;
    };

    void show_file_dialog(FileDialogOptions options, std::move_only_function<void(FileDialogAnswer)> done) override;
    void show_message_box(MessageBoxOptions options, std::move_only_function<void(bool)> done) override;

    // Absent answers leave the dialog open.
    std::function<std::optional<FileDialogAnswer>(const FileDialogOptions&)> file_responder;
    std::function<std::optional<bool>(const MessageBoxOptions&)> message_responder;

    // Every dialog shown, in order.
    std::vector<FileDialogOptions> file_dialogs;
    std::vector<MessageBoxOptions> message_boxes;
    // Those still open, oldest first.
    std::vector<OpenFileDialog> open_file_dialogs;
    std::vector<OpenMessageBox> open_message_boxes;

    // Closes the open dialog with the answer; false when there is none at the index.
    bool answer_file_dialog(std::size_t index, FileDialogAnswer answer);
    bool answer_message_box(std::size_t index, bool answer);
};

class HeadlessEventLoop final : public EventLoop, public WindowTarget {
public:
    HeadlessEventLoop();
    ~HeadlessEventLoop() override;

    std::shared_ptr<LoopProxy> proxy() override;
    WindowTarget& target() override { return *this; }
    int run(EventFunction function) override;

    std::expected<std::shared_ptr<Window>, std::string> build_window(const WindowAttributes& attributes) override;
    std::shared_ptr<BrowsingContext> new_browsing_context(std::optional<std::filesystem::path> data_folder,
                                                          bool automation) override;
    std::expected<std::shared_ptr<Webview>, std::string> build_webview(
        std::shared_ptr<Window> window, WebviewBuilder builder, std::shared_ptr<BrowsingContext> context) override;
    std::optional<Monitor> primary_monitor() const override;
    std::vector<Monitor> available_monitors() const override { return state_->monitors; }
    std::shared_ptr<Menu> new_menu_bar() override { return std::make_shared<HeadlessMenu>(); }
    Clipboard& clipboard() override { return clipboard_; }
    HotkeyManager& hotkeys() override { return hotkeys_; }
    Dialogs& dialogs() override { return dialogs_; }
    HeadlessClipboard& headless_clipboard() { return clipboard_; }
    HeadlessDialogs& headless_dialogs() { return dialogs_; }
    HeadlessHotkeys& headless_hotkeys() { return hotkeys_; }

    // Test controls. The simulate_* calls and the lookups belong to the loop
    // thread (call them from a job or a start callback); quit may be called
    // from any thread and ends the loop with the code, as if the OS ended it.
    void simulate_window_event(WindowEvent event);
    // A choice in a window's menu bar (or, from_menu_bar false, elsewhere).
    void simulate_menu_event(MenuEvent event) { state_->internal.push_back(event); }
    void simulate_close_request(NativeWindowId window) {
        simulate_window_event({.window = window, .kind = WindowEventKind::CloseRequested});
    }
    void quit(int code);
    // The live windows and webviews, in the order they were built.
    std::vector<NativeWindowId> windows() const;
    HeadlessWindow* window(NativeWindowId id) const;
    HeadlessWebview* webview(NativeWindowId id) const;
    // The next webview build fails with this reason.
    void fail_next_webview(std::string reason) { fail_next_webview_ = std::move(reason); }
    // The next window build fails with this reason.
    void fail_next_window(std::string reason) { fail_next_window_ = std::move(reason); }
    std::vector<Monitor>& monitors() { return state_->monitors; }

private:
    class Proxy;

    std::shared_ptr<Proxy> proxy_;
    std::shared_ptr<LoopState> state_;
    NativeWindowId next_id_ = 1;
    std::optional<std::string> fail_next_webview_;
    std::optional<std::string> fail_next_window_;
    HeadlessClipboard clipboard_;
    HeadlessHotkeys hotkeys_;
    HeadlessDialogs dialogs_;
};

}  // namespace zavik::platform::toolkit::headless
