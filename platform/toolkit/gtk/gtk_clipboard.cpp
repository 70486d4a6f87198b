#include <memory>
#include <string>

#include "platform/toolkit/gtk/gtk_toolkit.hpp"

namespace zavik::platform::toolkit::gtk {

namespace {

GtkClipboard* system_clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

void provide_text(GtkClipboard*, GtkSelectionData* data, guint, gpointer owner) {
    const auto* text = static_cast<const std::string*>(owner);
    gtk_selection_data_set_text(data, text->c_str(), static_cast<gint>(text->size()));
}

void release_text(GtkClipboard*, gpointer owner) { std::unique_ptr<std::string> owned(static_cast<std::string*>(owner)); }

}  // namespace

std::expected<std::string, ClipboardFailure> GtkTextClipboard::read_text() {
    // Runs a nested main loop until the owner answers; posted events meanwhile
    // are queued behind the one being handled.
    gchar* text = gtk_clipboard_wait_for_text(system_clipboard());
    if (!text) {
        return std::unexpected(ClipboardFailure{ClipboardFailure::Kind::ContentNotAvailable, {}});
    }
    std::string out(text);
    g_free(text);
    return out;
}

std::expected<void, ClipboardFailure> GtkTextClipboard::write_text(const std::string& text) {
    auto* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    int count = 0;
    auto* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    auto owned = std::make_unique<std::string>(text);
    // On success GTK owns the text until the next owner takes the selection.
    bool taken = gtk_clipboard_set_with_data(system_clipboard(), targets, static_cast<guint>(count), &provide_text,
                                             &release_text, owned.get());
    gtk_target_table_free(targets, count);
    if (!taken) {
        return std::unexpected(
            ClipboardFailure{ClipboardFailure::Kind::Unknown, "Could not place the specified text to the clipboard"});
    }
    owned.release();
    return {};
}

}  // namespace zavik::platform::toolkit::gtk
