#include "core/endpoints/child_events.hpp"

#include <new>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "base/fatal.hpp"
#include "base/held_buffer.hpp"
#include "core/endpoints/child_flight.hpp"
#include "core/endpoints/shell_child_store.hpp"
#include "core/services/child_room.hpp"

namespace zavik::core::endpoints::shell {
namespace {

// The value of one event as its page reads it. A JSON tree's destructor
// makes a stack for the members of an object (an allocation, which cannot
// fail softly there) but none for an empty one: so the tree, never more
// than two deep, is emptied from the inside out before it goes.
class EventValue {
public:
    explicit EventValue(const services::CommandEvent& event) {
        try {
            build(event);
        } catch (...) {
            empty();
            throw;
        }
    }
    ~EventValue() { empty(); }
    EventValue(const EventValue&) = delete;
    EventValue& operator=(const EventValue&) = delete;

    const base::Json& json() const { return value_; }

private:
    void build(const services::CommandEvent& event) {
        value_ = base::Json::object();
        std::visit(
            [this](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, services::CommandStdout>) {
                    value_["event"] = "Stdout";
                    value_["payload"] = e.line;
                } else if constexpr (std::is_same_v<E, services::CommandStderr>) {
                    value_["event"] = "Stderr";
                    value_["payload"] = e.line;
                } else if constexpr (std::is_same_v<E, services::CommandError>) {
                    value_["event"] = "Error";
                    value_["payload"] = e.message;
                } else {
                    value_["event"] = "Terminated";
                    base::Json& payload = value_["payload"];
                    payload = base::Json::object();
                    payload["code"] = e.code ? base::Json(*e.code) : base::Json();
                    payload["signal"] = e.signal ? base::Json(*e.signal) : base::Json();
                }
            },
            event);
    }
    void empty() noexcept {
        if (!value_.is_object()) return;
        for (auto& member : value_.get_ref<base::Json::object_t&>()) member.second.clear();
        value_.clear();
    }

    base::Json value_;
};

// The script of one event. Building it may fail for want of memory: the page
// then gets a short Error event in its place; a Terminated is built again
// until it can be, so the page always learns of the end.
std::optional<std::string> event_script(CallbackFn on_event, const services::CommandEvent& event) {
    const bool terminated = std::holds_alternative<services::CommandTerminated>(event);
    for (;;) {
        try {
            const EventValue value(event);
            auto script = callback_script(on_event, value.json());
            if (!script) base::fatal("unable to serialize CommandEvent");
            return std::move(*script);
        } catch (const std::bad_alloc&) {
        }
        if (!terminated) {
            try {
                const EventValue value(services::CommandError{"out of memory"});
                auto script = callback_script(on_event, value.json());
                if (script) return std::move(*script);
            } catch (const std::bad_alloc&) {
            }
            return std::nullopt;
        }
        std::this_thread::sleep_for(kRedeliveryInterval);
    }
}

// The most an event's script and the value it is built from hold while it
// is built: a byte of a line is at most six in the script ("\u0001").
std::uint64_t event_script_room(const services::CommandEvent& event) {
    const std::size_t text = std::visit(
        [](const auto& e) -> std::size_t {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, services::CommandStdout> || std::is_same_v<E, services::CommandStderr>) {
                return e.line.size();
            } else if constexpr (std::is_same_v<E, services::CommandError>) {
                return e.message.size();
            } else {
                return 0;
            }
        },
        event);
    return 7 * static_cast<std::uint64_t>(text) + 1024;
}

// Where an event's script gets its room in its page's share. A script is
// built only once it has room: while the child runs the forwarder waits for
// it (until its piece's deadline, then the page gets the budget's text in
// its place), and with it the child's events and the child in its write. After the child's end nothing waits: what finds no room is
// dropped, and the page is told before the end. The end always goes.
class EventRoom {
public:
    EventRoom(Flight& flight, base::Share page_share)
        : flight_(flight), page_share_(std::move(page_share)), budget_(base::client_budget()) {}

    // What one event gets.
    struct Placed {
        base::Reservation room;
        // The budget's text, sent in the event's place.
        std::optional<std::string> refusal;
    };
    // Room for an event that needs `need` bytes; none when it is dropped.
    // While the child runs, the wait takes what is left of the deadline
    // that the event's piece carries.
    std::optional<Placed> place(bool terminated, std::uint64_t need,
                                std::optional<services::RoomClock::time_point> deadline = {}) {
        if (terminated) {
            // The end is short and fixed: out of the floor if need be, and
            // without room at all when even that is full, since it must go.
            auto room = base::admit_new(need, base::Account{&budget_, page_share_}, base::Admission(base::Admit::floor));
            return Placed{room ? std::move(*room) : base::Reservation(), std::nullopt};
        }
        if (!flight_.ended()) {
            auto until = services::RoomDeadline::started(deadline);
            auto waited = services::take_room_by(budget_, need, page_share_, until, flight_.stop_token());
            if (waited) return Placed{std::move(*waited), std::nullopt};
            if (flight_.killed()) return std::nullopt;
            if (!flight_.ended()) return Placed{base::Reservation(), std::move(waited.error())};
            // The child ended while this waited: as after its end.
        }
        if (auto now = room_after_end(need)) return Placed{std::move(*now), std::nullopt};
        dropped_ += need;
        return std::nullopt;
    }
    // Bytes of scripts dropped after the child's end for want of room.
    std::uint64_t dropped() const { return dropped_; }

private:
    // After the end: room now, or none.
    std::optional<base::Reservation> room_after_end(std::uint64_t need) {
        if (!flight_.may_queue(need)) return std::nullopt;
        auto now = base::admit_new(need, base::Account{&budget_, page_share_});
        if (!now) return std::nullopt;
        return std::move(*now);
    }

    Flight& flight_;
    base::Share page_share_;
    base::MemoryBudget& budget_;
    std::uint64_t dropped_ = 0;
};

// An event lost for want of memory: the page is told, if even that can be.
void tell_out_of_memory(Flight& flight, CallbackFn on_event) noexcept {
    try {
        if (auto told = event_script(on_event, services::CommandError{"out of memory"})) {
            flight.send(std::move(*told), base::Reservation(), false);
        }
    } catch (...) {
    }
}

// One event while the child runs, or after its end: may throw
// std::bad_alloc, with its room given back (the event is lost then).
void forward_event(Flight& flight, EventRoom& rooms, CallbackFn on_event, services::HeldEvent held) {
    auto placed = rooms.place(false, event_script_room(held.event), held.deadline);
    if (!placed) return;
    std::optional<std::string> script = placed->refusal
                                            ? event_script(on_event, services::CommandError{std::move(*placed->refusal)})
                                            : event_script(on_event, held.event);
    held = services::HeldEvent{};
    if (!script) return;
    base::Reservation& room = placed->room;
    if (room.bytes() > script->capacity()) room.shrink(room.bytes() - script->capacity());
    flight.send(std::move(*script), std::move(room), false);
}

// The child's end: built and handed on again until it goes (it fails only
// for want of memory, for a while), so that the page always learns of it.
// What was dropped is told before it.
void forward_end(Flight& flight, EventRoom& rooms, CallbackFn on_event, const services::CommandEvent& end) noexcept {
    bool told = rooms.dropped() == 0;
    for (;;) {
        try {
            auto placed = rooms.place(true, event_script_room(end));
            std::optional<std::string> script = event_script(on_event, end);
            if (!script) return;
            base::Reservation& room = placed->room;
            if (room.bytes() > script->capacity()) room.shrink(room.bytes() - script->capacity());
            if (!told && !flight.killed()) {
                if (auto text = event_script(
                        on_event, services::CommandError{base::client_budget().exceeded_message(rooms.dropped())})) {
                    flight.send(std::move(*text), base::Reservation(), false);
                }
            }
            told = true;
            flight.send(std::move(*script), std::move(room), true);
            return;
        } catch (const std::bad_alloc&) {
        } catch (...) {
            return;
        }
        std::this_thread::sleep_for(kRedeliveryInterval);
    }
}

}  // namespace

void forward_child_events(std::shared_ptr<Flight> flight, base::Share page_share, services::EventReceiver events,
                          CallbackFn on_event, std::uint32_t pid, std::uint64_t serial, base::ThreadShare threads) noexcept {
    // Without the watch (no memory for it), the end is learnt from the
    // Terminated event itself.
    bool watching = false;
    try {
        events.watch_end([flight](bool killed) { flight->child_ended(killed); });
        watching = true;
    } catch (...) {
    }
    EventRoom rooms(*flight, std::move(page_share));
    try {
        while (auto held = events.receive_held()) {
            if (std::holds_alternative<services::CommandTerminated>(held->event)) {
                // Only this child's entry: its pid may belong to a newer child by now.
                shell_child_store().remove_own(pid, serial);
                if (!watching) flight->child_ended(events.discarding());
                forward_end(*flight, rooms, on_event, held->event);
                continue;
            }
            if (flight->killed()) continue;
            try {
                forward_event(*flight, rooms, on_event, std::move(*held));
            } catch (const std::bad_alloc&) {
                tell_out_of_memory(*flight, on_event);
            }
        }
    } catch (...) {
        // Nothing else of ours throws: the child's events go unforwarded
        // from here, and its threads come back all the same.
    }
    threads.release();
}

}  // namespace zavik::core::endpoints::shell
