#pragma once
// core/events: core listeners, page listener tables and page events. Uses errors.
//
#include "base/name_rule.hpp"
// The core's side of events: handlers registered by the core's own parts,
// triggered when a page emits, and the rule that event names and window
// labels follow.
#include <atomic>
#include <compare>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zavik::core {

// Letters and digits in the Unicode sense (Alphabetic or Numeric property)
// and "-", "/", ":", "_". The empty name passes.
using base::is_valid_name;

// For names our own code supplies: fatal when the name breaks the rule.
void check_event_name(std::string_view name);

// The id of one core-side handler: a random version-4 UUID in its text form.
struct EventId {
    std::string text;
    auto operator<=>(const EventId&) const = default;
};

EventId new_event_id();

struct ListenerEvent {
    EventId id;
    // For events emitted by a page, the payload's JSON text.
    std::optional<std::string> payload;
};

using ListenerCallback = std::function<void(const ListenerEvent&)>;

struct ListenerEntry {
    // Only events raised for this window; absent: every event of the name.
    std::optional<std::string> window;
    ListenerCallback callback;
};

class EventListeners;
using SharedEventListeners = std::shared_ptr<EventListeners>;

// The registry of core-side handlers, one per core, shared by reference.
//
// A trigger holds the handler table while its callbacks run. Listens,
// unlistens and triggers never wait for the table: when it is taken (also by
// a callback on the same thread) the operation is queued, and the holder
// applies it, in the order of the queue, before it lets go of the table.
class EventListeners : public std::enable_shared_from_this<EventListeners> {
public:
    // Use new_event_listeners.
    struct Private {};
    explicit EventListeners(Private);

    EventListeners(const EventListeners&) = delete;
    EventListeners& operator=(const EventListeners&) = delete;

    void listen(EventId id, std::string event, ListenerEntry entry);
    void unlisten(const EventId& id);
    void trigger(std::string_view event, std::optional<std::string> window, std::optional<std::string> payload);

    // The page property that holds each page's emit function.
    const std::string& emit_function_name() const { return emit_function_name_; }
    // The page property that holds each page's listeners object.
    const std::string& listeners_object_name() const { return listeners_object_name_; }

private:
    struct Listen {
        EventId id;
        std::string event;
        ListenerEntry entry;
    };
    struct Unlisten {
        EventId id;
    };
    struct Trigger {
        std::string event;
        std::optional<std::string> window;
        std::optional<std::string> payload;
    };
    using PendingOp = std::variant<Listen, Unlisten, Trigger>;

    // Every operation joins the queue; whoever takes the table applies the
    // queue in order until it is empty, so a replayed operation can never go
    // behind a newer one.
    bool try_take_table();
    void submit(PendingOp op);
    void apply_queue();
    void apply(PendingOp& op);
    void apply_trigger(const Trigger& op);

    // Guarded by table_taken_, a flag rather than a mutex so that a callback
    // on the holding thread can test it too.
    std::atomic<bool> table_taken_{false};
    std::map<std::string, std::map<EventId, ListenerEntry>, std::less<>> handlers_;

    std::mutex pending_mutex_;
    std::deque<PendingOp> pending_;

    std::string emit_function_name_;
    std::string listeners_object_name_;
};

// Empty tables and two fresh random names.
SharedEventListeners new_event_listeners();

void listeners_listen(EventListeners& listeners, EventId id, std::string event, ListenerEntry entry);
void listeners_unlisten(EventListeners& listeners, const EventId& id);
void listeners_trigger(EventListeners& listeners, std::string_view event, std::optional<std::string> window,
                       std::optional<std::string> payload);

EventId add_event_listener(EventListeners& listeners, std::string_view event, std::optional<std::string> window,
                           ListenerCallback handler);
// The handler runs at most once; it unlistens itself on its first call.
EventId add_event_listener_once(EventListeners& listeners, std::string_view event, std::optional<std::string> window,
                                ListenerCallback handler);

// A page's emit as the core's handlers hear it: the window's label is the
// source.
void trigger_from_window(EventListeners& listeners, std::string_view window_label, std::string_view event,
                         std::optional<std::string> payload);

}  // namespace zavik::core
