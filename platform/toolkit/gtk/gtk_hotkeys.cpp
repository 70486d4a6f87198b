/*
 * Turns key grabs on the X11 root window into HotkeyEvents. Registering an accelerator grabs its
 * key and records the keycode and modifiers under the accelerator's id; a filter on the root
 * window compares root key presses with those records and hands a match to the loop core. The
 * filter is added with the first successful grab and then stays until destruction, even when no
 * grab is left.
 */
#include "platform/toolkit/gtk/gtk_toolkit.hpp"
#include "platform/toolkit/gtk/x11_calls.hpp"

namespace zavik::platform::toolkit::gtk {

GtkHotkeys::GtkHotkeys(std::shared_ptr<LoopCore> core) : core_(std::move(core)) {}

GtkHotkeys::~GtkHotkeys() {
    (void)unregister_all();
    // GDK holds a raw pointer to this object as the filter's data, so the filter has to go before
    // the object does.
    if (filtering_) {
        gdk_window_remove_filter(gdk_get_default_root_window(), &GtkHotkeys::filter, this);
    }
}

GdkFilterReturn GtkHotkeys::filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
    auto* hotkeys = static_cast<GtkHotkeys*>(self);
    auto press = x11::root_key_press(xevent);
    if (!press) {
        return GDK_FILTER_CONTINUE;
    }
    for (const auto& [id, grab] : hotkeys->grabs_) {
        if (grab.keycode == press->keycode && grab.modifiers == press->modifiers) {
            // The handler may run inside emit and change grabs_, so the loop is left at once and
            // its iterator is not used again.
            hotkeys->core_->emit(HotkeyEvent{id});
            return GDK_FILTER_REMOVE;
        }
    }
    return GDK_FILTER_CONTINUE;
}

std::expected<RegisteredHotkey, std::string> GtkHotkeys::register_hotkey(const Accelerator& accelerator) {
    if (grabs_.contains(accelerator.id())) {
        return std::unexpected("hotkey already registered: " + accelerator.describe());
    }
    auto grab = x11::key_grab_for(accelerator);
    if (!grab) {
        return std::unexpected(std::string("Unable to register accelerator (unknown VKCode for this char)."));
    }
    // The grab comes before the filter and the map entry, so a refused key leaves no trace here.
    if (!x11::grab_key(*grab)) {
        return std::unexpected(std::string("Unable to register accelerator with `RegisterHotKey`."));
    }
    if (!filtering_) {
        gdk_window_add_filter(gdk_get_default_root_window(), &GtkHotkeys::filter, this);
        filtering_ = true;
    }
    grabs_[accelerator.id()] = Grab{accelerator, grab->keycode, grab->modifiers};
    return RegisteredHotkey{accelerator};
}

void GtkHotkeys::ungrab(const Grab& grab) { x11::ungrab_key({grab.keycode, grab.modifiers}); }

std::expected<void, std::string> GtkHotkeys::unregister_hotkey(const RegisteredHotkey& hotkey) {
    auto it = grabs_.find(hotkey.id());
    if (it != grabs_.end()) {
        ungrab(it->second);
        grabs_.erase(it);
    }
    // An unknown hotkey also counts as success, so unregistering twice does no harm.
    return {};
}

std::expected<void, std::string> GtkHotkeys::unregister_all() {
    for (const auto& [id, grab] : grabs_) {
        ungrab(grab);
    }
    grabs_.clear();
    return {};
}

bool GtkHotkeys::is_registered(const Accelerator& accelerator) const { return grabs_.contains(accelerator.id()); }

}  // namespace zavik::platform::toolkit::gtk
