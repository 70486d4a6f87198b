#include "core/events/event.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "base/fatal.hpp"
#include "base/uuid.hpp"

namespace zavik::core {


void check_event_name(std::string_view name) {
    if (!is_valid_name(name)) {
        base::fatal("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    }
}

EventId new_event_id() { return EventId{base::uuid_v4()}; }

EventListeners::EventListeners(Private)
    : emit_function_name_(base::uuid_v4()), listeners_object_name_(base::uuid_v4()) {}

SharedEventListeners new_event_listeners() {
    return std::make_shared<EventListeners>(EventListeners::Private{});
}

bool EventListeners::try_take_table() {
    bool expected = false;
    return table_taken_.compare_exchange_strong(expected, true, std::memory_order_acquire);
}

void EventListeners::submit(PendingOp op) {
    {
        std::lock_guard lock(pending_mutex_);
        pending_.push_back(std::move(op));
    }
    // A holder (a trigger on this thread or another) applies it in turn.
    if (try_take_table()) {
        apply_queue();
    }
}

void EventListeners::apply_queue() {
    // Lets go of the table even when a callback throws; what is still queued
    // then is applied by the next operation.
    struct Release {
        EventListeners* self;
        bool held = true;
        ~Release() {
            if (held) self->table_taken_.store(false, std::memory_order_release);
        }
    };
    Release release{this};
    for (;;) {
        std::optional<PendingOp> next;
        {
            std::lock_guard lock(pending_mutex_);
            if (!pending_.empty()) {
                next.emplace(std::move(pending_.front()));
                pending_.pop_front();
            }
        }
        if (next) {
            apply(*next);
            continue;
        }
        table_taken_.store(false, std::memory_order_release);
        release.held = false;
        // An operation queued between the last look and the release found
        // the table taken and left it to us.
        {
            std::lock_guard lock(pending_mutex_);
            if (pending_.empty()) return;
        }
        if (!try_take_table()) return;  // its own submitter took the table
        release.held = true;
    }
}

void EventListeners::apply(PendingOp& op) {
    if (auto* l = std::get_if<Listen>(&op)) {
        auto found = handlers_.find(l->event);
        if (found == handlers_.end()) {
            found = handlers_.emplace(std::move(l->event), std::map<EventId, ListenerEntry>{}).first;
        }
        found->second.insert_or_assign(std::move(l->id), std::move(l->entry));
    } else if (auto* u = std::get_if<Unlisten>(&op)) {
        for (auto& [event, entries] : handlers_) {
            entries.erase(u->id);
        }
    } else {
        apply_trigger(std::get<Trigger>(op));
    }
}

void EventListeners::apply_trigger(const Trigger& op) {
    auto found = handlers_.find(op.event);
    if (found == handlers_.end()) {
        return;
    }
    // Operations that the callbacks start are queued behind this one.
    for (const auto& [id, entry] : found->second) {
        if (!entry.window || (op.window && *op.window == *entry.window)) {
            entry.callback(ListenerEvent{id, op.payload});
        }
    }
}

void EventListeners::listen(EventId id, std::string event, ListenerEntry entry) {
    submit(Listen{std::move(id), std::move(event), std::move(entry)});
}

void EventListeners::unlisten(const EventId& id) { submit(Unlisten{id}); }

void EventListeners::trigger(std::string_view event, std::optional<std::string> window,
                             std::optional<std::string> payload) {
    submit(Trigger{std::string(event), std::move(window), std::move(payload)});
}

void listeners_listen(EventListeners& listeners, EventId id, std::string event, ListenerEntry entry) {
    listeners.listen(std::move(id), std::move(event), std::move(entry));
}

void listeners_unlisten(EventListeners& listeners, const EventId& id) { listeners.unlisten(id); }

void listeners_trigger(EventListeners& listeners, std::string_view event, std::optional<std::string> window,
                       std::optional<std::string> payload) {
    listeners.trigger(event, std::move(window), std::move(payload));
}

EventId add_event_listener(EventListeners& listeners, std::string_view event, std::optional<std::string> window,
                           ListenerCallback handler) {
    check_event_name(event);
    EventId id = new_event_id();
    listeners.listen(id, std::string(event), ListenerEntry{std::move(window), std::move(handler)});
    return id;
}

EventId add_event_listener_once(EventListeners& listeners, std::string_view event, std::optional<std::string> window,
                                ListenerCallback handler) {
    check_event_name(event);
    EventId id = new_event_id();
    // A weak share: the registry owns this wrapper, a strong one would keep
    // the registry alive forever.
    std::weak_ptr<EventListeners> registry = listeners.weak_from_this();
    auto slot = std::make_shared<std::optional<ListenerCallback>>(std::move(handler));
    auto slot_mutex = std::make_shared<std::mutex>();
    ListenerCallback wrapper = [registry, slot, slot_mutex](const ListenerEvent& ev) {
        if (auto shared = registry.lock()) {
            shared->unlisten(ev.id);
        }
        std::optional<ListenerCallback> taken;
        {
            std::lock_guard lock(*slot_mutex);
            taken.swap(*slot);
        }
        // A trigger queued before the first call's unlisten took effect may
        // reach the wrapper once more; the handler has run, so nothing to do.
        if (taken && *taken) {
            (*taken)(ev);
        }
    };
    listeners.listen(id, std::string(event), ListenerEntry{std::move(window), std::move(wrapper)});
    return id;
}

void trigger_from_window(EventListeners& listeners, std::string_view window_label, std::string_view event,
                         std::optional<std::string> payload) {
    std::string label(window_label);
    check_event_name(event);
    listeners.trigger(event, std::move(label), std::move(payload));
}

}  // namespace zavik::core
