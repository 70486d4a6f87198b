/*
 * Checks how a menu description becomes a toolkit menu bar and how it behaves once the window
 * exists. Windows are created before the loop runs; a worker then sends window messages, and jobs
 * or start callbacks on the loop thread inspect the toolkit's menu objects. The numeric item id
 * ties the parts together: it is the key of the item map in the window record, the target of a
 * change message and the value handed to menu listeners. Messages sent from one worker are
 * followed by a job or a reply, so their effect is in place before it is checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "runtime_harness.hpp"

namespace zavik::runtime {
namespace {

using testing::Harness;
namespace tk = platform::toolkit;
namespace headless = platform::toolkit::headless;

// File > Open (Ctrl+O), separator, Save (disabled), Recent > Last (checked); Help.
Menu sample_menu() {
    // Built from the innermost menu outwards, since a submenu takes a pointer to a finished child.
    // An item's fields are text id, numeric id, title, enabled, checked and accelerator, so "last"
    // is enabled and checked, and "save" is disabled.
    auto recent = std::make_shared<Menu>(Menu{{MenuItem{"last", 3, "Last", true, true}}});
    auto file = std::make_shared<Menu>(Menu{{MenuItem{"open", 1, "Open", true, false, "Ctrl+O"},
                                             NativeMenuItem::Separator, MenuItem{"save", 2, "Save", false},
                                             Submenu{"Recent", false, recent}}});
    return Menu{{Submenu{"File", true, file}, MenuItem{"help", 4, "Help"}}};
}

WindowRequest request_with_menu(Menu menu, std::string label = "main") {
    return set_request_menu(testing::test_request(std::move(label)), std::move(menu));
}

// Both lookups throw on a wrong index or a wrong kind of entry, so a menu of another shape fails
// the test instead of being misread.
const headless::HeadlessMenuItem& item_at(const headless::HeadlessMenu& menu, std::size_t index) {
    return *std::get<std::shared_ptr<headless::HeadlessMenuItem>>(menu.entries.at(index));
}
const headless::HeadlessMenu::Submenu& submenu_at(const headless::HeadlessMenu& menu, std::size_t index) {
    return std::get<headless::HeadlessMenu::Submenu>(menu.entries.at(index));
}

// Asserts that the loop accepted the message, not that it has acted on it. Callers need a later
// on_loop or a reply before they look at the result.
void send(Harness& h, const CreatedWindow& window, WindowMessage message) {
    ASSERT_TRUE(deliver_loop_message(h.context, LoopMessage(LoopMessage::ForWindow{window.dispatcher.window_id(),
                                                                                   std::move(message)})));
}

bool menu_bar_shown(Harness& h, const CreatedWindow& window) {
    auto [sender, receiver] = make_reply_channel<bool>();
    send(h, window, WindowMessage{WindowMessage::IsMenuBarShown{std::move(sender)}});
    // Blocks until the loop answers, by which time the hide or show messages sent before have been
    // handled. A reply that never comes also reads as false.
    return receiver.recv().value_or(false);
}

TEST(MenuBar, BuiltFromTheRequestWithItsItemsByNumericId) {
    Harness h;
    auto created = create_window_on_loop_thread(h.runtime, request_with_menu(sample_menu()));
    ASSERT_TRUE(created);
    // The checks run in a start callback because the toolkit window belongs to the loop thread and
    // h.loop is reset once the run is over.
    h.runtime.start_callbacks.push_back([&](auto&) {
        auto* bar = h.window_of(*created).menu();
        ASSERT_NE(bar, nullptr);
        ASSERT_EQ(bar->entries.size(), 2u);
        const auto& file = submenu_at(*bar, 0);
        EXPECT_EQ(file.title, "File");
        ASSERT_EQ(file.menu->entries.size(), 4u);
        const auto& open = item_at(*file.menu, 0).attributes();
        EXPECT_EQ(open.id, 1);
        EXPECT_EQ(open.title, "Open");
        EXPECT_EQ(open.accelerator, tk::parse_accelerator("Ctrl+O").value());
        // The separator takes up an entry of its own, which is why Save is at index 2 and Recent
        // at index 3.
        EXPECT_EQ(std::get<tk::PredefinedMenuItem>(file.menu->entries[1]), tk::PredefinedMenuItem::Separator);
        EXPECT_FALSE(item_at(*file.menu, 2).is_enabled());
        const auto& recent = submenu_at(*file.menu, 3);
        // Disabling a submenu does not drop its contents: the checked item inside is still built.
        EXPECT_FALSE(recent.enabled);
        EXPECT_TRUE(item_at(*recent.menu, 0).is_checked());
        EXPECT_EQ(item_at(*bar, 1).title(), "Help");

        auto records = h.context.windows->borrow();
        const auto& items = records->at(created->dispatcher.window_id()).menu_items;
        ASSERT_TRUE(items);
        std::vector<std::uint16_t> ids;
        for (const auto& [id, item] : *items) ids.push_back(id);
        // The map is flat. Item 3 lies two submenus deep, yet it stands beside item 4 from the top
        // level, while the separator and the submenus add no entry.
        EXPECT_THAT(ids, ::testing::ElementsAre(1, 2, 3, 4));
        EXPECT_EQ(items->at(3)->title(), "Last");
        (void)created->dispatcher.close();
    });
    h.run();
}

TEST(MenuBar, LaterItemWithTheSameIdTakesItsPlaceInTheItemMap) {
    Harness h;
    auto created = create_window_on_loop_thread(
        h.runtime, request_with_menu(Menu{{MenuItem{"a", 5, "First"}, MenuItem{"b", 5, "Second"}}}));
    ASSERT_TRUE(created);
    h.run_worker([&] {
        // The message names its target by numeric id alone, and both items carry 5, so the change
        // can reach just one of them.
        send(h, *created, WindowMessage{WindowMessage::ChangeMenuItem{5, {MenuItemChange::Title{"Changed"}}}});
        h.on_loop([&] {
            const auto& bar = *h.window_of(*created).menu();
            EXPECT_EQ(item_at(bar, 0).title(), "First");  // both are shown; only the later is reachable
            EXPECT_EQ(item_at(bar, 1).title(), "Changed");
        });
    });
}

TEST(MenuBar, ChangeMenuItemReachesTheToolkitItem) {
    Harness h;
    auto created = create_window_on_loop_thread(h.runtime, request_with_menu(sample_menu()));
    ASSERT_TRUE(created);
    auto plain = h.create("plain");
    h.run_worker([&] {
        using C = MenuItemChange;
        send(h, *created, WindowMessage{WindowMessage::ChangeMenuItem{1, {C::Enabled{false}}}});
        send(h, *created, WindowMessage{WindowMessage::ChangeMenuItem{2, {C::Title{"Save as…"}}}});
        send(h, *created, WindowMessage{WindowMessage::ChangeMenuItem{3, {C::Checked{false}}}});
        // Help was described without a check mark and can still be given one later.
        send(h, *created, WindowMessage{WindowMessage::ChangeMenuItem{4, {C::Checked{true}}}});
        // A window without a menu, and one that is gone: nothing happens.
        send(h, plain, WindowMessage{WindowMessage::ChangeMenuItem{1, {C::Enabled{false}}}});
        // Success here means that the message was delivered. That no window has the id 12345 comes
        // out later, on the loop thread, and is not reported back.
        ASSERT_TRUE(deliver_loop_message(
            h.context, LoopMessage(LoopMessage::ForWindow{12345, WindowMessage{WindowMessage::ChangeMenuItem{
                                                                     1, {C::Title{"x"}}}}})));
        // This job queues behind the messages above, so it sees the changes applied.
        h.on_loop([&] {
            const auto& bar = *h.window_of(*created).menu();
            const auto& file = *submenu_at(bar, 0).menu;
            EXPECT_FALSE(item_at(file, 0).is_enabled());
            EXPECT_EQ(item_at(file, 2).title(), "Save as…");
            EXPECT_FALSE(item_at(*submenu_at(file, 3).menu, 0).is_checked());
            EXPECT_TRUE(item_at(bar, 1).is_checked());
            // A change sent to a window without a menu must not create one.
            EXPECT_EQ(h.window_of(plain).menu(), nullptr);
        });
    });
}

TEST(MenuBar, HideKeepsTheMenuForTheNextShow) {
    Harness h;
    auto created = create_window_on_loop_thread(h.runtime, request_with_menu(sample_menu()));
    ASSERT_TRUE(created);
    auto plain = h.create("plain");
    h.run_worker([&] {
        EXPECT_TRUE(menu_bar_shown(h, *created));
        send(h, *created, WindowMessage{WindowMessage::HideMenuBar{}});
        EXPECT_FALSE(menu_bar_shown(h, *created));
        send(h, *created, WindowMessage{WindowMessage::ShowMenuBar{}});
        EXPECT_TRUE(menu_bar_shown(h, *created));
        // The title shows that the bar shown again is the one built from the request, not an empty
        // replacement.
        h.on_loop([&] { EXPECT_EQ(submenu_at(*h.window_of(*created).menu(), 0).title, "File"); });

        // Showing has no effect without a menu, so the bar still counts as not shown, and hiding
        // it afterwards is harmless too.
        send(h, plain, WindowMessage{WindowMessage::ShowMenuBar{}});
        EXPECT_FALSE(menu_bar_shown(h, plain));
        send(h, plain, WindowMessage{WindowMessage::HideMenuBar{}});
        EXPECT_FALSE(menu_bar_shown(h, plain));
    });
}

// A menu-bar choice reaches the listeners of its own window only, with the
// item's numeric id; a choice outside a menu bar reaches nobody.
TEST(MenuBar, ChoicesReachTheWindowsMenuListeners) {
    Harness h;
    auto created = create_window_on_loop_thread(h.runtime, request_with_menu(sample_menu()));
    ASSERT_TRUE(created);
    auto other = h.create("other");
    // Both listeners write here on the loop thread; the test reads it after the run, so it needs
    // no lock.
    std::vector<std::pair<std::string, std::uint16_t>> seen;
    (void)created->dispatcher.add_menu_listener([&](std::uint16_t id) { seen.emplace_back("main", id); });
    (void)other.dispatcher.add_menu_listener([&](std::uint16_t id) { seen.emplace_back("other", id); });
    h.run_worker([&] {
        h.on_loop([&] {
            // Simulated events carry the toolkit's window id, which differs in kind from the
            // runtime id the dispatcher knows, so it is looked up first.
            auto native = h.native(created->dispatcher.window_id());
            // Of the three events this one alone gets through: the next did not come from a menu
            // bar, and the last names no window.
            h.loop->simulate_menu_event({.window = native, .item_id = 3, .from_menu_bar = true});
            h.loop->simulate_menu_event({.window = native, .item_id = 4, .from_menu_bar = false});
            h.loop->simulate_menu_event({.window = std::nullopt, .item_id = 1, .from_menu_bar = true});
        });
        h.on_loop([] {});  // the simulated events come before this turn
    });
    EXPECT_THAT(seen, ::testing::ElementsAre(std::pair<std::string, std::uint16_t>{"main", 3}));
}

TEST(MenuBarDeathTest, FatalFaults) {
    struct Case {
        const char* name;
        Menu menu;
        // Empty for the accelerator case, where the process exits while the window is being
        // created, before the start callback would read the value.
        std::optional<std::uint16_t> change;
        // Matched as a regular expression against what the dying process writes to stderr.
        const char* text;
    };
    const Case cases[] = {
        {"accelerator", Menu{{MenuItem{"x", 1, "X", true, false, "Ctrl+Nope"}}}, std::nullopt, "invalid accelerator"},
        {"unknown item", sample_menu(), 99, "menu item not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The harness is built inside the statement, so the loop that dies belongs to the child
        // process and the test's own process lives on. Each fault must end with exit code 101.
        EXPECT_EXIT(
            {
                Harness h;
                auto created = create_window_on_loop_thread(h.runtime, request_with_menu(c.menu));
                h.runtime.start_callbacks.push_back([&](auto&) {
                    (void)deliver_loop_message(
                        h.context,
                        LoopMessage(LoopMessage::ForWindow{
                            created->dispatcher.window_id(),
                            WindowMessage{WindowMessage::ChangeMenuItem{*c.change, {MenuItemChange::Enabled{false}}}}}));
                });
                h.run();
            },
            ::testing::ExitedWithCode(101), c.text);
    }
}

}  // namespace
}  // namespace zavik::runtime
