/*
 * Drives the global shortcut functions against the headless toolkit and checks what becomes of the
 * hotkey, the stored handler and the registered text. Most calls come from a worker thread while
 * the test thread runs the loop, and simulated presses are posted to the loop as jobs. Two maps in
 * the shared context, one of registrations and one of handlers, are counted under their own
 * mutexes to show what an operation left behind. Harness::run gives the runtime away, so a test
 * gets a single run, but the harness keeps its own context, which can still be read after the loop
 * has ended.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "runtime/global_shortcut.hpp"
#include "runtime_harness.hpp"

namespace zavik::runtime {
namespace {

using testing::Harness;
namespace tk = platform::toolkit;

// The parse result is dereferenced unchecked, so the text must be a valid accelerator.
tk::Accelerator keys(const char* text) { return *tk::parse_accelerator(text); }

// The harness is declared before the window because members are initialised in that order and the
// window is created from it.
struct ShortcutTest : ::testing::Test {
    Harness h;
    CreatedWindow main = h.create();

    // From a worker: presses the keys as the system reports them, and waits
    // until the press has been handled.
    bool press(const char* text) {
        // Written on the loop thread and read here; on_loop waits for the job's reply, which
        // orders the two accesses.
        bool held = false;
        h.on_loop([&] { held = h.loop->headless_hotkeys().simulate_press(keys(text)); });
        // The empty job is a second round trip through the loop. Without it the worker could go on
        // before the handler of the press has run.
        h.on_loop([] {});
        return held;
    }
    std::size_t registrations() {
        std::lock_guard lock(h.context.shortcuts->registrations_mutex);
        return h.context.shortcuts->registrations.size();
    }
    std::size_t handlers() {
        std::lock_guard lock(h.context.shortcuts->handlers_mutex);
        return h.context.shortcuts->handlers.size();
    }
};

TEST_F(ShortcutTest, HandlerRunsOncePerPressOnTheLoopThread) {
    auto loop_thread = std::this_thread::get_id();
    // Needs no lock: handlers append on the loop thread, and the test reads it after run_worker
    // has joined the worker.
    std::vector<std::thread::id> calls;
    h.run_worker([&] {
        // A failed ASSERT returns from this lambda alone, so the worker still goes on to quit the
        // loop and the test ends.
        ASSERT_TRUE(register_shortcut(h.context, "Ctrl+Shift+K", [&] { calls.push_back(std::this_thread::get_id()); }));
        EXPECT_TRUE(press("Ctrl+Shift+K"));
        EXPECT_FALSE(press("Ctrl+K"));
        // Case does not matter to the parser, so this is the same hotkey and accounts for the
        // second call. Ctrl+K above lacks Shift and reaches nobody.
        EXPECT_TRUE(press("ctrl+shift+k"));
    });
    EXPECT_THAT(calls, ::testing::ElementsAre(loop_thread, loop_thread));
}

TEST_F(ShortcutTest, SecondRegistrationOfTheSameKeysFailsAndKeepsTheFirst) {
    std::vector<std::string> calls;
    h.run_worker([&] {
        ASSERT_TRUE(register_shortcut(h.context, "Ctrl+Shift+K", [&] { calls.push_back("first"); }));
        // The second spelling changes the order of the modifiers and the name of the key, yet
        // parses to the same keys. Both refusals name them as Ctrl+Shift+K, not as the caller
        // wrote them.
        for (const char* again : {"Ctrl+Shift+K", "shift+ctrl+KeyK"}) {
            auto refused = register_shortcut(h.context, again, [&] { calls.push_back("second"); });
            ASSERT_FALSE(refused) << again;
            EXPECT_TRUE(refused.error().is<RuntimeError::GlobalShortcut>());
            EXPECT_EQ(refused.error().message(), "hotkey already registered: Ctrl+Shift+K");
        }
        press("Ctrl+Shift+K");
    });
    EXPECT_THAT(calls, ::testing::ElementsAre("first"));
}

// The registration is found by the text it was made with; another spelling
// of the same keys finds nothing and leaves the keys held.
TEST_F(ShortcutTest, UnregisterFindsOnlyTheExactText) {
    int calls = 0;
    h.run_worker([&] {
        ASSERT_TRUE(register_shortcut(h.context, "Ctrl+Shift+K", [&] { ++calls; }));
        // The query goes by the parsed keys, so this spelling finds them, while the unregistration
        // on the next line goes by text and succeeds without effect.
        EXPECT_EQ(*is_shortcut_registered(h.context, "ctrl+shift+k"), true);
        ASSERT_TRUE(unregister_shortcut(h.context, "ctrl+shift+k"));
        EXPECT_EQ(*is_shortcut_registered(h.context, "Ctrl+Shift+K"), true);
        EXPECT_TRUE(press("Ctrl+Shift+K"));
        EXPECT_EQ(registrations(), 1u);

        ASSERT_TRUE(unregister_shortcut(h.context, "Ctrl+Shift+K"));
        EXPECT_EQ(*is_shortcut_registered(h.context, "ctrl+shift+k"), false);
        EXPECT_FALSE(press("Ctrl+Shift+K"));
        EXPECT_EQ(registrations(), 0u);
        EXPECT_EQ(handlers(), 0u);
        // Never registered, or not even an accelerator: nothing to do.
        EXPECT_TRUE(unregister_shortcut(h.context, "Alt+F4"));
        EXPECT_TRUE(unregister_shortcut(h.context, "Ctrl+"));
        // Free again for a new registration.
        EXPECT_TRUE(register_shortcut(h.context, "Ctrl+Shift+K", [&] { ++calls; }));
        press("Ctrl+Shift+K");
    });
    // One call from the press before the release and one after registering again; the press in
    // between found no keys held.
    EXPECT_EQ(calls, 2);
}

TEST_F(ShortcutTest, TextsThatDoNotParseFailWithTheParsersText) {
    bool called = false;
    h.run_worker([&] {
        auto registered = register_shortcut(h.context, "Ctrl+Hyper+K", [&] { called = true; });
        ASSERT_FALSE(registered);
        EXPECT_TRUE(registered.error().is<RuntimeError::GlobalShortcut>());
        EXPECT_EQ(registered.error().message(), "Couldn't identify \"Hyper\" as a modifier or a key");
        // message() passes on the parser's words alone, while debug() shows the layers of error
        // wrapped around them.
        EXPECT_EQ(registered.error().debug(),
                  "GlobalShortcut(AcceleratorTextError(AcceleratorParseError(\"Couldn't identify "
                  "\\\"Hyper\\\" as a modifier or a key\")))");
        // Nothing follows the plus sign, so the last token is empty.
        auto asked = is_shortcut_registered(h.context, "Shift+");
        ASSERT_FALSE(asked);  // an error, not false
        EXPECT_EQ(asked.error().message(), "Unexpected empty token while parsing accelerator");
        EXPECT_EQ(handlers(), 0u);
    });
    EXPECT_FALSE(called);
}

TEST_F(ShortcutTest, KeysHeldByAnotherProgramAreRefused) {
    h.run_worker([&] {
        // The hotkey state belongs to the loop thread, so the keys are marked as taken from a job
        // there.
        h.on_loop([&] { h.loop->headless_hotkeys().taken.insert(keys("Alt+Space").id()); });
        auto refused = register_shortcut(h.context, "Alt+Space", [] {});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "Unable to register accelerator with `RegisterHotKey`.");
        // A refusal by the system must leave no trace in either map, or the text would count as
        // registered with no keys behind it.
        EXPECT_EQ(registrations(), 0u);
        EXPECT_EQ(handlers(), 0u);
    });
}

TEST_F(ShortcutTest, UnregisterAllEmptiesBothMaps) {
    int calls = 0;
    h.run_worker([&] {
        for (const char* text : {"Ctrl+1", "Ctrl+2", "Super+F9"}) {
            ASSERT_TRUE(register_shortcut(h.context, text, [&] { ++calls; }));
        }
        ASSERT_TRUE(unregister_all_shortcuts(h.context));
        for (const char* text : {"Ctrl+1", "Ctrl+2", "Super+F9"}) {
            EXPECT_EQ(*is_shortcut_registered(h.context, text), false) << text;
            EXPECT_FALSE(press(text));
        }
        EXPECT_EQ(registrations(), 0u);
        EXPECT_EQ(handlers(), 0u);
    });
    EXPECT_EQ(calls, 0);
}

TEST_F(ShortcutTest, OnTheLoopThreadTheOperationsCompleteAtOnce) {
    // The optional tells whether the callback ran, the expected whether the query succeeded, and
    // the bool is its answer.
    std::optional<std::expected<bool, RuntimeError>> asked;
    // Start callbacks run on the loop thread, where waiting for a posted message would block the
    // very loop that has to handle it.
    h.runtime.start_callbacks.push_back([&](auto&) {
        EXPECT_TRUE(register_shortcut(h.context, "F5", [] {}));
        asked = is_shortcut_registered(h.context, "F5");
        EXPECT_TRUE(unregister_shortcut(h.context, "F5"));
        (void)main.dispatcher.close();
    });
    h.run();
    ASSERT_TRUE(asked && *asked);
    EXPECT_TRUE(**asked);
}

// The loop is gone: the failed unregistration has already forgotten the
// text (a second one succeeds with no effect) while the handler stays stored.
TEST_F(ShortcutTest, FailedUnregistrationForgetsTheTextAndKeepsTheHandler) {
    h.runtime.start_callbacks.push_back([&](auto&) {
        EXPECT_TRUE(register_shortcut(h.context, "Ctrl+Shift+K", [] {}));
        (void)main.dispatcher.close();
    });
    h.run();
    // The test thread was the loop thread, so a new thread is used to make the calls go by
    // message, which fails now that the loop has ended.
    std::thread([&] {
        auto failed = unregister_shortcut(h.context, "Ctrl+Shift+K");
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().is<RuntimeError::FailedToSendMessage>());
        EXPECT_EQ(registrations(), 0u);
        EXPECT_EQ(handlers(), 1u);
        EXPECT_TRUE(unregister_shortcut(h.context, "Ctrl+Shift+K"));
        EXPECT_EQ(handlers(), 1u);
        // Unlike the single unregistration, this one fails even with no registrations left, and
        // the handler stays stored.
        EXPECT_TRUE(unregister_all_shortcuts(h.context).error().is<RuntimeError::FailedToSendMessage>());
        EXPECT_EQ(handlers(), 1u);
        EXPECT_TRUE(register_shortcut(h.context, "F1", [] {}).error().is<RuntimeError::FailedToSendMessage>());
    }).join();
}

}  // namespace
}  // namespace zavik::runtime
