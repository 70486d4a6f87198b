// The dialog services over the headless toolkit: requests as the toolkit
// receives them, answers back to the waiting worker, and the defaultPath rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/services/dialogs.hpp"
#include "tests/core/fs_test_util.hpp"
#include "tests/runtime/runtime_harness.hpp"

namespace {

using namespace zavik;
using core::services::DialogButtons;
using core::services::FileDialogRequest;
namespace tk = platform::toolkit;
namespace stdfs = std::filesystem;

// Each row's nullopt means that field stays unset. An existing folder goes whole into
// start_directory, while anything else splits into parent and last name, so both the missing
// docs/report.pdf and the present docs/existing.txt give docs plus a file name.
TEST(ApplyDefaultPath, StartDirectoryAndFileName) {
    fstest::TempDir dir;
    stdfs::create_directories(dir.path() / "docs");
    // This file has to be on disk for its row to mean something: it shows that the split depends
    // on the path being a folder, not on the path existing.
    fstest::write_file(dir.str("docs/existing.txt"), "x");
    struct Row {
        std::string path;
        std::optional<std::string> start;
        std::optional<std::string> name;
    };
    const std::string d = dir.str();
    const std::vector<Row> rows{
        {d + "/docs", d + "/docs", std::nullopt},                         // an existing folder
        {d + "/docs/", d + "/docs", std::nullopt},                        // its trailing separator goes
        {d + "/docs/report.pdf", d + "/docs", "report.pdf"},              // a new file in an existing folder
        {d + "/docs/existing.txt", d + "/docs", "existing.txt"},          // an existing file
        {"report.pdf", std::nullopt, "report.pdf"},                       // a bare name has no parent
        {d + "/docs/./old//x.txt", d + "/docs/old", "x.txt"},             // "." and doubled separators
        {"./a/./b.txt", "./a", "b.txt"},                                  // only a leading "." stays
        {"/", "/", std::nullopt},                                         // the root alone
        {d + "/missing/..", d + "/missing/..", std::nullopt},             // ".." names nothing
        {d + "/docs/na\xff.txt", d + "/docs", "na\xEF\xBF\xBD.txt"},      // the name as text
    };
    for (const auto& row : rows) {
        auto request = core::services::apply_default_path(FileDialogRequest{}, row.path);
        // The native strings are compared because path equality goes element by element and would
        // take "docs//old" for "docs/old", hiding a doubled separator that was left in.
        EXPECT_EQ(request.start_directory ? std::optional<std::string>(request.start_directory->native()) : std::nullopt,
                  row.start)
            << row.path;
        EXPECT_EQ(request.file_name, row.name) << row.path;
    }
    // An empty path sets neither field, and what the request already held, here its title, comes
    // through unchanged.
    auto untouched = core::services::apply_default_path(FileDialogRequest{.title = "t"}, "");
    EXPECT_FALSE(untouched.start_directory || untouched.file_name);
    EXPECT_EQ(untouched.title, "t");
}

// The responders are set before the worker starts, and the checks on `shown` and `boxes` come
// after run_worker, once the worker has made its calls and copied the records.
TEST(DialogServices, RequestsReachTheToolkitAndAnswersComeBack) {
    runtime::testing::Harness h;
    auto main = h.create();
    auto& dialogs = h.loop->headless_dialogs();
    // The answer depends on the kind of dialog: two paths in unsorted order, so that a reordering
    // would show, an empty answer for a cancelled save, and one path for the rest.
    dialogs.file_responder = [](const tk::FileDialogOptions& options) -> std::optional<tk::FileDialogAnswer> {
        if (options.kind == tk::FileDialogKind::OpenFiles) return tk::FileDialogAnswer{{"/b", "/a"}};
        if (options.kind == tk::FileDialogKind::SaveFile) return tk::FileDialogAnswer{};  // cancelled
        return tk::FileDialogAnswer{{"/picked"}};
    };
    // The title decides the answer, so each call below picks its own result: "yes" gives true and
    // every other title false.
    dialogs.message_responder = [](const tk::MessageBoxOptions& options) -> std::optional<bool> {
        return options.title == "yes";
    };
    std::vector<tk::FileDialogOptions> shown;
    std::vector<tk::MessageBoxOptions> boxes;
    h.run_worker([&] {
        const auto& loop = h.context;
        FileDialogRequest request;
        core::services::set_file_dialog_title(request, "Pick");
        core::services::add_file_dialog_filter(request, "Images", {"png", "jpg"});
        core::services::set_start_directory(request, "/tmp");
        request.owner = tk::NativeHandle{7, 0};
        // The outer result tells whether the call worked and the inner optional whether something
        // was picked. The same request serves all four calls, and their order fixes the indices of
        // `shown`.
        EXPECT_EQ(core::services::run_open_file_dialog(loop, request)->value(), "/picked");
        EXPECT_EQ(core::services::run_open_files_dialog(loop, request)->value(),
                  (std::vector<stdfs::path>{"/b", "/a"}));
        EXPECT_EQ(core::services::run_open_folder_dialog(loop, request)->value(), "/picked");
        // A cancelled dialog is a successful call with an empty inner value, not an error.
        EXPECT_FALSE(core::services::run_save_file_dialog(loop, request)->has_value());

        auto box = core::services::set_dialog_buttons(core::services::new_message_dialog("yes", "body"),
                                                      DialogButtons{DialogButtons::CustomOkAndCancel{"Save", "Discard"}});
        box.level = core::services::DialogLevel::Error;
        EXPECT_EQ(core::services::run_message_dialog(loop, box), true);
        // A null dispatcher asks without an owner. The next call passes the main window's
        // dispatcher, and boxes[2] must then carry a window handle that is not zero.
        EXPECT_EQ(core::services::ask_yes_no(loop, nullptr, "no", "Install?"), false);
        EXPECT_EQ(core::services::ask_yes_no(loop, &main.dispatcher, "yes", "Install?"), true);
        // The records are copied on the loop, where the toolkit handles the dialogs, so that the
        // worker does not read them from its own thread.
        h.on_loop([&] {
            shown = dialogs.file_dialogs;
            boxes = dialogs.message_boxes;
        });
    });
    // This stops the test before the indexing below when a dialog is missing; the same goes for
    // the count of boxes.
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0].kind, tk::FileDialogKind::OpenFile);
    EXPECT_EQ(shown[0].title, "Pick");
    // The bare extensions given to add_file_dialog_filter reach the toolkit as patterns: "png"
    // becomes "*.png".
    EXPECT_EQ(shown[0].filters, (std::vector<tk::FileFilter>{{"Images", {"*.png", "*.jpg"}}}));
    EXPECT_EQ(shown[0].start_directory, stdfs::path("/tmp"));
    EXPECT_EQ(shown[0].owner, (tk::NativeHandle{7, 0}));
    EXPECT_EQ(shown[2].kind, tk::FileDialogKind::OpenFolder);
    EXPECT_EQ(shown[3].kind, tk::FileDialogKind::SaveFile);

    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].level, tk::MessageLevel::Error);
    EXPECT_EQ(boxes[0].buttons, (tk::MessageButtons{tk::MessageButtons::Kind::CustomOkCancel, "Save", "Discard"}));
    EXPECT_EQ(boxes[0].message, "body");
    // The updater's question: Yes/No at the information level, with or without an owner.
    EXPECT_EQ(boxes[1].buttons.kind, tk::MessageButtons::Kind::YesNo);
    EXPECT_EQ(boxes[1].level, tk::MessageLevel::Info);
    EXPECT_FALSE(boxes[1].owner.has_value());
    ASSERT_TRUE(boxes[2].owner.has_value());
    EXPECT_NE(boxes[2].owner->window, 0u);
}

// No message_responder is set here, so the boxes stay in open_message_boxes until
// answer_message_box is called with their index.
TEST(DialogServices, TwoOpenDialogsEachAnswerTheirOwnCaller) {
    runtime::testing::Harness h;
    auto main = h.create();
    auto& dialogs = h.loop->headless_dialogs();
    h.run_worker([&] {
        std::optional<core::services::DialogResult<bool>> first, second;
        std::thread a([&] { first = core::services::ask_yes_no(h.context, nullptr, "first", "?"); });
        std::thread b([&] { second = core::services::ask_yes_no(h.context, nullptr, "second", "?"); });
        // Both are open at once before either is answered.
        std::size_t open = 0;
        // Each ask blocks its own thread, so this one polls through the loop, up to 500 times with
        // 2 ms between looks.
        for (int i = 0; i < 500 && open < 2; ++i) {
            h.on_loop([&] { open = dialogs.open_message_boxes.size(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_EQ(open, 2u);
        h.on_loop([&] {
            // The boxes may have opened in either order, so "second" is found by its title and
            // answered first. Index 0 is then the box that is left, which relies on an answered
            // box leaving the list.
            for (std::size_t i = 0; i < dialogs.open_message_boxes.size(); ++i) {
                if (dialogs.open_message_boxes[i].options.title == "second") dialogs.answer_message_box(i, true);
            }
            dialogs.answer_message_box(0, false);
        });
        a.join();
        b.join();
        EXPECT_EQ(*first, false);
        EXPECT_EQ(*second, true);
    });
}

// An owner that closed must end the ask with an error, as there is no window left to give its
// handle and a wait for it would block the worker.
TEST(DialogServices, AClosedOwnerFailsInsteadOfWaiting) {
    runtime::testing::Harness h;
    auto main = h.create();
    auto other = h.create("other");
    h.run_worker([&] {
        ASSERT_TRUE(other.dispatcher.close());
        // The close is queued; a getter after it is answered by no window.
        auto answer = core::services::ask_yes_no(h.context, &other.dispatcher, "t", "m");
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().is<runtime::RuntimeError::FailedToReceiveMessage>());
    });
}

}  // namespace
