// The dialog module over the headless toolkit: what each command asks of the
// toolkit, what the page is answered, and the grants of picked paths.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/endpoints/dialog.hpp"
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
    runtime::testing::Harness h;
    runtime::CreatedWindow window = h.create();
    core::FsAccessScope fs;
    core::FsAccessScope asset;
    tk::FileDialogAnswer file_answer;
    bool box_answer = true;
    std::vector<tk::FileDialogOptions> files;
    std::vector<tk::MessageBoxOptions> boxes;

    Rig() {
        auto& dialogs = h.loop->headless_dialogs();
        // Engaged: the dialog is answered at once, also with "cancelled".
        dialogs.file_responder = [this](const tk::FileDialogOptions&) {
            return std::make_optional<tk::FileDialogAnswer>(file_answer);
        };
        dialogs.message_responder = [this](const tk::MessageBoxOptions&) { return std::optional(box_answer); };
    }

    // Each command's answer as "ok <json>" or "err <text>".
    std::vector<std::string> run(std::vector<Cmd> cmds, std::function<void()> between = {}) {
        std::vector<std::string> out;
        auto& dialogs = h.loop->headless_dialogs();
        h.run_worker([&] {
            DialogContext context{window.dispatcher, fs, asset, "Vemra-AI"};
            for (auto& cmd : cmds) {
                auto answer = dialog_cmd_run(std::move(cmd), context);
                out.push_back(answer ? "ok " + answer->dump() : "err " + answer.error().render());
                if (between) between();
            }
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
    auto out = rig.run({OpenDialog{}, OpenDialog{}}, [&] { rig.file_answer.reset(); });
    EXPECT_EQ(out, (std::vector<std::string>{R"(ok "/tmp/one.txt")", "ok null"}));
    ASSERT_EQ(rig.files.size(), 2u);
    const auto& shown = rig.files[0];
    EXPECT_EQ(shown.kind, tk::FileDialogKind::OpenFile);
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
    options.defaultPath = dir.path() / "report.pdf";
    SaveDialogOptions save;
    save.defaultPath = dir.path();
    rig.run({OpenDialog{options}, SaveDialog{save}});
    ASSERT_EQ(rig.files.size(), 2u);
    EXPECT_EQ(rig.files[0].title, "Prescriptions");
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
    rows.push_back({"files, in the dialog's order", {.multiple = true}, tk::FileDialogAnswer{{at("d.txt"), at("c.txt")}},
                    Json::array({at("d.txt").native(), at("c.txt").native()}).dump(), {at("c.txt"), at("d.txt")},
                    {at("a/deep/x.txt")}, tk::FileDialogKind::OpenFiles});
    rows.push_back({"recursive folder", {.directory = true, .recursive = true}, tk::FileDialogAnswer{{at("a")}},
                    Json(at("a").native()).dump(), {at("a/deep/x.txt"), at("a/deep")}, {at("b/deep/y.txt")},
                    tk::FileDialogKind::OpenFolder});
    rows.push_back({"flat folders", {.multiple = true, .directory = true}, tk::FileDialogAnswer{{at("a"), at("b")}},
                    Json::array({at("a").native(), at("b").native()}).dump(), {at("a/deep"), at("b/deep")},
                    {at("a/deep/x.txt"), at("b/deep/y.txt")}, tk::FileDialogKind::OpenFolders});
    rows.push_back({"recursive has no effect on files", {.recursive = true}, tk::FileDialogAnswer{{at("a/deep/x.txt")}},
                    Json(at("a/deep/x.txt").native()).dump(), {at("a/deep/x.txt")}, {at("a/deep/other.txt")},
                    tk::FileDialogKind::OpenFile});
    // A picked name is taken literally: "x*" must not reach its sibling "xy".
    rows.push_back({"glob characters in a name", {.directory = true, .recursive = true}, tk::FileDialogAnswer{{at("x*")}},
                    Json(at("x*").native()).dump(), {at("x*/in.txt")}, {at("xy/secret.txt"), at("xy")},
                    tk::FileDialogKind::OpenFolder});
    for (auto& row : rows) {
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
    std::vector<Cmd> cmds{
        MessageDialog{std::nullopt, "m", std::nullopt, std::nullopt},
        MessageDialog{"Title", "m", DialogLevel::Error, "Got it"},
        AskDialog{std::nullopt, "m", DialogLevel::Warning, std::nullopt},
        AskDialog{std::nullopt, "m", std::nullopt, ButtonLabels{"Save", "Discard"}},
        ConfirmDialog{std::nullopt, "m", std::nullopt, std::nullopt},
        ConfirmDialog{std::nullopt, "m", std::nullopt, ButtonLabels{"Ok", "Cancel"}},
    };
    auto out = rig.run(cmds, [&] { rig.box_answer = !rig.box_answer; });
    EXPECT_EQ(out, (std::vector<std::string>{"ok true", "ok false", "ok true", "ok false", "ok true", "ok false"}));
    ASSERT_EQ(rig.boxes.size(), 6u);
    std::vector<tk::MessageButtons> expected{{K::Ok, "", ""},         {K::CustomOk, "Got it", ""},
                                             {K::YesNo, "", ""},      {K::CustomOkCancel, "Save", "Discard"},
                                             {K::OkCancel, "", ""},   {K::CustomOkCancel, "Ok", "Cancel"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(rig.boxes[i].buttons, expected[i]) << i;
        EXPECT_TRUE(rig.boxes[i].owner) << i;
    }
    EXPECT_EQ(rig.boxes[0].title, "Vemra-AI");  // the package name when none is given
    EXPECT_EQ(rig.boxes[1].title, "Title");
    EXPECT_EQ(rig.boxes[0].level, tk::MessageLevel::Info);
    EXPECT_EQ(rig.boxes[1].level, tk::MessageLevel::Error);
    EXPECT_EQ(rig.boxes[2].level, tk::MessageLevel::Warning);
}

TEST(DialogModule, AClosedWindowIsAnsweredWithAnError) {
    Rig rig;
    auto other = rig.h.create("other");
    std::string answer;
    rig.h.run_worker([&] {
        ASSERT_TRUE(other.dispatcher.close());
        DialogContext context{other.dispatcher, rig.fs, rig.asset, "Vemra-AI"};
        for (Cmd cmd : {Cmd(OpenDialog{}), Cmd(MessageDialog{std::nullopt, "m", std::nullopt, std::nullopt})}) {
            auto result = dialog_cmd_run(std::move(cmd), context);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().render(), "runtime error: failed to receive message from webview");
        }
    });
}

}  // namespace
