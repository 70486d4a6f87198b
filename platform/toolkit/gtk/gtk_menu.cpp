/*
 * Builds menu bars, submenus and their items from GTK widgets and turns activations into actions.
 * An application's own item sends a MenuEvent through the loop core, while a predefined item acts
 * directly on the window or on its focused widget. A menu bar and all menus below it share one
 * MenuHost, which carries the core, the accelerator group and the window; while that window is
 * null, activations have no effect.
 */
#include <utility>

#include "platform/toolkit/gtk/gtk_toolkit.hpp"
#include "platform/toolkit/gtk/x11_calls.hpp"

namespace zavik::platform::toolkit::gtk {

namespace {

constexpr const char* kPredefinedKey = "zavik-predefined";

// Combines the modifiers as GDK bits: Control (4) with Shift (1) gives 5. Alt is MOD1, its usual
// place under X11.
GdkModifierType modifier_mask(const Accelerator& accelerator) {
    int mask = 0;
    if (accelerator.has(Modifier::Shift)) mask |= GDK_SHIFT_MASK;
    if (accelerator.has(Modifier::Control)) mask |= GDK_CONTROL_MASK;
    if (accelerator.has(Modifier::Alt)) mask |= GDK_MOD1_MASK;
    if (accelerator.has(Modifier::Super)) mask |= GDK_SUPER_MASK;
    return static_cast<GdkModifierType>(mask);
}

const char* predefined_title(PredefinedMenuItem item) {
    switch (item) {
    case PredefinedMenuItem::Copy: return "Copy";
    case PredefinedMenuItem::Cut: return "Cut";
    case PredefinedMenuItem::Paste: return "Paste";
    case PredefinedMenuItem::SelectAll: return "Select All";
    case PredefinedMenuItem::Undo: return "Undo";
    case PredefinedMenuItem::Redo: return "Redo";
    case PredefinedMenuItem::Minimize: return "Minimize";
    case PredefinedMenuItem::Hide: return "Hide";
    case PredefinedMenuItem::CloseWindow: return "Close Window";
    case PredefinedMenuItem::Quit: return "Quit";
    case PredefinedMenuItem::Separator: break;
    }
    return "";
}

// The editing items act on what has the keyboard in the window: the page's
// selection or an entry's text.
void edit_focus(GtkWindow* window, PredefinedMenuItem item) {
    GtkWidget* focus = window ? gtk_window_get_focus(window) : nullptr;
    if (!focus) {
        return;
    }
    if (WEBKIT_IS_WEB_VIEW(focus)) {
        const char* command = nullptr;
        switch (item) {
        case PredefinedMenuItem::Copy: command = WEBKIT_EDITING_COMMAND_COPY; break;
        case PredefinedMenuItem::Cut: command = WEBKIT_EDITING_COMMAND_CUT; break;
        case PredefinedMenuItem::Paste: command = WEBKIT_EDITING_COMMAND_PASTE; break;
        case PredefinedMenuItem::SelectAll: command = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
        case PredefinedMenuItem::Undo: command = WEBKIT_EDITING_COMMAND_UNDO; break;
        case PredefinedMenuItem::Redo: command = WEBKIT_EDITING_COMMAND_REDO; break;
        // Without a command there is nothing to execute, so items other than the six editing ones
        // stop here.
        default: return;
        }
        webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), command);
        return;
    }
    const char* signal = nullptr;
    switch (item) {
    case PredefinedMenuItem::Copy: signal = "copy-clipboard"; break;
    case PredefinedMenuItem::Cut: signal = "cut-clipboard"; break;
    case PredefinedMenuItem::Paste: signal = "paste-clipboard"; break;
    default: break;
    }
    // Widgets without the clipboard signals are left alone, as emitting an unknown signal makes
    // GLib warn. Undo and Redo have no signal here, so they act only in a web view.
    if (signal && g_signal_lookup(signal, G_OBJECT_TYPE(focus)) != 0) {
        g_signal_emit_by_name(focus, signal);
    } else if (item == PredefinedMenuItem::SelectAll && GTK_IS_EDITABLE(focus)) {
        // An end of -1 selects to the end of the text.
        gtk_editable_select_region(GTK_EDITABLE(focus), 0, -1);
    }
}

}  // namespace

GtkToolkitMenuItem::GtkToolkitMenuItem(std::shared_ptr<MenuHost> host, gobject_ptr<GtkWidget> shell,
                                       MenuItemAttributes attributes)
    : host_(std::move(host)), shell_(std::move(shell)), attributes_(std::move(attributes)) {
    build();
}

GtkToolkitMenuItem::~GtkToolkitMenuItem() {
    if (widget_) {
        g_signal_handlers_disconnect_by_data(widget_.get(), this);
    }
}

// Makes the widget from attributes_, and on a later call puts it in the place of the old one. A
// checked item is a check menu item and an unchecked one a plain item, so a change of mark needs a
// new widget.
void GtkToolkitMenuItem::build() {
    auto* made = attributes_.checked ? gtk_check_menu_item_new_with_label(attributes_.title.c_str())
                                     : gtk_menu_item_new_with_label(attributes_.title.c_str());
    auto fresh = gobject_ptr<GtkWidget>::ref(made);
    updating_ = true;
    if (attributes_.checked) {
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(made), TRUE);
    }
    updating_ = false;
    gtk_widget_set_sensitive(made, attributes_.enabled);
    if (attributes_.accelerator) {
        // A key with no keyval leaves the item without a shortcut but otherwise working.
        if (auto keyval = x11::keyval_for(attributes_.accelerator->key); keyval != 0) {
            // Visible: the item's label shows it beside the title.
            gtk_widget_add_accelerator(made, "activate", host_->accelerators.get(), keyval,
                                       modifier_mask(*attributes_.accelerator), GTK_ACCEL_VISIBLE);
        }
    }
    // Connected after the initial mark is set, because set_active itself emits "activate" and that
    // is not a user's choice.
    g_signal_connect(made, "activate", G_CALLBACK(&GtkToolkitMenuItem::on_activate), this);

    auto* shell = GTK_MENU_SHELL(shell_.get());
    if (widget_) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
        // The position is read while the old widget is still a child. For the second of three
        // items it is 1: the new widget goes in at 1, the old one moves to 2 and is destroyed, and
        // the order is kept.
        int position = g_list_index(children, widget_.get());
        g_list_free(children);
        g_signal_handlers_disconnect_by_data(widget_.get(), this);
        gtk_menu_shell_insert(shell, made, position);
        gtk_widget_destroy(widget_.get());
    } else {
        gtk_menu_shell_append(shell, made);
    }
    gtk_widget_show(made);
    widget_ = std::move(fresh);
}

void GtkToolkitMenuItem::on_activate(GtkMenuItem* widget, gpointer self) {
    auto* item = static_cast<GtkToolkitMenuItem*>(self);
    if (item->updating_) {
        return;
    }
    // GTK flips a check item on every activation; its mark follows only
    // set_checked.
    if (GTK_IS_CHECK_MENU_ITEM(widget) &&
        gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget)) != item->attributes_.checked) {
        // Restoring the mark emits "activate" again and re-enters this function. The flag stops
        // that inner call, so one click on a checked item sends one MenuEvent, not two.
        item->updating_ = true;
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item->attributes_.checked);
        item->updating_ = false;
    }
    if (item->host_->window) {
        // Kept as the last step: the callback may call set_checked, which destroys the widget
        // being activated.
        item->host_->core->emit(
            MenuEvent{.window = item->host_->window_id, .item_id = item->attributes_.id, .from_menu_bar = true});
    }
}

void GtkToolkitMenuItem::set_title(const std::string& title) {
    // Stored as well as shown, since a later set_checked rebuilds the widget from attributes_.
    attributes_.title = title;
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget_.get()), title.c_str());
}

void GtkToolkitMenuItem::set_enabled(bool enabled) {
    attributes_.enabled = enabled;
    gtk_widget_set_sensitive(widget_.get(), enabled);
}

void GtkToolkitMenuItem::set_checked(bool checked) {
    // An unchanged mark keeps the widget; otherwise build replaces it, so a widget pointer must
    // not be kept across this call.
    if (checked == attributes_.checked) {
        return;
    }
    attributes_.checked = checked;
    build();
}

GtkToolkitMenu::GtkToolkitMenu(std::shared_ptr<MenuHost> host, gobject_ptr<GtkWidget> shell)
    : host_(std::move(host)), shell_(std::move(shell)) {}

GtkToolkitMenu::~GtkToolkitMenu() {
    // These widgets carry a raw pointer to this menu as signal data, and may outlive it.
    for (const auto& widget : fixed_) {
        g_signal_handlers_disconnect_by_data(widget.get(), this);
    }
    // The items go first; their widgets are the shell's children.
    items_.clear();
    submenus_.clear();
    // True for a submenu's popup but not for a menu bar, which is a GtkMenuBar, so a bar is not
    // destroyed here.
    if (GTK_IS_MENU(shell_.get())) {
        gtk_widget_destroy(shell_.get());
    }
}

std::shared_ptr<MenuItem> GtkToolkitMenu::add_item(const MenuItemAttributes& attributes) {
    auto item = std::make_shared<GtkToolkitMenuItem>(host_, shell_, attributes);
    // The menu shares ownership, so the item goes on working when the caller drops the returned
    // pointer.
    items_.push_back(item);
    return item;
}

void GtkToolkitMenu::add_predefined(PredefinedMenuItem item) {
    GtkWidget* made = item == PredefinedMenuItem::Separator ? gtk_separator_menu_item_new()
                                                            : gtk_menu_item_new_with_label(predefined_title(item));
    auto widget = gobject_ptr<GtkWidget>::ref(made);
    if (item != PredefinedMenuItem::Separator) {
        // Stored plus one, because a value of 0 would be a null pointer, the same as no data. An
        // enumerator of value 0 is kept as 1, and on_predefined subtracts the one again.
        g_object_set_data(G_OBJECT(made), kPredefinedKey, GINT_TO_POINTER(static_cast<int>(item) + 1));
        g_signal_connect(made, "activate", G_CALLBACK(&GtkToolkitMenu::on_predefined), this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(shell_.get()), made);
    gtk_widget_show(made);
    fixed_.push_back(std::move(widget));
}

void GtkToolkitMenu::on_predefined(GtkMenuItem* widget, gpointer self) {
    auto* menu = static_cast<GtkToolkitMenu*>(self);
    auto item = static_cast<PredefinedMenuItem>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), kPredefinedKey)) - 1);
    GtkWindow* window = menu->host_->window;
    if (!window) {
        return;
    }
    switch (item) {
    case PredefinedMenuItem::Minimize:
        gtk_window_iconify(window);
        break;
    case PredefinedMenuItem::Hide:
        gtk_widget_hide(GTK_WIDGET(window));
        break;
    case PredefinedMenuItem::CloseWindow:
        // As the window manager's close button: a close request.
        gtk_window_close(window);
        break;
    case PredefinedMenuItem::Quit: {
        auto& core = *menu->host_->core;
        // Ends the loop without asking the callback: exiting makes emit drop later events, and run
        // still delivers LoopDestroyed and returns code 0. If run has not started yet, it finds
        // exiting set and skips the main loop.
        core.flow = {ControlFlow::Kind::Exit, 0};
        core.exiting = true;
        if (core.running) {
            gtk_main_quit();
        }
        break;
    }
    default:
        edit_focus(window, item);
        break;
    }
}

std::shared_ptr<Menu> GtkToolkitMenu::add_submenu(const std::string& title, bool enabled) {
    auto* made = gtk_menu_item_new_with_label(title.c_str());
    auto widget = gobject_ptr<GtkWidget>::ref(made);
    auto popup = gobject_ptr<GtkWidget>::ref(gtk_menu_new());
    // The popup uses the bar's accelerator group, so shortcuts of nested items belong to the same
    // group as those of top-level ones.
    gtk_menu_set_accel_group(GTK_MENU(popup.get()), host_->accelerators.get());
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(made), popup.get());
    gtk_widget_set_sensitive(made, enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(shell_.get()), made);
    gtk_widget_show(made);
    fixed_.push_back(std::move(widget));
    // Passing on the same host lets items at any depth see the window as soon as it is set there.
    auto submenu = std::make_shared<GtkToolkitMenu>(host_, std::move(popup));
    submenus_.push_back(submenu);
    return submenu;
}

std::shared_ptr<Menu> GtkEventLoop::new_menu_bar() {
    auto host = std::make_shared<MenuHost>();
    host->core = core_;
    // A new accelerator group comes with a full reference, which is adopted; a new widget's
    // reference is floating, hence ref for the menu bar below.
    host->accelerators = gobject_ptr<GtkAccelGroup>::adopt(gtk_accel_group_new());
    return std::make_shared<GtkToolkitMenu>(std::move(host), gobject_ptr<GtkWidget>::ref(gtk_menu_bar_new()));
}

void GtkToolkitWindow::set_content(GtkWidget* content) {
    // Expand and fill are both on, so the content takes the height that the rest of the layout
    // leaves.
    gtk_box_pack_start(GTK_BOX(layout_.get()), content, TRUE, TRUE, 0);
}

void GtkToolkitWindow::show_menu_bar() {
    if (menu_) {
        // Only the bar's visibility changes; the menu and its items stay as they are. A window
        // without a menu ignores the call.
        gtk_widget_show(menu_->widget());
    }
}

void GtkToolkitWindow::hide_menu_bar() {
    if (menu_) {
        gtk_widget_hide(menu_->widget());
    }
}

}  // namespace zavik::platform::toolkit::gtk
