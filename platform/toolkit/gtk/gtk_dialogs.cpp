#include <algorithm>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "platform/toolkit/gtk/gtk_toolkit.hpp"
#include "platform/toolkit/gtk/x11_calls.hpp"

namespace zavik::platform::toolkit::gtk {

namespace {

constexpr const char* kAnswerKey = "zavik-dialog-answer";

// GTK's own translations of its stock labels.
const char* gtk_label(const char* label) { return g_dgettext("gtk30", label); }

// One of our toplevels by its X window; none when it is gone.
GtkWindow* owner_window(const std::optional<NativeHandle>& owner) {
    if (!owner) {
        return nullptr;
    }
    GList* toplevels = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* item = toplevels; item && !found; item = item->next) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(item->data));
        if (gdk && x11::xid(gdk) == owner->window) {
            found = GTK_WINDOW(item->data);
        }
    }
    g_list_free(toplevels);
    return found;
}

// The caller's callback, run once: by the response, or with the cancelled
// answer when the dialog goes without one.
template <class Answer>
struct PendingAnswer {
    std::move_only_function<void(Answer)> done;
    Answer cancelled{};
    int affirmative = GTK_RESPONSE_ACCEPT;

    void answer(Answer value) {
        if (auto callback = std::exchange(done, nullptr)) {
            callback(std::move(value));
        }
    }
};

template <class Answer>
PendingAnswer<Answer>* pending_of(GtkWidget* dialog) {
    return static_cast<PendingAnswer<Answer>*>(g_object_get_data(G_OBJECT(dialog), kAnswerKey));
}

// The dialog owns its pending answer; "destroy" comes before the data goes.
template <class Answer>
void attach(GtkWidget* dialog, std::unique_ptr<PendingAnswer<Answer>> pending) {
    g_object_set_data_full(G_OBJECT(dialog), kAnswerKey, pending.release(),
                           [](gpointer data) { delete static_cast<PendingAnswer<Answer>*>(data); });
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                         auto* pending = pending_of<Answer>(widget);
                         pending->answer(std::move(pending->cancelled));
                     }),
                     nullptr);
}

void place(GtkWidget* dialog, GtkWindow* parent) {
    // However long the page's texts, the dialog is no larger than the
    // display: GTK keeps its window inside these hints.
    auto* display = gtk_widget_get_display(dialog);
    std::vector<Monitor> monitors;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        if (auto monitor = monitor_of(gdk_display_get_monitor(display, i))) {
            monitors.push_back(std::move(*monitor));
        }
    }
    auto area = scaled_area(display_area(monitors), std::max(1, gtk_widget_get_scale_factor(dialog)));
    GdkGeometry hints{};
    hints.max_width = static_cast<int>(area.width);
    hints.max_height = static_cast<int>(area.height);
    gtk_window_set_geometry_hints(GTK_WINDOW(dialog), nullptr, &hints, GDK_HINT_MAX_SIZE);
    x11::ErrorTrap trap(display);
    if (parent) {
        gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
    } else {
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    }
    // A dialog does not outlive the window it belongs to: it then answers as cancelled.
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

void on_file_response(GtkDialog* dialog, gint response, gpointer) {
    FileDialogAnswer answer;
    if (response == GTK_RESPONSE_ACCEPT) {
        std::vector<std::filesystem::path> paths;
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* name = names; name; name = name->next) {
            paths.emplace_back(static_cast<const char*>(name->data));
            g_free(name->data);
        }
        g_slist_free(names);
        if (!paths.empty()) {
            answer = std::move(paths);
        }
    }
    pending_of<FileDialogAnswer>(GTK_WIDGET(dialog))->answer(std::move(answer));
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_message_response(GtkDialog* dialog, gint response, gpointer) {
    auto* pending = pending_of<bool>(GTK_WIDGET(dialog));
    pending->answer(response == pending->affirmative);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// GTK takes UTF-8 without NUL: anything else is shown as U+FFFD, never
// dropped with the rest of the text.
std::string displayable(std::string text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

// The text view of a long message, in pixels at scale 1: room for a screen
// of lines, and the buttons stay on the display.
constexpr int kMessageViewWidth = 560;
constexpr int kMessageViewHeight = 320;

// GTK lays out each paragraph of a text view whole, at once, in time that
// grows with it (and faster than it in a run without a blank): a longer
// paragraph reaches the view in pieces, each ended after the first blank
// past kPieceBytes, or at kUnbrokenBytes of a run without one. Between two
// pieces goes an invisible line break, which shows as one but is no part of
// the text that is read or copied.
constexpr std::size_t kPieceBytes = 1024;
constexpr std::size_t kUnbrokenBytes = 512;
// What one turn of the loop adds to a view.
constexpr std::size_t kFeedBytes = 16 * 1024;
// A box is built after the webviews' messages and the redraws. The parts of
// long messages go when the loop has nothing else to do, after the text
// views have laid out what they were given, so that only one part waits to
// be laid out at a time: GTK lays out a view's lines a screenful a turn, and
// every view with lines to lay out in the same turn.
constexpr int kBuildPriority = GDK_PRIORITY_REDRAW + 1;
constexpr int kFeedPriority = G_PRIORITY_DEFAULT_IDLE;

// A long message on its way into its text view.
struct MessageFeed {
    std::shared_ptr<MessageBoxWork> work;
    GtkTextBuffer* buffer = nullptr;  // the view's; the feed leaves the work when the view goes
    GtkTextTag* soft_break = nullptr;
    std::string message;
    std::size_t at = 0;
    std::size_t run = 0;       // bytes since a line break
    std::size_t unbroken = 0;  // bytes since a blank
    bool after_blank = false;

    void append(std::size_t from, std::size_t to) {
        GtkTextIter end;
        gtk_text_buffer_get_end_iter(buffer, &end);
        gtk_text_buffer_insert(buffer, &end, message.data() + from, static_cast<gint>(to - from));
    }

    // Adds the next part of the message; false once all of it is in.
    bool feed() {
        std::size_t limit = std::min(message.size(), at + kFeedBytes);
        while (limit < message.size() && (static_cast<unsigned char>(message[limit]) & 0xC0) == 0x80) ++limit;
        std::size_t from = at;
        for (std::size_t i = at; i < limit; ++i) {
            const auto byte = static_cast<unsigned char>(message[i]);
            if (byte == '\n' || byte == '\r') {
                run = unbroken = 0;
                after_blank = false;
                continue;
            }
            // A piece ends only where a character starts.
            if ((byte & 0xC0) != 0x80 && ((run >= kPieceBytes && after_blank) || unbroken >= kUnbrokenBytes)) {
                append(from, i);
                GtkTextIter end;
                gtk_text_buffer_get_end_iter(buffer, &end);
                gtk_text_buffer_insert_with_tags(buffer, &end, "\n", 1, soft_break, nullptr);
                from = i;
                run = unbroken = 0;
            }
            ++run;
            after_blank = byte == ' ' || byte == '\t';
            unbroken = after_blank ? 0 : unbroken + 1;
        }
        append(from, limit);
        at = limit;
        return at < message.size();
    }
};

}  // namespace

// The message boxes still to build, one a turn of the loop, and the long
// messages still to hand to their views, one part a turn.
struct MessageBoxWork {
    struct Box {
        MessageBoxOptions options;
        std::move_only_function<void(bool)> done;
        bool owned = false;  // its owner was one of our windows when it was asked
    };
    std::deque<Box> boxes;
    std::deque<MessageFeed*> feeds;
    guint build_source = 0;
    guint feed_source = 0;
    std::weak_ptr<MessageBoxWork> self;  // GtkDialogs holds it while the sources run

    void wake_build() {
        if (build_source == 0) build_source = g_idle_add_full(kBuildPriority, &MessageBoxWork::build, this, nullptr);
    }
    void wake_feed() {
        if (feed_source == 0) feed_source = g_idle_add_full(kFeedPriority, &MessageBoxWork::feed, this, nullptr);
    }
    static gboolean build(gpointer data);
    static gboolean feed(gpointer data);
};

namespace {

// A message past the label's bound goes in a wrapped, selectable text view
// that scrolls, in place of the label; the view gets it a part at a time,
// lays out the lines it shows first and the rest a part at a time too.
void show_in_text_view(GtkMessageDialog* dialog, std::string message, const std::shared_ptr<MessageBoxWork>& work) {
    GtkWidget* area = gtk_message_dialog_get_message_area(dialog);
    GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* item = labels; item; item = item->next) {
        gtk_widget_set_no_show_all(GTK_WIDGET(item->data), TRUE);
        gtk_widget_hide(GTK_WIDGET(item->data));
    }
    g_list_free(labels);
    GtkWidget* view = gtk_text_view_new();
    auto* text = GTK_TEXT_VIEW(view);
    gtk_text_view_set_editable(text, FALSE);
    gtk_text_view_set_cursor_visible(text, FALSE);
    gtk_text_view_set_wrap_mode(text, GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_left_margin(text, 6);
    gtk_text_view_set_right_margin(text, 6);
    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    auto* window = GTK_SCROLLED_WINDOW(scrolled);
    gtk_scrolled_window_set_policy(window, GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(window, GTK_SHADOW_IN);
    // Never wider than this: without a horizontal scroll bar the box would
    // take the width the view asks for, which its lines give before they wrap.
    gtk_widget_set_size_request(view, kMessageViewWidth, -1);
    gtk_scrolled_window_set_min_content_height(window, kMessageViewHeight);
    gtk_scrolled_window_set_max_content_height(window, kMessageViewHeight);
    gtk_container_add(GTK_CONTAINER(scrolled), view);
    gtk_box_pack_start(GTK_BOX(area), scrolled, TRUE, TRUE, 0);

    // The view owns its feed, which leaves the work when the view goes.
    auto feed = std::make_unique<MessageFeed>();
    feed->work = work;
    feed->buffer = gtk_text_view_get_buffer(text);
    feed->soft_break = gtk_text_buffer_create_tag(feed->buffer, nullptr, "invisible", TRUE, nullptr);
    feed->message = std::move(message);
    work->feeds.push_back(feed.get());
    work->wake_feed();
    g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* feed = static_cast<MessageFeed*>(data);
                         std::erase(feed->work->feeds, feed);
                     }),
                     feed.get());
    g_object_set_data_full(G_OBJECT(view), "zavik-message-feed", feed.release(),
                           [](gpointer data) { delete static_cast<MessageFeed*>(data); });
}

// A button that shows the page's label as it is, without mnemonics.
void add_labelled_button(GtkDialog* dialog, const std::string& label, int response) {
    GtkWidget* button = gtk_button_new_with_label(label.c_str());
    gtk_widget_set_can_default(button, TRUE);
    gtk_dialog_add_action_widget(dialog, button, response);
}

}  // namespace

void GtkDialogs::show_file_dialog(FileDialogOptions options, std::move_only_function<void(FileDialogAnswer)> done) {
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* accept = "_Open";
    const char* caption = "Open File";
    bool multiple = false;
    switch (options.kind) {
    case FileDialogKind::OpenFile: break;
    case FileDialogKind::OpenFiles:
        multiple = true;
        caption = "Open Files";
        break;
    case FileDialogKind::OpenFolder:
        action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        accept = "_Select";
        caption = "Select Folder";
        break;
    case FileDialogKind::OpenFolders:
        action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        accept = "_Select";
        caption = "Select Folders";
        multiple = true;
        break;
    case FileDialogKind::SaveFile:
        action = GTK_FILE_CHOOSER_ACTION_SAVE;
        accept = "_Save";
        caption = "Save File";
        break;
    }
    GtkWindow* parent = owner_window(options.owner);
    const std::string title(options.title ? *options.title : std::string(caption));
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, action,
                                                    gtk_label("_Cancel"), GTK_RESPONSE_CANCEL, gtk_label(accept),
                                                    GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        // Replacing a file the user did not mean to replace would lose it.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    }
    for (const auto& filter : options.filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (const auto& pattern : filter.patterns) {
            gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
        }
        gtk_file_chooser_add_filter(chooser, gtk_filter);
    }
    std::error_code ec;
    std::filesystem::path folder;
    if (options.start_directory) {
        folder = std::filesystem::absolute(*options.start_directory, ec);
        if (!ec) {
            gtk_file_chooser_set_current_folder(chooser, folder.c_str());
        }
    }
    if (options.file_name) {
        if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
            gtk_file_chooser_set_current_name(chooser, options.file_name->c_str());
        } else if (!folder.empty() && std::filesystem::exists(folder / *options.file_name, ec)) {
            gtk_file_chooser_select_filename(chooser, (folder / *options.file_name).c_str());
        }
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);

    auto pending = std::make_unique<PendingAnswer<FileDialogAnswer>>();
    pending->done = std::move(done);
    attach(dialog, std::move(pending));
    g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), nullptr);
    place(dialog, parent);
}

namespace {

void build_message_box(MessageBoxWork::Box asked, const std::shared_ptr<MessageBoxWork>& work) {
    auto& options = asked.options;
    GtkWindow* parent = owner_window(options.owner);
    if (asked.owned && !parent) {
        // Its owner closed while it waited: as if it had closed with it.
        asked.done(false);
        return;
    }
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (options.level == MessageLevel::Warning) type = GTK_MESSAGE_WARNING;
    if (options.level == MessageLevel::Error) type = GTK_MESSAGE_ERROR;
    std::string message = displayable(std::move(options.message));
    const bool in_label = message.size() <= kMaxDialogLabelMessageBytes;
    // "%s": the message is shown as plain text, never as a format or markup.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s",
                                               in_label ? message.c_str() : "");
    if (!in_label) show_in_text_view(GTK_MESSAGE_DIALOG(dialog), std::move(message), work);
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    auto* box = GTK_DIALOG(dialog);

    auto pending = std::make_unique<PendingAnswer<bool>>();
    pending->done = std::move(asked.done);
    using K = MessageButtons::Kind;
    const auto& buttons = options.buttons;
    // The affirmative button first, as the sets are named.
    switch (buttons.kind) {
    case K::Ok:
        gtk_dialog_add_button(box, gtk_label("_OK"), GTK_RESPONSE_OK);
        pending->affirmative = GTK_RESPONSE_OK;
        break;
    case K::OkCancel:
        gtk_dialog_add_button(box, gtk_label("_OK"), GTK_RESPONSE_OK);
        gtk_dialog_add_button(box, gtk_label("_Cancel"), GTK_RESPONSE_CANCEL);
        pending->affirmative = GTK_RESPONSE_OK;
        break;
    case K::YesNo:
        gtk_dialog_add_button(box, gtk_label("_Yes"), GTK_RESPONSE_YES);
        gtk_dialog_add_button(box, gtk_label("_No"), GTK_RESPONSE_NO);
        pending->affirmative = GTK_RESPONSE_YES;
        break;
    case K::CustomOk:
        add_labelled_button(box, buttons.affirmative, GTK_RESPONSE_ACCEPT);
        break;
    case K::CustomOkCancel:
        add_labelled_button(box, buttons.affirmative, GTK_RESPONSE_ACCEPT);
        add_labelled_button(box, buttons.negative, GTK_RESPONSE_REJECT);
        break;
    }
    gtk_dialog_set_default_response(box, pending->affirmative);
    // The buttons keep the focus, as beside a label: Return answers.
    if (GtkWidget* button = gtk_dialog_get_widget_for_response(box, pending->affirmative); button && !in_label) {
        gtk_widget_grab_focus(button);
    }
    attach(dialog, std::move(pending));
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), nullptr);
    place(dialog, parent);
}

}  // namespace

gboolean MessageBoxWork::build(gpointer data) {
    auto* work = static_cast<MessageBoxWork*>(data);
    if (!work->boxes.empty()) {
        auto box = std::move(work->boxes.front());
        work->boxes.pop_front();
        // A long message's feed holds the work too.
        build_message_box(std::move(box), work->self.lock());
    }
    if (!work->boxes.empty()) return G_SOURCE_CONTINUE;
    work->build_source = 0;
    return G_SOURCE_REMOVE;
}

gboolean MessageBoxWork::feed(gpointer data) {
    auto* work = static_cast<MessageBoxWork*>(data);
    if (!work->feeds.empty()) {
        // A part of each message in turn, so that every box soon shows its first lines.
        MessageFeed* feed = work->feeds.front();
        work->feeds.pop_front();
        if (feed->feed()) work->feeds.push_back(feed);
    }
    if (!work->feeds.empty()) return G_SOURCE_CONTINUE;
    work->feed_source = 0;
    return G_SOURCE_REMOVE;
}

GtkDialogs::GtkDialogs() : work_(std::make_shared<MessageBoxWork>()) { work_->self = work_; }

GtkDialogs::~GtkDialogs() {
    if (auto source = std::exchange(work_->build_source, 0)) g_source_remove(source);
    if (auto source = std::exchange(work_->feed_source, 0)) g_source_remove(source);
    // Boxes never built answer as a box closed by the loop's end does.
    auto boxes = std::move(work_->boxes);
    for (auto& box : boxes) box.done(false);
}

void GtkDialogs::show_message_box(MessageBoxOptions options, std::move_only_function<void(bool)> done) {
    const bool owned = owner_window(options.owner) != nullptr;
    work_->boxes.push_back({std::move(options), std::move(done), owned});
    work_->wake_build();
}

}  // namespace zavik::platform::toolkit::gtk
