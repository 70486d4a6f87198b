#include <algorithm>
#include <filesystem>
#include <memory>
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

void GtkDialogs::show_message_box(MessageBoxOptions options, std::move_only_function<void(bool)> done) {
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (options.level == MessageLevel::Warning) type = GTK_MESSAGE_WARNING;
    if (options.level == MessageLevel::Error) type = GTK_MESSAGE_ERROR;
    GtkWindow* parent = owner_window(options.owner);
    // "%s": the message is shown as plain text, never as a format or markup.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s",
                                               options.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    auto* box = GTK_DIALOG(dialog);

    auto pending = std::make_unique<PendingAnswer<bool>>();
    pending->done = std::move(done);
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
    attach(dialog, std::move(pending));
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), nullptr);
    place(dialog, parent);
}

}  // namespace zavik::platform::toolkit::gtk
