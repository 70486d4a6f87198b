/*
 * Checks how page listeners are recorded and how events travel from an emitter to windows. A
 * listen command files an id under a (label, event) key in the calling window's table and sends
 * that window a script. An emit turns its payload into JSON, picks windows by label or by their
 * tables, and hands each a script that calls the page's emit function. The windows here record or
 * hold their deliveries instead of running them, so the tests can compare script text, the order
 * of windows and the memory budget held.
 */
#include "core/events/page_events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <random>
#include <set>

#include "core/endpoints/event.hpp"
#include "base/memory_budget.hpp"
#include "config/limits.hpp"
#include "core/events/event.hpp"

namespace zavik::runtime {
// Keys read as (label, event) in failure messages.
void PrintTo(const PageListenerKey& key, std::ostream* out) {
    *out << "(" << (key.window_label ? "'" + *key.window_label + "'" : std::string("none")) << ", '" << key.event << "')";
}
}  // namespace zavik::runtime

namespace zavik::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using runtime::PageListenerKey;

using Entries = std::vector<std::pair<PageListenerKey, std::vector<runtime::PageListenerId>>>;

// One id may sit under several keys, and each removal takes away a single occurrence. Table order
// puts keys without a label before labelled ones, then sorts by event, so the order of adding does
// not decide which key loses the id.
TEST(PageListenerTable, RemoveTakesTheIdFromTheFirstKeyOnly) {
    runtime::PageListenerTable table;
    add_page_listener(table, std::string("main"), "a", 5);
    add_page_listener(table, std::nullopt, "b", 6);
    add_page_listener(table, std::nullopt, "b", 5);
    add_page_listener(table, std::nullopt, "a", 5);  // added last, first in table order

    remove_page_listener(table, 5);  // (none, "a") is first in table order
    EXPECT_FALSE(has_page_listener(table, std::nullopt, "a")) << "an emptied key goes";
    EXPECT_TRUE(has_page_listener(table, std::string("main"), "a"));
    // The ids under a key come back sorted: 6 was added to (none, "b") before 5, yet the list
    // reads 5, 6.
    EXPECT_EQ(table.entries(), (Entries{{{std::nullopt, "b"}, {5, 6}}, {{std::string("main"), "a"}, {5}}}));

    remove_page_listener(table, 99);  // never handed out
    remove_page_listener(table, 5);   // then (none, "b")
    EXPECT_EQ(table.entries(), (Entries{{{std::nullopt, "b"}, {6}}, {{std::string("main"), "a"}, {5}}}));
    remove_page_listener(table, 5);
    remove_page_listener(table, 5);  // none is left
    EXPECT_EQ(table.entries(), (Entries{{{std::nullopt, "b"}, {6}}}));
}

// The table as it was kept before the index: a walk over the keys in order,
// taking the id from the first key that holds it.
struct WalkedTable {
    // A key is present only while its set holds an id; remove() keeps this true, and the
    // comparison of empty() with the real table relies on it.
    std::map<PageListenerKey, std::set<runtime::PageListenerId>> keys;

    // Adding an id again under the same key changes nothing, because the ids form a set. The real
    // table has to treat duplicates the same way.
    void add(PageListenerKey key, runtime::PageListenerId id) { keys[std::move(key)].insert(id); }
    // Stops at the first key that held the id, so later keys keep theirs. The return must directly
    // follow the erase of the key, since that erase invalidates the iterator the loop would
    // advance.
    void remove(runtime::PageListenerId id) {
        for (auto it = keys.begin(); it != keys.end(); ++it) {
            if (it->second.erase(id) > 0) {
                if (it->second.empty()) keys.erase(it);
                return;
            }
        }
    }
    // Flattens to the same shape as the real table's entries(), keys and ids both ascending, so
    // that the two can be compared with ==.
    Entries entries() const {
        Entries out;
        for (const auto& [key, ids] : keys) out.emplace_back(key, std::vector<runtime::PageListenerId>(ids.begin(), ids.end()));
        return out;
    }
};

// Runs the same random adds and removals on the indexed table and on the plain walk, and compares
// their full contents after each step. The seed is fixed, so a failing step number can be
// reproduced.
TEST(PageListenerTable, RemovesWhatTheWalkOverTheKeysRemoved) {
    // Few labels, events and ids, so that ids come under several keys, keys
    // hold several ids, and removals of ids that no key holds are common.
    std::mt19937 random(20240611);
    // No label and an empty label are different keys, and both are in the list so that a table
    // that mixes them up is caught.
    const std::optional<std::string> labels[] = {std::nullopt, std::string("main"), std::string("b"), std::string("")};
    const std::string events[] = {"a", "b", "zavik://resize", "", "a/b"};
    runtime::PageListenerTable table;
    WalkedTable walked;
    for (int step = 0; step < 20000; ++step) {
        const auto id = static_cast<runtime::PageListenerId>(random() % 24);
        // About three steps in five add. There are 4 * 5 = 20 possible keys and 24 ids, so at most
        // 480 pairs can exist and adds soon meet pairs already present.
        if (random() % 5 < 3) {
            // Braces evaluate their elements from left to right, so the label is drawn before the
            // event and the sequence stays the same on each run.
            PageListenerKey key{labels[random() % std::size(labels)], events[random() % std::size(events)]};
            add_page_listener(table, key.window_label, key.event, id);
            walked.add(std::move(key), id);
        } else {
            remove_page_listener(table, id);
            walked.remove(id);
        }
        // An assertion rather than an expectation: after the first difference the tables stay
        // apart, and the remaining steps would only repeat the failure.
        ASSERT_EQ(table.entries(), walked.entries()) << "step " << step;
        ASSERT_EQ(table.empty(), walked.keys.empty());
    }
}

// Measures work by the table's own counter of visited keys instead of by time, so the result does
// not depend on the machine.
TEST(PageListenerTable, AnUnlistenLooksOnlyAtTheKeysOfItsId) {
    // A page that listens to n distinct events and unlistens them all, in
    // the order that made the walk go furthest (the last key first): each
    // unlisten looks into one key at any n.
    for (std::size_t n : {1000u, 4000u, 16000u}) {
        // A new table for each n, so that its counter starts from zero and can be compared with n
        // directly.
        runtime::PageListenerTable table;
        for (std::size_t i = 0; i < n; ++i) {
            // Six padded digits make the text order of the events equal their numeric order, so id
            // i + 1 belongs to the key at position i of the table.
            add_page_listener(table, std::nullopt, fmt::format("event-{:06}", i), static_cast<runtime::PageListenerId>(i + 1));
        }
        // The index counts from n down to 1, which are the ids themselves, and so never has to
        // pass below zero in an unsigned type. A walk from the front would look at 1000 + 999 +
        // ... + 1 = 500500 keys for n = 1000, where the index needs 1000.
        for (std::size_t i = n; i > 0; --i) remove_page_listener(table, static_cast<runtime::PageListenerId>(i));
        EXPECT_EQ(table.keys_visited(), n) << n;
        EXPECT_TRUE(table.empty()) << n;
    }

    // An id under three keys: three keys looked into to find the first, then
    // two, then one; an id that no key holds costs none.
    runtime::PageListenerTable table;
    // A thousand keys that share id 1. They must add nothing to the cost of removing id 7.
    for (std::size_t i = 0; i < 1000; ++i) add_page_listener(table, std::nullopt, fmt::format("e{}", i), 1);
    for (const char* event : {"x", "y", "z"}) add_page_listener(table, std::string("w"), event, 7);
    // The counter is cumulative, so the removals below are measured as a difference from here.
    const std::uint64_t before = table.keys_visited();
    // Three rounds take id 7 from its three keys; the fourth finds it nowhere and must cost
    // nothing, like id 8 after it.
    for (int i = 0; i < 4; ++i) remove_page_listener(table, 7);
    remove_page_listener(table, 8);
    EXPECT_EQ(table.keys_visited() - before, 3u + 2u + 1u);
    EXPECT_EQ(table.entries().size(), 1000u);
}

// The whole text is compared, spaces included. The event argument arrives already quoted and the
// handler is a script expression, so both are inserted as they are, while the window label gets
// its quotes from the function.
TEST(PageScriptsText, ListenScriptWritesTheRecord) {
    EXPECT_EQ(listen_script("L", "'evt'", 42, std::string("main"), "window['_7']"),
              "\n"
              "    (function () {\n"
              "      if (window['L'] === void 0) {\n"
              "        Object.defineProperty(window, 'L', { value: Object.create(null) });\n"
              "      }\n"
              "      if (window['L']['evt'] === void 0) {\n"
              "        Object.defineProperty(window['L'], 'evt', { value: [] });\n"
              "      }\n"
              "      const eventListeners = window['L']['evt']\n"
              "      const listener = {\n"
              "        id: 42,\n"
              "        windowLabel: 'main',\n"
              "        handler: window['_7']\n"
              "      };\n"
              "      eventListeners.push(listener);\n"
              "    })()\n"
              "  ");
    // Without a label the field is a bare null, which the page can tell apart from a window whose
    // label is the text 'null'.
    EXPECT_THAT(listen_script("L", "'evt'", 1, std::nullopt, "h"), HasSubstr("windowLabel: null,\n"));
}

// The label is placed between single quotes in the script, so one that contains a quote would end
// the string and run as code. The refusal is not a returned error: the process exits with code
// 101, which is why this is a death test with the call made in a child process.
TEST(PageScriptsTextDeathTest, ListenScriptRefusesALabelBreakingTheRule) {
    EXPECT_EXIT(listen_script("L", "'e'", 1, std::string("x'); alert(1); ('"), "h"), ::testing::ExitedWithCode(101),
                "Window label must include only alphanumeric characters");
}

// Here the event is passed bare and quoted by the function, unlike in listen_script. The script
// does nothing on a page that has no listeners object or no list for the event, and the check on
// the index matters because splice(-1, 1) would remove the last listener.
TEST(PageScriptsText, UnlistenScript) {
    EXPECT_EQ(unlisten_script("L", "evt", 3),
              "\n"
              "      (function () {\n"
              "        const listeners = (window['L'] || {})['evt']\n"
              "        if (listeners) {\n"
              "          const index = window['L']['evt'].findIndex(e => e.id === 3)\n"
              "          if (index > -1) {\n"
              "            window['L']['evt'].splice(index, 1)\n"
              "          }\n"
              "        }\n"
              "      })()\n"
              "    ");
}

TEST(EmitPayloads, WriteTheirJson) {
    struct Case {
        EmitPayload payload;
        std::string json;
    };
    const runtime::PhysicalSize size{1920, 1080};
    const std::filesystem::path paths[] = {"/a b", "/c\u2028d"};
    // A payload that is absent, an empty optional and a window created without a label are each
    // written as the JSON null, not as an empty text.
    const Case cases[] = {
        {emit_payload_none(), "null"},
        {emit_payload_text("dark"), "\"dark\""},
        {emit_payload_json(std::nullopt), "null"},
        {emit_payload_json(base::Json{{"k", {1, 2}}}), R"({"k":[1,2]})"},
        {emit_payload_physical_size(size), R"({"width":1920,"height":1080})"},
        {emit_payload_physical_position({-8, 3}), R"({"x":-8,"y":3})"},
        {emit_payload_scale_change(1.5, size), R"({"scaleFactor":1.5,"size":{"width":1920,"height":1080}})"},
        {emit_payload_paths(paths), R"(["/a b","/c\u2028d"])"},
        {emit_payload_window_created(std::string("w2")), R"({"label":"w2"})"},
        {emit_payload_window_created(std::nullopt), "null"},
    };
    for (const auto& c : cases) {
        // Ends the test on a failed payload, since the next line reads its value.
        ASSERT_TRUE(c.payload.has_value()) << c.json;
        EXPECT_EQ(*c.payload, c.json);
    }
}

// The byte 0xff cannot occur in UTF-8. One such path fails the whole list, even though the path
// before it could be written.
TEST(EmitPayloads, PathThatIsNotUnicodeFails) {
    const std::filesystem::path paths[] = {"/ok", "/bad\xff"};
    auto payload = emit_payload_paths(paths);
    ASSERT_FALSE(payload);
    EXPECT_THAT(payload.error().message(), HasSubstr("path contains invalid UTF-8 characters"));
}

// Windows whose deliveries are recorded; one can be made to fail.
struct FakeWindows {
    // Pairs of label and script in the order of delivery. A window made to fail adds nothing here.
    std::vector<std::pair<std::string, std::string>> delivered;
    std::vector<PageWindow> windows;

    // References from add() stay valid.
    FakeWindows() { windows.reserve(8); }

    // The reference holds for up to eight windows; a ninth would make the vector reallocate. The
    // delivery function keeps a pointer to this object, so it must stay in place for as long as
    // its windows are used.
    PageWindow& add(std::string label, bool fails = false) {
        auto table = std::make_shared<runtime::PageListenerTable>();
        windows.push_back(PageWindow{label, table, [this, label, fails](std::string script)
                                         -> std::expected<void, runtime::RuntimeError> {
                                         if (fails) {
                                             return std::unexpected(runtime::RuntimeError(
                                                 runtime::RuntimeError::FailedToSendMessage{}));
                                         }
                                         delivered.emplace_back(label, std::move(script));
                                         return {};
                                     }});
        return windows.back();
    }
    // Built anew on each call, so windows added since the last one are included. "F" is the name
    // of the page function that the emit scripts call.
    EmitTargets targets() const { return EmitTargets{"F", windows}; }
    // Keeps the delivery order and repeats a label for each script it got, so ElementsAre checks
    // order and count together.
    std::vector<std::string> labels() const {
        std::vector<std::string> out;
        for (const auto& [label, script] : delivered) {
            out.push_back(label);
        }
        return out;
    }
};

// The script looks the function up by name and calls it only if it exists, so a page that has not
// defined it ignores the event without an error. Event and label are written as JSON strings.
TEST(Emits, ScriptCallsThePageEmitFunction) {
    auto args = make_emit_args("zavik://resize", std::string("main"), emit_payload_physical_size({1, 2}));
    ASSERT_TRUE(args);
    EXPECT_EQ(emit_script_text("F", *args),
              "(function () { const fn = window['F']; fn && fn({event: \"zavik://resize\", windowLabel: \"main\", "
              "payload: {\"width\":1,\"height\":2}}) })()");
}

// Emit scripts hold their delivery cost in each target's share until the
// page has run them: a page that stops running them meets its share, an emit
// that one target has no room for reaches none of them (nor the core's
// listeners), and the budget as a whole bounds them all.
TEST(Emits, EachTargetHoldsItsDeliveryCostInItsShareAndOneWithoutRoomMissesIt) {
    auto& budget = base::client_budget();
    // Kept so that the last line can put it back; the budget is not owned by this test.
    const std::uint64_t capacity = budget.capacity();
    const std::string payload(1000, 'p');
    auto args = make_emit_args("big", std::nullopt, emit_payload_text(payload));
    ASSERT_TRUE(args);
    const std::size_t size = emit_script_size("F", *args);
    // The size is what the cost is computed from, so it has to match the text that is really sent,
    // byte for byte.
    EXPECT_EQ(size, emit_script_text("F", *args).size());
    const std::uint64_t cost = emit_delivery_cost(size);
    const std::uint64_t before = budget.reserved();
    // Room for 100 deliveries, far above the 12 that the four shares admit together, so that in
    // the first part the shares are the limit and not the budget.
    budget.set_capacity(before + 100 * cost);

    // Pages that stopped running scripts, each with room for three; each
    // counts the events it missed.
    std::vector<std::vector<platform::toolkit::EvaluationDone>> unrun(4);
    // Indexed like the windows; the last field of each window raises its own entry.
    std::vector<int> missed(4, 0);
    std::vector<PageWindow> windows;
    for (std::size_t i = 0; i < unrun.size(); ++i) {
        // Each share is 3.5 times the cost: three deliveries fit, and the half that is left is too
        // small for a fourth. The second function is the one that receives a completion object.
        windows.push_back(PageWindow{"w" + std::to_string(i), std::make_shared<runtime::PageListenerTable>(),
                                     [](std::string) -> std::expected<void, runtime::RuntimeError> { return {}; },
                                     [&unrun, i](std::string, platform::toolkit::EvaluationDone done)
                                         -> std::expected<void, runtime::RuntimeError> {
                                         // Keeping the completion object stands for a page that
                                         // has not run the script yet. The cost stays reserved
                                         // while the object exists, and clearing the vector later
                                         // gives it back although the object is never called.
                                         unrun[i].push_back(std::move(done));
                                         return {};
                                     },
                                     budget.make_share(3 * cost + cost / 2), [&missed, i] { ++missed[i]; }});
    }
    int reached = 0;
    const EmitTargets targets{"F", windows, [&] { ++reached; }};
    auto held = [&](std::size_t i) { return windows[i].share->reserved(); };
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(emit_to_all(targets, "big", std::nullopt, emit_payload_text(payload)));
    }
    // The callback runs once for each emit and not for each window: three emits to four windows
    // give 3.
    EXPECT_EQ(reached, 3);
    for (std::size_t i = 0; i < unrun.size(); ++i) {
        EXPECT_EQ(unrun[i].size(), 3u);
        EXPECT_EQ(held(i), 3 * cost);
    }
    // Four windows with three deliveries each.
    EXPECT_EQ(budget.reserved() - before, 12 * cost);
    EXPECT_EQ(missed, (std::vector<int>{0, 0, 0, 0}));

    // One page ran its scripts: it gets the next emit, the full ones miss
    // it, and the emitter is answered as for a delivered emit.
    unrun[2].clear();
    EXPECT_EQ(held(2), 0u);
    EXPECT_TRUE(emit_to_all(targets, "big", std::nullopt, emit_payload_text(payload)));
    EXPECT_EQ(unrun[2].size(), 1u);
    EXPECT_EQ(held(2), cost);
    // Windows 0, 1 and 3 still hold three deliveries each and have no room; window 2 was emptied
    // and misses nothing.
    EXPECT_EQ(missed, (std::vector<int>{1, 1, 0, 1}));
    // The callback ran for this emit too, although three of the four windows missed it.
    EXPECT_EQ(reached, 4);
    // An emit aimed at a single full window is also answered as a success, and the loss shows only
    // in that window's count.
    EXPECT_TRUE(emit_to_window(targets, "w0", "big", std::nullopt, emit_payload_text(payload)));
    EXPECT_EQ(missed, (std::vector<int>{2, 1, 0, 1}));

    // The budget bounds them all: the shares have room, the budget only for
    // some of them.
    for (auto& page : unrun) page.clear();
    // Nothing is held at this point, so the capacity is the starting amount plus three deliveries.
    // Windows are served in order: 0, 1 and 2 take the room, and window 3 misses the event with
    // its own share empty.
    budget.set_capacity(budget.reserved() + 3 * cost);
    EXPECT_TRUE(emit_to_all(targets, "big", std::nullopt, emit_payload_text(payload)));
    EXPECT_EQ(budget.reserved() - before, 3 * cost);
    EXPECT_EQ(missed, (std::vector<int>{2, 1, 0, 2}));
    for (auto& page : unrun) page.clear();
    EXPECT_EQ(budget.reserved(), before);

    // A target that cannot count what it missed refuses the emit as before.
    windows[1].missed = {};
    // With no free byte left, even one delivery cannot be reserved. Window 0 could still count its
    // miss, but window 1 has just lost its counter, and that turns the emit into an error.
    budget.set_capacity(before);
    auto refused = emit_to_all(targets, "big", std::nullopt, emit_payload_text(payload));
    ASSERT_FALSE(refused);
    // The message names the cost of one delivery, not the sum for the four windows.
    EXPECT_THAT(refused.error().message(),
                HasSubstr(fmt::format("memory budget of {} bytes has no room for {} more bytes", budget.capacity(), cost)));
    // A refused emit must leave no reservation behind.
    EXPECT_EQ(budget.reserved(), before);
    budget.set_capacity(capacity);
}

// Separates the ways of choosing windows: by the listener tables, by leaving one label out, by one
// label, or without any choice.
TEST(Emits, EachFamilyChoosesItsWindows) {
    FakeWindows w;
    w.add("main");
    auto& b = w.add("b");
    auto& c = w.add("c");
    add_page_listener(*b.listeners, std::nullopt, "zavik://resize", 1);        // every source
    add_page_listener(*c.listeners, std::string("b"), "zavik://resize", 2);    // only b's events

    // Window c listens for this event too, but only when it comes from "b", so an event of "main"
    // passes it by.
    ASSERT_TRUE(emit_from_window(w.targets(), "main", "zavik://resize", emit_payload_none()));
    EXPECT_THAT(w.labels(), ElementsAre("b"));
    w.delivered.clear();
    // A window may hear its own event: b is both the source and a listener without a label filter.
    ASSERT_TRUE(emit_from_window(w.targets(), "b", "zavik://resize", emit_payload_none()));
    EXPECT_THAT(w.labels(), ElementsAre("b", "c"));
    EXPECT_THAT(w.delivered[0].second, HasSubstr("windowLabel: \"b\""));

    w.delivered.clear();
    // The tables are not consulted here: "main" has no listener at all and still gets the script.
    ASSERT_TRUE(emit_to_others(w.targets(), "b", "zavik://window-created", std::nullopt,
                               emit_payload_window_created(std::string("b"))));
    EXPECT_THAT(w.labels(), ElementsAre("main", "c"));
    EXPECT_THAT(w.delivered[0].second, HasSubstr("windowLabel: null, payload: {\"label\":\"b\"}"));

    w.delivered.clear();
    // The two labels have different roles: "c" is the receiver, and "main" is the source named in
    // the script.
    ASSERT_TRUE(emit_to_window(w.targets(), "c", "e", std::string("main"), emit_payload_none()));
    EXPECT_THAT(w.labels(), ElementsAre("c"));
    w.delivered.clear();
    // A label that no window has is not an error; the emit succeeds and sends nothing.
    ASSERT_TRUE(emit_to_window(w.targets(), "nobody", "e", std::string("main"), emit_payload_none()));
    EXPECT_TRUE(w.delivered.empty());

    ASSERT_TRUE(emit_to_all(w.targets(), "e", std::nullopt, emit_payload_none()));
    EXPECT_THAT(w.labels(), ElementsAre("main", "b", "c"));
}

TEST(Emits, OnlyWindowOfEmitToOthersGetsNothing) {
    FakeWindows w;
    w.add("main");
    ASSERT_TRUE(emit_to_others(w.targets(), "main", "e", std::nullopt, emit_payload_none()));
    EXPECT_TRUE(w.delivered.empty());
}

// Windows are served in order: a has already been given its script when b fails, and that is not
// undone, while c is not tried.
TEST(Emits, FirstFailedDeliveryEndsTheEmit) {
    FakeWindows w;
    w.add("a");
    w.add("b", /*fails=*/true);
    w.add("c");
    auto result = emit_to_all(w.targets(), "e", std::nullopt, emit_payload_none());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "runtime error: failed to send message to the webview");
    EXPECT_THAT(w.labels(), ElementsAre("a"));
}

// The payload's error is passed in unopened and has to stop the emit before the first delivery, so
// no window is given a script without a valid payload.
TEST(Emits, UnwritablePayloadSendsNothing) {
    FakeWindows w;
    w.add("a");
    const std::filesystem::path paths[] = {"/bad\xff"};
    EXPECT_FALSE(emit_to_all(w.targets(), "zavik://file-drop", std::nullopt, emit_payload_paths(paths)));
    EXPECT_TRUE(w.delivered.empty());
}

// --- the event module --------------------------------------------------------

namespace ev = endpoints::event;

// Two windows and a shared listener registry: index 0 is "main" and index 1 is "other". Tests that
// add more windows find them from index 2 on.
struct EventModule {
    FakeWindows w;
    SharedEventListeners listeners = new_event_listeners();

    EventModule() {
        w.add("main");
        w.add("other");
    }
    // The caller is given by its index, which must exist. The last field returns a copy of the
    // window list, but the copies share their listener tables and still record into the same
    // FakeWindows.
    ev::EventContext context(std::size_t caller = 0) {
        return ev::EventContext{listeners, w.windows[caller], [this] { return w.windows; }};
    }
};

// The label "other" names the window whose events are wanted, not the one that listens. The script
// and the table entry therefore both belong to the caller, "main", and the answered id is the one
// written into the script. Handler 42 becomes window['_42'].
TEST(EventModule, ListenRegistersInPageAndTable) {
    EventModule m;
    auto answer = ev::event_cmd_run(ev::Listen{"evt", std::string("other"), 42}, m.context());
    ASSERT_TRUE(answer) << answer.error().render();
    auto id = answer->get<runtime::PageListenerId>();
    ASSERT_EQ(m.w.delivered.size(), 1u);
    const std::string& script = m.w.delivered[0].second;
    EXPECT_THAT(script, HasSubstr("window['" + m.listeners->listeners_object_name() + "']['evt']"));
    EXPECT_THAT(script, HasSubstr("id: " + std::to_string(id) + ","));
    EXPECT_THAT(script, HasSubstr("windowLabel: 'other',"));
    EXPECT_THAT(script, HasSubstr("handler: window['_42']"));
    EXPECT_TRUE(has_page_listener(*m.w.windows[0].listeners, std::string("other"), "evt"));
}

// The table removes by id alone, so the wrong event name still frees the entry under "evt". The
// script uses the name it was given and searches the list of 'another'.
TEST(EventModule, UnlistenRemovesTheIdWhateverEventItNames) {
    EventModule m;
    auto id = ev::event_cmd_run(ev::Listen{"evt", std::nullopt, 1}, m.context())->get<runtime::PageListenerId>();
    auto answer = ev::event_cmd_run(ev::Unlisten{"another", id}, m.context());
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is_null());
    EXPECT_FALSE(has_page_listener(*m.w.windows[0].listeners, std::nullopt, "evt"));
    EXPECT_THAT(m.w.delivered.back().second, HasSubstr("['another'].findIndex(e => e.id === " + std::to_string(id)));
}

TEST(EventModule, UnlistenedPagesDropOutAndTheOthersKeepTheirOrder) {
    EventModule m;
    m.w.add("third");
    m.w.add("fourth");
    // Expects instead of asserting, because a fatal assertion returns without a value and cannot
    // be used in a function that returns one.
    auto listen = [&](std::size_t window, const char* event, std::optional<std::string> label) {
        auto id = ev::event_cmd_run(ev::Listen{event, std::move(label), 1}, m.context(window));
        EXPECT_TRUE(id);
        return id->get<runtime::PageListenerId>();
    };
    // Many events on every page, so that the ids sit among many keys.
    std::vector<std::vector<runtime::PageListenerId>> ids(4);
    for (std::size_t window = 0; window < 4; ++window) {
        for (int i = 0; i < 200; ++i) ids[window].push_back(listen(window, fmt::format("noise-{}", i).c_str(), std::nullopt));
    }
    const auto main_any = listen(0, "moved", std::nullopt);
    const auto other_any = listen(1, "moved", std::nullopt);
    // A second listener of the same window for the same event, under another key and with its own
    // id. Removing other_any must leave this one in place.
    listen(1, "moved", std::string("third"));
    const auto third_any = listen(2, "moved", std::nullopt);
    listen(3, "moved", std::nullopt);

    auto unlisten = [&](std::size_t window, runtime::PageListenerId id) {
        // Succeeds as well when the id is not in the window's table, as with the id of another
        // page below.
        EXPECT_TRUE(ev::event_cmd_run(ev::Unlisten{"moved", id}, m.context(window)));
    };
    unlisten(1, other_any);  // "other" still listens to the third window's events
    unlisten(2, third_any);
    unlisten(0, third_any);  // another page's id: nothing of main's goes
    for (std::size_t window = 0; window < 4; ++window) {
        // Removes the noise listeners at even indices, 100 of the 200 on each page.
        for (std::size_t i = 0; i < ids[window].size(); i += 2) unlisten(window, ids[window][i]);
    }

    m.w.delivered.clear();
    ASSERT_TRUE(emit_from_window(m.w.targets(), "third", "moved", emit_payload_none()));
    // "third" dropped its own listener, and "other" remains through the one filtered on "third".
    // The rest keep the order in which the windows were added.
    EXPECT_THAT(m.w.labels(), ElementsAre("main", "other", "fourth"));
    m.w.delivered.clear();
    ASSERT_TRUE(emit_from_window(m.w.targets(), "main", "moved", emit_payload_none()));
    // "other" is missing now, since its remaining listener accepts events from "third" only.
    EXPECT_THAT(m.w.labels(), ElementsAre("main", "fourth"));

    unlisten(0, main_any);
    m.w.delivered.clear();
    ASSERT_TRUE(emit_from_window(m.w.targets(), "main", "moved", emit_payload_none()));
    EXPECT_THAT(m.w.labels(), ElementsAre("fourth"));
    // Half of each page's other listeners are left, the odd ones.
    EXPECT_TRUE(has_page_listener(*m.w.windows[2].listeners, std::nullopt, "noise-1"));
    EXPECT_FALSE(has_page_listener(*m.w.windows[2].listeners, std::nullopt, "noise-0"));
    // 100 odd noise events and "moved", each under a key of its own.
    EXPECT_EQ(m.w.windows[3].listeners->entries().size(), 101u);
}

// A page that never got the script has no handler. An entry in its table would make later emits
// pick it for nothing, so the failed listen must leave the table empty.
TEST(EventModule, FailedDeliveryRecordsNothing) {
    EventModule m;
    m.w.add("gone", /*fails=*/true);
    auto answer = ev::event_cmd_run(ev::Listen{"evt", std::nullopt, 1}, m.context(2));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().render(), "runtime error: failed to send message to the webview");
    EXPECT_TRUE(m.w.windows[2].listeners->empty());
}

TEST(EventModule, EmitReachesCoreHandlersThenPages) {
    EventModule m;
    std::vector<std::optional<std::string>> heard;
    // Stores the payload as it arrives: JSON text, or no value when the emit had none.
    add_event_listener(*m.listeners, "evt", std::string("other"),
                       [&](const ListenerEvent& e) { heard.push_back(e.payload); });

    // Without a target label the event goes to each window. The label in the script is that of the
    // caller, window 1, hence "other" even in the script sent to "main".
    ASSERT_TRUE(ev::event_cmd_run(ev::Emit{"evt", std::nullopt, base::Json{{"x", 1}}}, m.context(1)));
    EXPECT_THAT(heard, ElementsAre(std::optional<std::string>(R"({"x":1})")));
    EXPECT_THAT(m.w.labels(), ElementsAre("main", "other")) << "the emitting window's own page too";
    EXPECT_THAT(m.w.delivered[0].second,
                HasSubstr("fn({event: \"evt\", windowLabel: \"other\", payload: {\"x\":1}})"));

    m.w.delivered.clear();
    heard.clear();
    ASSERT_TRUE(ev::event_cmd_run(ev::Emit{"evt", std::string("main"), std::nullopt}, m.context(1)));
    // The missing payload reaches the core handler as an empty optional, while the page's script
    // spells it as null.
    EXPECT_THAT(heard, ElementsAre(std::nullopt));
    EXPECT_THAT(m.w.labels(), ElementsAre("main"));
    EXPECT_THAT(m.w.delivered[0].second, HasSubstr("payload: null"));

    m.w.delivered.clear();
    ASSERT_TRUE(ev::event_cmd_run(ev::Emit{"evt", std::string("nobody"), std::nullopt}, m.context(1)));
    EXPECT_TRUE(m.w.delivered.empty());
    // The list was not cleared after the previous emit, so 2 means one call for "main" and one for
    // "nobody".
    EXPECT_EQ(heard.size(), 2u) << "core handlers run whatever the target";
}

}  // namespace
}  // namespace zavik::core
