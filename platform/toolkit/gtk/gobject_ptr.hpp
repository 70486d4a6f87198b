#pragma once
// The one owner of GObject references in the GTK backend.
#include <glib-object.h>

#include <utility>

namespace zavik::platform::toolkit::gtk {

template <class T>
class gobject_ptr {
public:
    gobject_ptr() = default;
    // Takes over a reference the caller owns (a full-transfer return).
    static gobject_ptr adopt(T* object) { return gobject_ptr(object); }
    // Adds a reference of our own (sinking a floating one).
    static gobject_ptr ref(T* object) {
        if (object) {
            g_object_ref_sink(object);
        }
        return gobject_ptr(object);
    }

    gobject_ptr(const gobject_ptr& other) : object_(other.object_) {
        if (object_) {
            g_object_ref(object_);
        }
    }
    gobject_ptr(gobject_ptr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    gobject_ptr& operator=(gobject_ptr other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~gobject_ptr() { reset(); }

    void reset() {
        if (auto* object = std::exchange(object_, nullptr)) {
            g_object_unref(object);
        }
    }
    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    explicit gobject_ptr(T* object) : object_(object) {}
    T* object_ = nullptr;
};

}  // namespace zavik::platform::toolkit::gtk
