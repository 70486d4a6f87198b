// The dialog module over the headless toolkit: what each command asks of the
// toolkit, what the page is answered, and the grants of picked paths.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "config/generated_context.hpp"
#include "core/application/app.hpp"
#include "core/bridge/ipc_entry.hpp"
#include "core/endpoints/dialog.hpp"
#include "core/protocols/app_scheme.hpp"
#include "core/scope/access_scopes.hpp"
#include "core/scope/ipc_scope.hpp"
#include "core/services/dialogs.hpp"
#include "platform/toolkit/toolkit_bounds.hpp"
#include "tests/core/fs_test_util.hpp"
#include "tests/runtime/runtime_harness.hpp"

namespace {

using namespace zavik;
using namespace zavik::core::endpoints::dialog;
using base::Json;
namespace tk = platform::toolkit;
namespace stdfs = std::filesystem;

// A window, two empty scopes and a user who answers with `file_answer` and
// `box_answer`. Each run happens on a worker, as module commands do.
struct Rig {
    // Declared first because members are initialised in order and window is created from it.
    runtime::testing::Harness h;
    runtime::CreatedWindow window = h.create();
    core::FsAccessScope fs;
    core::FsAccessScope asset;
    // Empty by default, which stands for a cancelled dialog and reaches the page as null. A test
    // sets it to the picked paths.
    tk::FileDialogAnswer file_answer;
    bool box_answer = true;
    // Filled only at the end of run, with what the toolkit has recorded by then, so tests read
    // these two lists after run has returned.
    std::vector<tk::FileDialogOptions> files;
    std::vector<tk::MessageBoxOptions> boxes;

    // The responders capture this and read the answers at each dialog, so a test may change an
    // answer between commands. A copied or moved Rig would leave them pointing at the old object.
    Rig() {
        auto& dialogs = h.loop->headless_dialogs();
        // Engaged: the dialog is answered at once, also with "cancelled".
        dialogs.file_responder = [this](const tk::FileDialogOptions&) {
            // Naming the type wraps the answer in an outer optional, so an empty file_answer still
            // counts as an answer.
            return std::make_optional<tk::FileDialogAnswer>(file_answer);
        };
        dialogs.message_responder = [this](const tk::MessageBoxOptions&) { return std::optional(box_answer); };
    }

    // Each command's answer as "ok <json>" or "err <text>".
    std::vector<std::string> run(std::vector<Cmd> cmds, std::function<void()> between = {}) {
        std::vector<std::string> out;
        auto& dialogs = h.loop->headless_dialogs();
        // The lambda captures locals by reference and out is returned right after, so this relies
        // on run_worker returning only when the worker is done.
        h.run_worker([&] {
            // The last argument is the title of a message box whose command gives none.
            DialogContext context{window.dispatcher, fs, asset, "Vemra-AI"};
            for (auto& cmd : cmds) {
                // The answer is the return value, so the commands run strictly one after another.
                auto answer = dialog_cmd_run(std::move(cmd), context);
                out.push_back(answer ? "ok " + answer->dump() : "err " + answer.error().render());
                // Runs after each command, the last one included, which lets a test prepare the
                // answer for the next command.
                if (between) between();
            }
            // The toolkit's records are read on the loop, where the dialogs are handled, and
            // copied out for the test.
            h.on_loop([&] {
                files = dialogs.file_dialogs;
                boxes = dialogs.message_boxes;
            });
        });
        return out;
    }
};

TEST(DialogModule, OpenWithoutOptionsIsASingleFilePickerOwnedByTheWindow) {
    Rig rig;
    rig.file_answer = tk::FileDialogAnswer{{"/tmp/one.txt"}};
    // Clearing the answer after the first command makes the second picker a cancelled one. A
    // single pick comes back as a bare string, not as an array of one, and a cancel as null.
    auto out = rig.run({OpenDialog{}, OpenDialog{}}, [&] { rig.file_answer.reset(); });
    EXPECT_EQ(out, (std::vector<std::string>{R"(ok "/tmp/one.txt")", "ok null"}));
    ASSERT_EQ(rig.files.size(), 2u);
    const auto& shown = rig.files[0];
    EXPECT_EQ(shown.kind, tk::FileDialogKind::OpenFile);
    // Fails if even one of the three is set: without options the toolkit gets no title, start
    // directory or file name.
    EXPECT_FALSE(shown.title || shown.start_directory || shown.file_name);
    EXPECT_TRUE(shown.filters.empty());
    ASSERT_TRUE(shown.owner);
    EXPECT_NE(shown.owner->window, 0u);
}

TEST(DialogModule, OptionsBecomeTheDialogsTitleFiltersAndStart) {
    Rig rig;
    fstest::TempDir dir;
    OpenDialogOptions options;
    options.title = "Prescriptions";
    options.filters = {{"Documents", {"pdf", "txt"}}, {"All", {"*"}}};
    // No such file is created, only its folder exists, so the path is split into a start directory
    // and a suggested name.
    options.defaultPath = dir.path() / "report.pdf";
    SaveDialogOptions save;
    // An existing directory is used whole as the start directory, and no file name is suggested.
    save.defaultPath = dir.path();
    rig.run({OpenDialog{options}, SaveDialog{save}});
    ASSERT_EQ(rig.files.size(), 2u);
    EXPECT_EQ(rig.files[0].title, "Prescriptions");
    // Each extension becomes a pattern, "pdf" giving "*.pdf", while a lone "*" stays as it is and
    // does not become "*.*".
    EXPECT_EQ(rig.files[0].filters, (std::vector<tk::FileFilter>{{"Documents", {"*.pdf", "*.txt"}}, {"All", {"*"}}}));
    EXPECT_EQ(rig.files[0].start_directory, dir.path());
    EXPECT_EQ(rig.files[0].file_name, "report.pdf");
    EXPECT_EQ(rig.files[1].kind, tk::FileDialogKind::SaveFile);
    EXPECT_EQ(rig.files[1].start_directory, dir.path());
    EXPECT_FALSE(rig.files[1].file_name);
}

TEST(DialogModule, PickedPathsAreGrantedOnBothScopesBeforeTheAnswer) {
    fstest::TempDir dir;
    for (const char* name : {"a/deep/x.txt", "b/deep/y.txt", "c.txt", "d.txt", "x*/in.txt", "xy/secret.txt"}) {
        stdfs::create_directories((dir.path() / name).parent_path());
        fstest::write_file(dir.path() / name, "x");
    }
    auto at = [&](const char* rel) { return dir.path() / rel; };
    // One pick: the options sent, the paths the user chooses, the JSON answer, paths that must
    // then pass or fail the scope check, and the kind of picker. The kind follows from multiple
    // and directory together, which gives four combinations.
    struct Row {
        const char* what;
        OpenDialogOptions options;
        tk::FileDialogAnswer picked;
        std::string answer;
        std::vector<stdfs::path> allowed;
        std::vector<stdfs::path> refused;
        tk::FileDialogKind kind;
    };
    std::vector<Row> rows;
    // d.txt is picked before c.txt and must stay first, so the answer is not sorted. With multiple
    // set the answer is an array.
    rows.push_back({"files, in the dialog's order", {.multiple = true}, tk::FileDialogAnswer{{at("d.txt"), at("c.txt")}},
                    Json::array({at("d.txt").native(), at("c.txt").native()}).dump(), {at("c.txt"), at("d.txt")},
                    {at("a/deep/x.txt")}, tk::FileDialogKind::OpenFiles});
    // A recursive grant reaches any depth: a/deep/x.txt lies two levels below the picked folder.
    rows.push_back({"recursive folder", {.directory = true, .recursive = true}, tk::FileDialogAnswer{{at("a")}},
                    Json(at("a").native()).dump(), {at("a/deep/x.txt"), at("a/deep")}, {at("b/deep/y.txt")},
                    tk::FileDialogKind::OpenFolder});
    // Without recursive a folder's grant covers its direct entries only: a/deep passes, while
    // a/deep/x.txt, one level further down, is refused.
    rows.push_back({"flat folders", {.multiple = true, .directory = true}, tk::FileDialogAnswer{{at("a"), at("b")}},
                    Json::array({at("a").native(), at("b").native()}).dump(), {at("a/deep"), at("b/deep")},
                    {at("a/deep/x.txt"), at("b/deep/y.txt")}, tk::FileDialogKind::OpenFolders});
    // A picked file grants just itself, so another name in the same folder stays refused even with
    // recursive set.
    rows.push_back({"recursive has no effect on files", {.recursive = true}, tk::FileDialogAnswer{{at("a/deep/x.txt")}},
                    Json(at("a/deep/x.txt").native()).dump(), {at("a/deep/x.txt")}, {at("a/deep/other.txt")},
                    tk::FileDialogKind::OpenFile});
    // A picked name is taken literally: "x*" must not reach its sibling "xy".
    rows.push_back({"glob characters in a name", {.directory = true, .recursive = true}, tk::FileDialogAnswer{{at("x*")}},
                    Json(at("x*").native()).dump(), {at("x*/in.txt")}, {at("xy/secret.txt"), at("xy")},
                    tk::FileDialogKind::OpenFolder});
    for (auto& row : rows) {
        // Each row gets new, empty scopes. With shared ones the recursive grant of folder a would
        // still admit a/deep/x.txt when the flat row expects it to be refused.
        Rig rig;
        rig.file_answer = row.picked;
        auto out = rig.run({OpenDialog{row.options}});
        EXPECT_EQ(out[0], "ok " + row.answer) << row.what;
        ASSERT_EQ(rig.files.size(), 1u);
        EXPECT_EQ(rig.files[0].kind, row.kind) << row.what;
        for (const auto& path : row.allowed) {
            EXPECT_TRUE(core::fs_scope_check(rig.fs, path)) << row.what << " fs " << path;
            EXPECT_TRUE(core::fs_scope_check(rig.asset, path)) << row.what << " asset " << path;
        }
        for (const auto& path : row.refused) {
            EXPECT_FALSE(core::fs_scope_check(rig.fs, path)) << row.what << " " << path;
        }
    }
}

TEST(DialogModule, ASavedPathIsGrantedBeforeItExists) {
    fstest::TempDir dir;
    Rig rig;
    // Never created, neither by the test nor by the dialog. The grant must work for a path that is
    // not on disk yet, and must cover that one name and not its siblings.
    const auto target = dir.path() / "new.txt";
    rig.file_answer = tk::FileDialogAnswer{{target}};
    auto out = rig.run({SaveDialog{}});
    EXPECT_EQ(out[0], "ok " + Json(target.native()).dump());
    EXPECT_FALSE(stdfs::exists(target));
    EXPECT_TRUE(core::fs_scope_check(rig.fs, target));
    EXPECT_TRUE(core::fs_scope_check(rig.asset, target));
    EXPECT_FALSE(core::fs_scope_check(rig.fs, dir.path() / "other.txt"));
}

TEST(DialogModule, APathThatIsNotTextIsGrantedAndTheCallFails) {
    fstest::TempDir dir;
    Rig rig;
    // The byte 0xff cannot occur in valid UTF-8, though a Linux file name may hold it. The hex
    // escape ends at the dot, which is not a hex digit.
    const auto odd = dir.path() / "bad\xff.txt";
    rig.file_answer = tk::FileDialogAnswer{{odd}};
    auto out = rig.run({OpenDialog{}});
    EXPECT_EQ(out[0], "err path contains invalid UTF-8 characters");
    // Its grant came first (the scope keeps such a path in its text form).
    EXPECT_FALSE(rig.fs.allowed_patterns().empty());
    EXPECT_FALSE(rig.asset.allowed_patterns().empty());
}

TEST(DialogModule, MessageBoxesTheirCaptionButtonsAndLevel) {
    using K = tk::MessageButtons::Kind;
    Rig rig;
    // Covers each of the three commands with and without labels of its own, and leaves the level
    // out in all but two.
    std::vector<Cmd> cmds{
        MessageDialog{std::nullopt, "m", std::nullopt, std::nullopt},
        MessageDialog{"Title", "m", DialogLevel::Error, "Got it"},
        AskDialog{std::nullopt, "m", DialogLevel::Warning, std::nullopt},
        AskDialog{std::nullopt, "m", std::nullopt, ButtonLabels{"Save", "Discard"}},
        ConfirmDialog{std::nullopt, "m", std::nullopt, std::nullopt},
        ConfirmDialog{std::nullopt, "m", std::nullopt, ButtonLabels{"Ok", "Cancel"}},
    };
    // Flipping the answer after each box, starting from true, gives the alternating results below
    // and shows that each command returns its own box's answer.
    auto out = rig.run(cmds, [&] { rig.box_answer = !rig.box_answer; });
    EXPECT_EQ(out, (std::vector<std::string>{"ok true", "ok false", "ok true", "ok false", "ok true", "ok false"}));
    ASSERT_EQ(rig.boxes.size(), 6u);
    // Without labels each command has its standard buttons. With labels the kind turns custom,
    // even for "Ok" and "Cancel", and a question with labels becomes CustomOkCancel, no longer
    // YesNo.
    std::vector<tk::MessageButtons> expected{{K::Ok, "", ""},         {K::CustomOk, "Got it", ""},
                                             {K::YesNo, "", ""},      {K::CustomOkCancel, "Save", "Discard"},
                                             {K::OkCancel, "", ""},   {K::CustomOkCancel, "Ok", "Cancel"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(rig.boxes[i].buttons, expected[i]) << i;
        EXPECT_TRUE(rig.boxes[i].owner) << i;
    }
    EXPECT_EQ(rig.boxes[0].title, "Vemra-AI");  // the package name when none is given
    EXPECT_EQ(rig.boxes[1].title, "Title");
    // A command without a level is shown as Info.
    EXPECT_EQ(rig.boxes[0].level, tk::MessageLevel::Info);
    EXPECT_EQ(rig.boxes[1].level, tk::MessageLevel::Error);
    EXPECT_EQ(rig.boxes[2].level, tk::MessageLevel::Warning);
}

TEST(DialogModule, AClosedWindowIsAnsweredWithAnError) {
    Rig rig;
    auto other = rig.h.create("other");
    std::string answer;
    rig.h.run_worker([&] {
        // ASSERT macros return from the enclosing function, here the lambda, so a failure ends the
        // worker's part and not the whole test. They also need that lambda to return void.
        ASSERT_TRUE(other.dispatcher.close());
        DialogContext context{other.dispatcher, rig.fs, rig.asset, "Vemra-AI"};
        // A file picker and a message box must both fail with the same text when their window is
        // gone, and neither may wait for an answer.
        for (Cmd cmd : {Cmd(OpenDialog{}), Cmd(MessageDialog{std::nullopt, "m", std::nullopt, std::nullopt})}) {
            auto result = dialog_cmd_run(std::move(cmd), context);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().render(), "runtime error: failed to receive message from webview");
        }
    });
}

// One table of what a page may hand a dialog: texts reach the toolkit cut
// on a character boundary, lists and paths past their bounds are refused
// before anything is shown.
TEST(DialogModule, PageTextsAndListsReachTheToolkitBounded) {
    Rig rig;
    fstest::TempDir dir;
    const std::string huge(200'000, 'x');
    const std::string label(5'000, 'l');
    // Deals the extensions out in turn, number i going to filter i % count, so count must not be
    // zero. filters(3, 257) gives 86, 86 and 85: no filter is past 256 alone, which shows that the
    // bound is on the sum.
    auto filters = [](std::size_t count, std::size_t extensions) {
        std::vector<DialogFilter> list(count, DialogFilter{"f", {}});
        for (std::size_t i = 0; i < extensions; ++i) list[i % count].extensions.push_back("e" + std::to_string(i));
        return list;
    };
    // Each text here is over its own bound and must be shortened, not refused. The path as a whole
    // has to stay within the path bound, so that only its 3000-byte file name is cut.
    OpenDialogOptions cut_texts;
    cut_texts.title = huge;
    cut_texts.filters = {{label, {label}}};
    cut_texts.defaultPath = dir.path() / std::string(3'000, 'n');
    OpenDialogOptions at_bounds;
    // Exactly at both bounds, which must still be accepted.
    at_bounds.filters = filters(tk::kMaxDialogFilters, tk::kMaxDialogExtensions);
    OpenDialogOptions too_many_filters;
    too_many_filters.filters = filters(tk::kMaxDialogFilters + 1, 1);
    SaveDialogOptions too_many_extensions;
    too_many_extensions.filters = filters(3, tk::kMaxDialogExtensions + 1);
    SaveDialogOptions long_path;
    // The slash adds one byte to the bound, so the path is 4097 bytes long.
    long_path.defaultPath = "/" + std::string(tk::kMaxDialogPathBytes, 'p');
    // Past the message's bound, which falls inside a two-byte character.
    const std::size_t bound = zavik::core::services::dialog_message_bytes();
    // The cut lands inside a character only if the bound is even: after the leading "x" the
    // two-byte characters start at odd offsets, so one covers bytes bound - 1 and bound.
    ASSERT_EQ(bound % 2, 0u);
    std::string over = "x";
    for (std::size_t i = 0; i < bound / 2 + 10; ++i) over += "\u00e9";
    // One-byte characters only, so the cut falls exactly on the bound and one byte is left out,
    // which also checks the singular "byte".
    const std::string one_over(bound + 1, 'o');

    auto out = rig.run({MessageDialog{huge, huge, std::nullopt, label},
                        ConfirmDialog{std::nullopt, "m", std::nullopt, ButtonLabels{label, label}},
                        MessageDialog{std::nullopt, over, std::nullopt, std::nullopt},
                        AskDialog{std::nullopt, one_over, std::nullopt, std::nullopt},
                        OpenDialog{cut_texts}, OpenDialog{at_bounds}, OpenDialog{too_many_filters},
                        SaveDialog{too_many_extensions}, SaveDialog{long_path}});
    // Boxes are answered true and pickers are cancelled, as the Rig's defaults say. The last three
    // fail before a dialog is shown, each naming the count it found and the bound.
    EXPECT_EQ(out, (std::vector<std::string>{
                       "ok true", "ok true", "ok true", "ok true", "ok null", "ok null",
                       "err the dialog has 65 filters, and a dialog takes at most 64",
                       "err the dialog's filters name 257 extensions, and a dialog takes at most 256",
                       "err the dialog's default path has 4097 bytes, and a dialog takes at most 4096"}));

    ASSERT_EQ(rig.boxes.size(), 4u);
    EXPECT_EQ(rig.boxes[0].title.size(), tk::kMaxTitleBytes);
    // The message whole up to its bound; past it, what was left out is told.
    EXPECT_EQ(rig.boxes[0].message, huge);
    // The text has 1 + 2 * (bound / 2 + 10) = bound + 21 bytes. Cutting before the split character
    // keeps bound - 1 of them, which leaves 22.
    EXPECT_EQ(rig.boxes[2].message, over.substr(0, bound - 1) + "\n\u2026 (22 more bytes not shown)");
    EXPECT_EQ(rig.boxes[3].message, one_over.substr(0, bound) + "\n\u2026 (1 more byte not shown)");
    EXPECT_EQ(rig.boxes[0].buttons.affirmative.size(), tk::kMaxDialogLabelBytes);
    EXPECT_EQ(rig.boxes[1].buttons.affirmative.size(), tk::kMaxDialogLabelBytes);
    EXPECT_EQ(rig.boxes[1].buttons.negative.size(), tk::kMaxDialogLabelBytes);
    // The refused requests never reached the toolkit.
    ASSERT_EQ(rig.files.size(), 2u);
    const auto& shown = rig.files[0];
    EXPECT_EQ(shown.title->size(), tk::kMaxTitleBytes);
    ASSERT_EQ(shown.filters.size(), 1u);
    EXPECT_EQ(shown.filters[0].name.size(), tk::kMaxDialogLabelBytes);
    // The "*." is put in front after the cut, so a pattern can be two bytes longer than the label
    // bound.
    EXPECT_EQ(shown.filters[0].patterns, std::vector<std::string>{"*." + label.substr(0, tk::kMaxDialogLabelBytes)});
    EXPECT_EQ(shown.file_name->size(), tk::kMaxDialogLabelBytes);
    EXPECT_EQ(rig.files[1].filters.size(), tk::kMaxDialogFilters);
}

// Dialogs answer from the loop when the user closes them; while they are
// open nobody waits, and past the bound one more is refused at once.
TEST(DialogModule, DialogsOpenAtOnceAreBounded) {
    // Used without a Rig, whose responders would answer at once. With none set, a dialog stays
    // open until the test answers it by its index.
    runtime::testing::Harness h;
    auto window = h.create();
    core::FsAccessScope fs;
    core::FsAccessScope asset;
    auto& dialogs = h.loop->headless_dialogs();
    // The last argument is how many dialogs may be open at once.
    DialogContext context{window.dispatcher, fs, asset, "Vemra-AI", 2};
    std::mutex mutex;
    std::vector<std::string> answers;
    // Called from the worker for a refusal and from the loop for a closed dialog, hence the lock.
    auto record = [&](DialogAnswer answer) {
        std::lock_guard lock(mutex);
        answers.push_back(answer ? "ok " + answer->dump() : "err " + answer.error().render());
    };
    auto answered = [&] {
        std::lock_guard lock(mutex);
        return answers;
    };
    // The count takes no context, so the test compares with the value found here and does not
    // assume zero.
    const std::size_t slots_before = core::services::dialog_slots_taken();
    h.run_worker([&] {
        for (int i = 0; i < 3; ++i) {
            // The first two calls take both places and return with their boxes open. The third is
            // refused before it returns, so its error is the first answer recorded.
            dialog_cmd_start(MessageDialog{std::nullopt, "m", std::nullopt, std::nullopt}, context, record);
        }
        EXPECT_EQ(answered(), std::vector<std::string>{"err at most 2 dialogs may be open at once"});
        h.on_loop([&] {
            EXPECT_EQ(dialogs.open_message_boxes.size(), 2u);
            EXPECT_TRUE(dialogs.answer_message_box(0, true));
        });
        EXPECT_EQ(answered().back(), "ok true");
        // Two places were taken and one box was closed, which leaves one.
        EXPECT_EQ(core::services::dialog_slots_taken(), slots_before + 1);
        // The closed dialog's place is free again.
        dialog_cmd_start(OpenDialog{}, context, record);
        h.on_loop([&] {
            EXPECT_EQ(dialogs.open_file_dialogs.size(), 1u);
            // An empty answer is a cancel. The box answered next is the second one started, now at
            // index 0 since the first has gone.
            EXPECT_TRUE(dialogs.answer_file_dialog(0, tk::FileDialogAnswer{}));
            EXPECT_TRUE(dialogs.answer_message_box(0, false));
        });
    });
    // Answers come in the order the dialogs are closed, not the order they were started.
    EXPECT_EQ(answered(), (std::vector<std::string>{"err at most 2 dialogs may be open at once", "ok true",
                                                    "ok null", "ok false"}));
    EXPECT_EQ(core::services::dialog_slots_taken(), slots_before);
}

// On Linux this directory has one entry for each thread of the process. The test on the first
// character skips "." and "..", and the count is zero if the directory cannot be opened.
std::size_t thread_count() {
    std::size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

// 520 message boxes left open by a page, through the whole call path: none
// holds a thread, and a path call is answered while they are open.
TEST(DialogModule, OpenDialogsHoldNoThreadAndOtherCallsAreAnswered) {
    runtime::testing::Harness harness;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> replies;
    auto context = config::generated_context();
    // Above the 520 boxes opened below, so none of them is refused by the bound.
    context.settings.limits.maxOpenDialogs = 600;
    auto builder = core::new_application_builder();
    // Collects each reply here in place of sending it to the page, and wakes wait_for.
    builder.responder = std::make_shared<const core::ReplyResponder>(
        [&](core::ReplyWindowId, core::CallReply reply, core::CallbackFn, core::CallbackFn) {
            std::lock_guard lock(mutex);
            replies.push_back(reply ? "ok " + reply->dump() : "err " + reply.error().dump());
            changed.notify_all();
        });
    // Comes before the manager is made: context is moved into it below, and the builder's parts,
    // with the state managed here, are taken at the same time.
    builder.state->manage(core::ipc_scope_from_settings(context.settings));
    builder.state->manage(config::LaunchEnv{});
    builder.state->manage(core::AccessScopes{core::IpcScope({}), core::FsAccessScope(), core::FsAccessScope()});
    auto manager = core::new_core_manager(std::move(context), core::take_core_manager_parts(builder));
    auto app = core::make_application_handle(harness.runtime, manager);
    auto request = runtime::testing::test_request("main");
    request.url = std::string(core::app_url(*manager->settings()).str());
    auto window = *runtime::create_window_on_loop_thread(harness.runtime, std::move(request));
    manager->insert_window(core::WindowHandle(window, app));
    // Builds the envelope a page would send, with this manager's own invoke key, and passes it in
    // as text, so parsing and dispatch are part of the test.
    auto call = [&](std::string module, Json message) {
        Json envelope = {{"cmd", "x"}, {"callback", 1}, {"error", 2}, {"__zavikModule", module},
                         {"__ZAVIK_INVOKE_KEY__", manager->invoke_key()}, {"message", std::move(message)}};
        core::handle_ipc_message(app, window, envelope.dump());
    };
    // Returns a copy of the replies once there are at least n. After 60 seconds it records a
    // failure and returns what has come so far, so a lost reply cannot hang the test.
    auto wait_for = [&](std::size_t n) {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return replies.size() >= n; }));
        return replies;
    };
    auto& dialogs = harness.loop->headless_dialogs();
    std::size_t open = 0;
    auto count_open = [&] {
        harness.on_loop([&] { open = dialogs.open_message_boxes.size(); });
        return open;
    };

    harness.run_worker([&] {
        // Taken once the harness, window and worker exist, so that only threads started by the
        // calls count as new.
        const std::size_t threads_before = thread_count();
        for (int i = 0; i < 520; ++i) call("Dialog", {{"cmd", "messageDialog"}, {"message", "m"}});
        // A call may return before its box is open, so the count is polled, with at most 300
        // pauses of 10 ms, about three seconds.
        for (int turn = 0; turn < 300 && count_open() < 520; ++turn) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(count_open(), 520u) << (replies.empty() ? std::string("no answer") : replies.front());
        // The margin leaves room for some shared worker threads, while one thread per dialog would
        // add 520.
        EXPECT_LT(thread_count(), threads_before + 32);
        call("Path", {{"cmd", "isAbsolute"}, {"path", "/x"}});
        // Exactly one reply, the path call's: had a dialog been answered already, the list would
        // be longer.
        EXPECT_EQ(wait_for(1), std::vector<std::string>{"ok true"});

        harness.on_loop([&] {
            while (!dialogs.open_message_boxes.empty()) dialogs.answer_message_box(0, true);
        });
        // The 520 boxes and the one path call make 521 replies, and each must be true.
        auto all = wait_for(521);
        EXPECT_EQ(std::count(all.begin(), all.end(), "ok true"), 521);
    });
}

}  // namespace
