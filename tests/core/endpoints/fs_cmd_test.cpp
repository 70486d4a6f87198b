/*
 * Checks how JSON messages become file system commands; no command is run here, so the paths need
 * not exist. Accepted messages go through decode_as, and the test picks the expected alternative
 * out of the resulting variant and compares its fields. Refused messages sit in check_rows tables
 * that pair a message with the exact error text, so a change of wording in the decoder breaks
 * these tests. The tests share no state and can run in any order.
 */
#include "tests/core/cmd_test_util.hpp"

using namespace cmdtest;
namespace fs = zavik::core::endpoints::fs;

TEST(FsCmd, KeyOrderUnknownKeysAndArrayFormAgree) {
    // The unknown key `x` is skipped, otherwise this could not equal the two spellings below.
    auto a = decode_as<fs::Cmd>(ModuleKind::Fs, R"({"cmd":"readTextFile","path":"a.txt","x":1})");
    // The array form is positional: the command name, then each field in order, with null standing
    // for options that are not given.
    auto b = decode_as<fs::Cmd>(ModuleKind::Fs, R"(["readTextFile","a.txt",null])");
    auto c = decode_as<fs::Cmd>(ModuleKind::Fs, R"({"path":"a.txt","cmd":"readTextFile"})");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(std::get<fs::ReadTextFile>(a).path, "a.txt");
    EXPECT_FALSE(std::get<fs::ReadTextFile>(a).options);
}

TEST(FsCmd, FieldsAndOptions) {
    // 0 and 255 are the ends of the byte range; the first value past it, 256, is refused in the
    // Failures table.
    auto w = std::get<fs::WriteFile>(decode_as<fs::Cmd>(ModuleKind::Fs, R"({"cmd":"writeFile","path":"o.bin","contents":[0,255,104],"options":{"dir":21,"append":true}})"));
    EXPECT_EQ(w.contents, (std::vector<std::uint8_t>{0, 255, 104}));
    EXPECT_EQ(w.options, (fs::FileOperationOptions{21, true}));
    // Options may be positional as well. Two nulls give the same value as a default-constructed
    // struct, yet the positions must be there: `[1]` is refused for its length.
    auto r = std::get<fs::RenameFile>(decode_as<fs::Cmd>(ModuleKind::Fs, R"({"cmd":"renameFile","oldPath":"a","newPath":"b","options":[null,null]})"));
    EXPECT_EQ(r.oldPath, "a");
    EXPECT_EQ(r.newPath, "b");
    EXPECT_EQ(r.options, fs::FileOperationOptions{});
    // A number for `cmd` is an index counted from 0 in the order the unknown variant error lists
    // the names: readFile 0, readTextFile 1, writeFile 2, readDir 3.
    auto d = std::get<fs::ReadDir>(decode_as<fs::Cmd>(ModuleKind::Fs, R"({"cmd":3,"path":"d","options":{"recursive":true}})"));
    // With `dir` left out the member stays 0, a value that a message may not send itself: an
    // explicit 0 is refused below.
    EXPECT_EQ(d.options, (fs::DirOperationOptions{true, 0}));
    EXPECT_TRUE(std::holds_alternative<fs::Exists>(decode_as<fs::Cmd>(ModuleKind::Fs, R"({"cmd":9,"path":"x"})")));
    // Null is accepted for `append`, unlike `recursive`, which must be a boolean. Two dots inside
    // a name are no traversal; only a whole `..` component, as in `a/../b`, is refused.
    auto e = std::get<fs::Exists>(decode_as<fs::Cmd>(ModuleKind::Fs, R"({"cmd":"exists","path":"a..b","options":{"append":null}})"));
    EXPECT_EQ(e.path, "a..b");
}

TEST(FsCmd, Failures) {
    // The two rows with a second expected text are those with a number for `cmd`. For `dir`, 70000
    // fails on the u16 range before the list of allowed values is consulted, while 0 and 26 fit
    // the type and fail on the list. Lengths leave out the command name, so copyFile with two
    // paths reports 2. `[]` and `[true]` both report 1, the position of the first element that may
    // not be left out.
    check_rows(ModuleKind::Fs, {
        {R"({"path":"a.txt"})", "missing field `cmd`"},
        {R"({"cmd":"readTextFile"})", "missing field `path`"},
        {R"(5)", "invalid type: integer `5`, expected internally tagged enum Cmd"},
        {R"({"cmd":"readFiles","path":"a"})",
         "unknown variant `readFiles`, expected one of `readFile`, `readTextFile`, `writeFile`, `readDir`, `copyFile`, "
         "`createDir`, `removeDir`, `removeFile`, `renameFile`, `exists`"},
        {R"({"cmd":10})", "invalid value: integer `10`, expected variant index 0 <= i < 10",
         "invalid type: integer `10`, expected variant identifier"},
        {R"({"cmd":9,"path":"x"})", kOk, "invalid type: integer `9`, expected variant identifier"},
        {R"({"cmd":"readFile","path":"a/../b"})", "cannot traverse directory, rewrite the path without the use of `../`"},
        {R"({"cmd":"readFile","path":5})", "invalid type: integer `5`, expected path string"},
        {R"({"cmd":"writeFile","path":"a","contents":[1,256]})", "invalid value: integer `256`, expected u8"},
        {R"({"cmd":"writeFile","path":"a","contents":"text"})", "invalid type: string \"text\", expected a sequence"},
        {R"({"cmd":"writeFile","path":"a","contents":null})", "invalid type: null, expected a sequence"},
        {R"({"cmd":"writeFile","path":"a"})", "missing field `contents`"},
        {R"({"cmd":"readFile","path":"a","options":{"dir":26}})",
         "invalid value: 26, expected one of: 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25"},
        {R"({"cmd":"readFile","path":"a","options":{"dir":0}})",
         "invalid value: 0, expected one of: 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25"},
        {R"({"cmd":"readFile","path":"a","options":{"dir":70000}})", "invalid value: integer `70000`, expected u16"},
        {R"({"cmd":"readFile","path":"a","options":5})", "invalid type: integer `5`, expected struct FileOperationOptions"},
        {R"({"cmd":"readDir","path":"a","options":5})", "invalid type: integer `5`, expected struct DirOperationOptions"},
        {R"({"cmd":"readDir","path":"a","options":{"recursive":null}})", "invalid type: null, expected a boolean"},
        {R"({"cmd":"readDir","path":"a","options":[]})", "invalid length 1, expected struct DirOperationOptions with 2 elements"},
        {R"({"cmd":"readDir","path":"a","options":[true]})", "invalid length 1, expected struct DirOperationOptions with 2 elements"},
        {R"({"cmd":"readFile","path":"a","options":[1]})", "invalid length 1, expected struct FileOperationOptions with 2 elements"},
        {R"(["readTextFile","a"])", "invalid length 1, expected struct variant Cmd::ReadTextFile with 2 elements"},
        {R"(["copyFile","a","b"])", "invalid length 2, expected struct variant Cmd::CopyFile with 3 elements"},
        // The fields after the name are held back on both routes.
        {R"(["readTextFile","a",null,1])", "invalid length 3, expected 2 elements in sequence"},
        {R"({"cmd":"copyFile","source":"a/../x","destination":"b/../y"})", "cannot traverse directory, rewrite the path without the use of `../`"},
    });
}

// Repeated keys fail in nested records too; a repeated unknown key is skipped.
TEST(FsCmd, RepeatedKeys) {
    // Keys are taken in the order sent. The second `path` is reported as a duplicate although its
    // value 1 has the wrong type too, while a wrong type in `path` wins over a repeat of
    // `contents` that comes after it.
    check_rows(ModuleKind::Fs, {
        {R"({"cmd":"readTextFile","path":"a","options":{"dir":1,"dir":2}})", "duplicate field `dir`"},
        {R"({"cmd":"renameFile","oldPath":"a","newPath":"b","oldPath":"c"})", "duplicate field `oldPath`"},
        {R"({"cmd":"readTextFile","path":"a","path":1})", "duplicate field `path`"},
        {R"({"cmd":"writeFile","path":5,"contents":[],"contents":[]})", "invalid type: integer `5`, expected path string"},
        {R"({"cmd":"readDir","path":"d","options":{"recursive":true,"recursive":"no"}})", "duplicate field `recursive`"},
        {R"({"cmd":"exists","path":"a","options":{"x":1,"x":2}})", kOk},
    });
}
