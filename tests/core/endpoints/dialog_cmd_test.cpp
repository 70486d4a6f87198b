/*
 * Checks how page messages for the dialog module become commands, and the exact text given when
 * decoding fails. Messages that must succeed go through decode_as on the buffered route, and
 * std::get then unpacks the expected command, throwing if another one was decoded. Messages that
 * must fail go through check_rows, which decodes each row on both routes and compares the error
 * text. A row with two strings expects the same text from both routes, and a third string is the
 * direct route's own text.
 */
#include "tests/core/cmd_test_util.hpp"

using namespace cmdtest;
namespace dialog = zavik::core::endpoints::dialog;

// Level names match whatever their case, as "ERROR" and "Warning" show. An unknown word such as
// "fatal" gives Info and is not an error.
TEST(DialogCmd, Levels) {
    struct Case {
        const char* type;
        dialog::DialogLevel level;
    } cases[] = {{"ERROR", dialog::DialogLevel::Error}, {"Warning", dialog::DialogLevel::Warning},
                 {"fatal", dialog::DialogLevel::Info}, {"info", dialog::DialogLevel::Info}};
    for (const auto& c : cases) {
        EXPECT_EQ(*dialog::decode_dialog_level(Json(c.type)), c.level) << c.type;
    }
}

TEST(DialogCmd, Decodes) {
    // An empty options object is enough: each left-out field takes the value it has in a default
    // OpenDialogOptions.
    auto open = std::get<dialog::OpenDialog>(decode_as<dialog::Cmd>(ModuleKind::Dialog, R"({"cmd":"openDialog","options":{}})"));
    EXPECT_EQ(open.options, dialog::OpenDialogOptions{});
    open = std::get<dialog::OpenDialog>(decode_as<dialog::Cmd>(ModuleKind::Dialog,
        R"({"cmd":"openDialog","options":{"title":"T","filters":[{"name":"Images","extensions":["png","jpg"]}],"multiple":true,"directory":true,"defaultPath":"/tmp","recursive":true}})"));
    EXPECT_EQ(open.options.title, "T");
    ASSERT_EQ(open.options.filters.size(), 1u);
    EXPECT_EQ(open.options.filters[0].extensions, (std::vector<std::string>{"png", "jpg"}));
    EXPECT_TRUE(open.options.multiple && open.options.directory && open.options.recursive);
    // The array form may leave off the defaulted last field.
    open = std::get<dialog::OpenDialog>(decode_as<dialog::Cmd>(ModuleKind::Dialog, R"(["openDialog",[null,[],false,false,null]])"));
    // Five values stand for six fields here, so recursive, the sixth, falls back to false.
    EXPECT_FALSE(open.options.recursive);

    // A command may also be given by its index, here 2 for messageDialog. The optional fields that
    // are left out stay empty.
    auto msg = std::get<dialog::MessageDialog>(decode_as<dialog::Cmd>(ModuleKind::Dialog, R"({"cmd":2,"message":"hi"})"));
    EXPECT_EQ(msg.message, "hi");
    EXPECT_FALSE(msg.title);
    EXPECT_FALSE(msg.type);
    // An explicit null title is accepted, and the two labels keep their order in the pair.
    auto ask = std::get<dialog::AskDialog>(decode_as<dialog::Cmd>(ModuleKind::Dialog,
        R"({"cmd":"askDialog","message":"m","title":null,"type":"warning","buttonLabels":["Save","Discard"]})"));
    EXPECT_EQ(ask.type, dialog::DialogLevel::Warning);
    EXPECT_EQ(ask.buttonLabels, (dialog::ButtonLabels{"Save", "Discard"}));
}

// Only the first row differs by route: the buffered one reads an integer as a variant index and
// reports its range, the direct one refuses an integer as the command's name. In array form the
// reported length leaves out the command name and is the position of the first missing element
// without a default. Options ["t"] therefore give 4, not 1: filters, multiple and directory are
// defaulted, and defaultPath at position 4 is the first that must be there. Too many elements
// report the full count instead.
TEST(DialogCmd, Failures) {
    check_rows(ModuleKind::Dialog, {
        {R"({"cmd":5})", "invalid value: integer `5`, expected variant index 0 <= i < 5", "invalid type: integer `5`, expected variant identifier"},
        {R"({"cmd":"messageDialog"})", "missing field `message`"},
        {R"({"cmd":"messageDialog","message":"m","type":3})", "invalid type: integer `3`, expected a string"},
        {R"(["messageDialog",null,"m",null])", "invalid length 3, expected struct variant Cmd::MessageDialog with 4 elements"},
        {R"(["askDialog"])", "invalid length 0, expected struct variant Cmd::AskDialog with 4 elements"},
        {R"(["confirmDialog",null,"m",null,null,1])", "invalid length 5, expected 4 elements in sequence"},
        {R"(["openDialog"])", "invalid length 0, expected struct variant Cmd::OpenDialog with 1 element"},
        {R"(["saveDialog"])", "invalid length 0, expected struct variant Cmd::SaveDialog with 1 element"},
        {R"({"cmd":"openDialog","options":[]})", "invalid length 0, expected struct OpenDialogOptions with 6 elements"},
        {R"({"cmd":"openDialog","options":["t"]})", "invalid length 4, expected struct OpenDialogOptions with 6 elements"},
        {R"({"cmd":"openDialog","options":["t",[],false,false]})", "invalid length 4, expected struct OpenDialogOptions with 6 elements"},
        {R"({"cmd":"openDialog","options":[null,[],false,false,null,false,1]})", "invalid length 7, expected 6 elements in sequence"},
        {R"({"cmd":"saveDialog","options":[]})", "invalid length 0, expected struct SaveDialogOptions with 3 elements"},
        {R"({"cmd":"saveDialog","options":["t",[]]})", "invalid length 2, expected struct SaveDialogOptions with 3 elements"},
        {R"({"cmd":"openDialog","options":{"multiple":null}})", "invalid type: null, expected a boolean"},
        {R"({"cmd":"openDialog","options":{"filters":null}})", "invalid type: null, expected a sequence"},
        {R"({"cmd":"openDialog","options":{"filters":[{"name":"n"}]}})", "missing field `extensions`"},
        {R"({"cmd":"openDialog","options":{"filters":[["n"]]}})", "invalid length 1, expected struct DialogFilter with 2 elements"},
        {R"({"cmd":"askDialog","message":"m","buttonLabels":["Yes"]})", "invalid length 1, expected a tuple of size 2"},
        {R"({"cmd":"askDialog","message":"m","buttonLabels":["a","b","c"]})", "invalid length 3, expected 2 elements in sequence"},
    });
}

// A repeated key is refused at the top level and inside nested objects, so no value silently
// replaces another. In the last two rows the second value also has the wrong type, and the
// duplicate is still what gets reported.
TEST(DialogCmd, RepeatedKeys) {
    check_rows(ModuleKind::Dialog, {
        {R"({"cmd":"openDialog","options":{"filters":[{"name":"a","extensions":[],"name":"b"}]}})", "duplicate field `name`"},
        {R"({"cmd":"messageDialog","message":"m","title":"a","title":"b"})", "duplicate field `title`"},
        {R"({"cmd":"saveDialog","options":{"defaultPath":"/a","defaultPath":"/b"}})", "duplicate field `defaultPath`"},
        {R"({"cmd":"messageDialog","message":"m","title":"a","title":1})", "duplicate field `title`"},
        {R"({"cmd":"openDialog","options":{"multiple":true,"multiple":"yes"}})", "duplicate field `multiple`"},
    });
}
