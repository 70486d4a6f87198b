#include <cstdint>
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

ClipboardText text_answer(const gchar* text) {
    if (!text) {
        return std::unexpected(ClipboardFailure{ClipboardFailure::Kind::ContentNotAvailable, {}});
    }
    return std::string(text);
}

// One read waiting for its owner's answer; the clipboard keeps the callers'
// functions, so that they are dropped with it when the loop goes first.
struct PendingRead {
    std::weak_ptr<GtkTextClipboard::Pending> pending;
    std::uint64_t id = 0;
};

void on_text(GtkClipboard*, const gchar* text, gpointer data) {
    std::unique_ptr<PendingRead> read(static_cast<PendingRead*>(data));
    auto pending = read->pending.lock();
    if (!pending) {
        return;
    }
    auto found = pending->find(read->id);
    if (found == pending->end()) {
        return;
    }
    auto done = std::move(found->second);
    pending->erase(found);
    done(text_answer(text));
}

}  // namespace

// Spins a nested main loop until the owner answers: only for a caller that
// is on the loop thread itself and so cannot wait for a later turn.
ClipboardText GtkTextClipboard::read_text() {
    gchar* text = gtk_clipboard_wait_for_text(system_clipboard());
    auto answer = text_answer(text);
    g_free(text);
    return answer;
}

// GTK answers when the owner does (at once when the owner is this process),
// or with no text once its selection timeout has passed.
void GtkTextClipboard::request_text(std::move_only_function<void(ClipboardText)> done) {
    auto id = next_read_++;
    pending_->emplace(id, std::move(done));
    auto read = std::make_unique<PendingRead>(PendingRead{pending_, id});
    gtk_clipboard_request_text(system_clipboard(), &on_text, read.release());
}

std::expected<void, ClipboardFailure> GtkTextClipboard::write_text(std::string text) {
    auto* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    int count = 0;
    auto* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    auto owned = std::make_unique<std::string>(std::move(text));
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
