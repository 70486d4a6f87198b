/*
 * Checks the rules for event names and the table of listeners behind emit and listen. A trigger
 * runs the callbacks for one event, filtered by window label, while holding the table. Calls that
 * arrive meanwhile, from a callback or from another thread, return at once and are queued; they
 * are applied after the running trigger. Many tests here rest on that order, and several would
 * hang instead of fail if such a call waited for the table.
 */
#include "core/events/event.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace zavik::core {
namespace {

// Letters and digits are judged by Unicode category rather than by ASCII range. The empty name
// passes because the rule limits which characters occur, not how many.
TEST(EventName, FollowsTheUnicodeRule) {
    struct Case {
        std::string_view name;
        bool valid;
    };
    const Case cases[] = {
        {"zavik://file-drop", true},
        {"", true},
        {"événement_état", true},   // accented letters
        {"日本語", true},           // other scripts' letters
        {"١٢٣", true},              // Arabic-Indic digits (Nd)
        {"Ⅻ½", true},               // a letter number (Nl) and a fraction (No)
        {"a b", false},
        {"a.b", false},
        {"a'b", false},
        {"a\\b", false},
        {"a\"b", false},
        {"emoji😀", false},
        {"bad\xff", false},  // not UTF-8
    };
    for (const auto& c : cases) {
        // Names are read as UTF-8, so a stray byte such as 0xff makes the name invalid.
        EXPECT_EQ(is_valid_name(c.name), c.valid) << c.name;
    }
}

TEST(EventNameDeathTest, CoreSuppliedNameBreakingTheRuleIsFatal) {
    // EXPECT_EXIT runs the call in a child process, so its exit does not end the test run. Both
    // the exit code and the text on stderr must match.
    EXPECT_EXIT(check_event_name("no spaces"), ::testing::ExitedWithCode(101),
                "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
}

TEST(EventListeners, PageNamesAreTwoDistinctUuids) {
    auto listeners = new_event_listeners();
    // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters in all.
    EXPECT_EQ(listeners->emit_function_name().size(), 36u);
    EXPECT_EQ(listeners->listeners_object_name().size(), 36u);
    EXPECT_NE(listeners->emit_function_name(), listeners->listeners_object_name());
    // A second table must get a name of its own, so the names cannot be constants of the program.
    EXPECT_NE(new_event_listeners()->emit_function_name(), listeners->emit_function_name());
}

// An entry without a label runs for any trigger of its event. An entry with a label needs a
// trigger carrying the same label.
TEST(EventListeners, TriggerRunsEntriesForItsWindow) {
    auto listeners = new_event_listeners();
    std::vector<std::string> ran;
    // The returned callback outlives this call, so it copies the name; ran is captured by
    // reference and must live as long as the table is triggered.
    auto record = [&](std::string name) {
        return [&ran, name](const ListenerEvent& ev) { ran.push_back(name + "=" + ev.payload.value_or("-")); };
    };
    add_event_listener(*listeners, "e", std::nullopt, record("any"));
    add_event_listener(*listeners, "e", std::string("main"), record("main"));
    add_event_listener(*listeners, "other", std::nullopt, record("other"));

    struct Case {
        std::optional<std::string> window;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {std::nullopt, {"any=1"}},  // an entry with a label does not run without one
        {"main", {"any=1", "main=1"}},
        {"second", {"any=1"}},
    };
    for (const auto& c : cases) {
        // The listeners stay registered from row to row, so the record of the row before has to go
        // first.
        ran.clear();
        listeners_trigger(*listeners, "e", c.window, "1");
        // Compared without regard to order: callers must not rely on the order in which the
        // callbacks of one event run.
        EXPECT_THAT(ran, ::testing::UnorderedElementsAreArray(c.expected)) << c.window.value_or("none");
    }
}

TEST(EventListeners, CallbackReceivesItsOwnIdAndUnlistenRemoves) {
    auto listeners = new_event_listeners();
    std::vector<EventId> seen;
    // The id returned here must equal the one in the event, so that a callback can unlisten
    // itself.
    EventId id = add_event_listener(*listeners, "e", std::nullopt, [&](const ListenerEvent& ev) { seen.push_back(ev.id); });
    listeners_trigger(*listeners, "e", std::nullopt, std::nullopt);
    listeners_unlisten(*listeners, id);
    listeners_trigger(*listeners, "e", std::nullopt, std::nullopt);
    // Exactly one entry: a second one would mean that the callback still ran after unlisten.
    EXPECT_THAT(seen, ::testing::ElementsAre(id));
}

TEST(EventListeners, ListenInsideTriggerIsAppliedAfterIt) {
    auto listeners = new_event_listeners();
    int outer = 0;
    int inner = 0;
    add_event_listener(*listeners, "e", std::nullopt, [&](const ListenerEvent&) {
        // Adds the inner listener only on the first run. Without this guard the second trigger
        // would add another one.
        if (outer++ == 0) {
            add_event_listener(*listeners, "e", std::nullopt, [&](const ListenerEvent&) { ++inner; });
        }
    });
    listeners_trigger(*listeners, "e", std::nullopt, std::nullopt);
    EXPECT_EQ(inner, 0) << "the running trigger does not call a handler added during it";
    listeners_trigger(*listeners, "e", std::nullopt, std::nullopt);
    EXPECT_EQ(inner, 1);
}

// The nested trigger returns before its callbacks have run, so "a:end" is recorded ahead of "b".
// The outer call returns only after the queue has been worked off, which is why "b" is already
// there when the order is checked.
TEST(EventListeners, TriggerInsideTriggerRunsAfterIt) {
    auto listeners = new_event_listeners();
    std::vector<std::string> order;
    add_event_listener(*listeners, "a", std::nullopt, [&](const ListenerEvent&) {
        order.push_back("a:start");
        listeners_trigger(*listeners, "b", std::nullopt, std::nullopt);
        order.push_back("a:end");
    });
    add_event_listener(*listeners, "b", std::nullopt, [&](const ListenerEvent&) { order.push_back("b"); });
    listeners_trigger(*listeners, "a", std::nullopt, std::nullopt);
    EXPECT_THAT(order, ::testing::ElementsAre("a:start", "a:end", "b"));
}

// Two promises fix the timing: the other thread listens only once the callback is running, and the
// callback ends only once that listen has returned. If listening waited for the table, both
// threads would wait for each other.
TEST(EventListeners, ListenFromAnotherThreadDuringTriggerIsNotLost) {
    auto listeners = new_event_listeners();
    std::promise<void> in_callback;
    std::promise<void> other_done;
    std::atomic<int> late_calls = 0;
    std::atomic<bool> first = true;
    add_event_listener(*listeners, "e", std::nullopt, [&](const ListenerEvent&) {
        // Later triggers run this callback too, and setting a promise a second time throws, so the
        // handshake is done once.
        if (first.exchange(false)) {
            in_callback.set_value();
            other_done.get_future().wait();
        }
    });
    std::thread other([&] {
        in_callback.get_future().wait();
        // Returns at once although the table is held: the listen is queued.
        add_event_listener(*listeners, "e", std::nullopt, [&](const ListenerEvent&) { ++late_calls; });
        other_done.set_value();
    });
    listeners_trigger(*listeners, "e", std::nullopt, std::nullopt);
    other.join();
    // The listener exists by now, but it was queued during the trigger and so was not part of it.
    EXPECT_EQ(late_calls, 0);
    listeners_trigger(*listeners, "e", std::nullopt, std::nullopt);
    EXPECT_EQ(late_calls, 1);
}

TEST(EventListeners, ManyThreadsNeverLoseAnOperation) {
    auto listeners = new_event_listeners();
    std::atomic<int> calls = 0;
    add_event_listener(*listeners, "tick", std::nullopt, [&](const ListenerEvent&) { ++calls; });
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                listeners_trigger(*listeners, "tick", std::nullopt, std::nullopt);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // 4 threads times 200 triggers must give 800 calls. Nothing is triggered after the joins, so
    // queued triggers must have been applied by the time the threads end.
    EXPECT_EQ(calls, kThreads * kEach);
}

// Each thread listens, unlistens and triggers on its own event while another
// thread keeps the table busy, so most operations are queued and replayed.
// Every trigger must see exactly the listeners that the thread's own order of
// operations gives, as if nothing had ever been queued.
TEST(EventListeners, QueuedOperationsApplyInTheirOrderUnderContention) {
    auto listeners = new_event_listeners();
    std::atomic<bool> stop = false;
    std::atomic<long> busy_ran = 0;
    add_event_listener(*listeners, "busy", std::nullopt, [&](const ListenerEvent&) {
        // Yielding keeps the table held for longer, which makes it likelier that the other threads
        // find it busy.
        for (int i = 0; i < 20; ++i) std::this_thread::yield();
        ++busy_ran;
    });
    // One busy trigger in flight at a time: a thread that queued triggers
    // without end would keep the holder applying them for ever.
    std::thread busy([&] {
        for (long sent = 1; !stop; ++sent) {
            listeners_trigger(*listeners, "busy", std::nullopt, std::nullopt);
            while (!stop && busy_ran < sent) std::this_thread::yield();
        }
    });

    constexpr int kThreads = 4;
    constexpr int kSteps = 600;
    struct Seen {
        std::mutex mutex;
        std::map<int, std::set<int>> by_trigger;  // trigger number -> listener slots that ran
    };
    // Sized once and not grown afterwards, because Seen holds a mutex and cannot be moved.
    std::vector<Seen> seen(kThreads);
    std::vector<std::map<int, std::set<int>>> expected(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Takes t by value, as the loop changes it while the thread runs.
        threads.emplace_back([&, t] {
            const std::string event = "e" + std::to_string(t);
            // Ids are made beforehand, so a listener can be named in unlisten even while its
            // listen is still queued.
            std::array<EventId, 4> ids{new_event_id(), new_event_id(), new_event_id(), new_event_id()};
            std::set<int> model;
            for (int step = 0; step < kSteps; ++step) {
                const int slot = (step * 7 + t) % 4;
                switch (step % 3) {
                    case 0:
                        model.insert(slot);
                        listeners_listen(*listeners, ids[slot], event,
                                         ListenerEntry{std::nullopt, [&, t, slot](const ListenerEvent& e) {
                                             // A queued trigger is applied by whichever thread
                                             // holds the table, so this callback may run on a
                                             // thread other than t.
                                             std::lock_guard lock(seen[t].mutex);
                                             // The payload is the step number sent with the
                                             // trigger, so it is present and parses as an int.
                                             seen[t].by_trigger[std::stoi(*e.payload)].insert(slot);
                                         }});
                        break;
                    case 1:
                        model.erase((slot + 1) % 4);
                        listeners_unlisten(*listeners, ids[(slot + 1) % 4]);
                        break;
                    default:
                        if (!model.empty()) expected[t][step] = model;
                        listeners_trigger(*listeners, event, std::nullopt, std::to_string(step));
                        break;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Set only after the workers have finished, so that the table stays busy for their whole run.
    stop = true;
    busy.join();
    // Whatever is still queued is applied by the next operation.
    listeners_trigger(*listeners, "flush", std::nullopt, std::nullopt);
    for (int t = 0; t < kThreads; ++t) {
        std::lock_guard lock(seen[t].mutex);
        EXPECT_EQ(seen[t].by_trigger, expected[t]) << "thread " << t;
    }
}

// The handler is removed by its own first run, without the caller keeping an id.
TEST(EventListeners, OnceHandlerRunsOnce) {
    auto listeners = new_event_listeners();
    int calls = 0;
    add_event_listener_once(*listeners, "e", std::nullopt, [&](const ListenerEvent&) { ++calls; });
    listeners_trigger(*listeners, "e", std::nullopt, std::nullopt);
    listeners_trigger(*listeners, "e", std::nullopt, std::nullopt);
    EXPECT_EQ(calls, 1);
}

// A trigger queued before the once-handler's own unlisten reaches the
// wrapper a second time; that must neither run the handler again nor end
// the process.
TEST(EventListeners, OnceHandlerSurvivesATriggerQueuedBeforeItsUnlisten) {
    auto listeners = new_event_listeners();
    int once_calls = 0;
    bool retriggered = false;
    add_event_listener_once(*listeners, "e", std::nullopt, [&](const ListenerEvent&) { ++once_calls; });
    add_event_listener(*listeners, "e", std::nullopt, [&](const ListenerEvent&) {
        // Without this flag each queued trigger would queue another, and the first call would not
        // return.
        if (!retriggered) {
            retriggered = true;
            listeners_trigger(*listeners, "e", std::nullopt, std::nullopt);
        }
    });
    listeners_trigger(*listeners, "e", std::nullopt, std::nullopt);
    // The event was triggered twice, once directly and once from the queue, yet the handler may
    // count only one of them.
    EXPECT_EQ(once_calls, 1);
}

TEST(EventListeners, TriggerFromWindowUsesTheWindowAsSource) {
    auto listeners = new_event_listeners();
    std::optional<std::string> payload;
    add_event_listener(*listeners, "zavik://update", std::string("main"),
                       [&](const ListenerEvent& ev) { payload = ev.payload; });
    // The window name comes before the event name here. The label "other" does not match the
    // listener's "main", so the payload stays unset.
    trigger_from_window(*listeners, "other", "zavik://update", "{}");
    EXPECT_FALSE(payload);
    trigger_from_window(*listeners, "main", "zavik://update", "{\"a\":1}");
    EXPECT_EQ(payload, "{\"a\":1}");
}

}  // namespace
}  // namespace zavik::core
