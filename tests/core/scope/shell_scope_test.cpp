/*
 * Exercises a scope that decides which shell commands, arguments and open targets are admitted.
 * Rules are built by hand or decoded from JSON and handed to the scope together with a caller's
 * arguments; outcome() flattens the result into one string, so a table row can expect an admitted
 * command line or a refusal in the same column. Opening goes through a fake opener shared with the
 * scope, whose recorded requests the test reads back. The tests keep no state between them, but
 * within the open test the recorded requests must be cleared before they are compared.
 */
#include <gtest/gtest.h>

#include "config/allowed_commands.hpp"
#include "core/scope/shell_scope.hpp"

namespace {

using namespace zavik;
using core::ShellAccessScope;
using core::ShellScopeError;
using core::ExecuteArgs;

config::AllowedArg literal(std::string text) { return config::AllowedArg{config::AllowedArg::Literal{std::move(text)}}; }
// The compile result is dereferenced unchecked, so the text must be a valid pattern. The Unicode
// word class is the one decoded validators are expected to have too.
config::AllowedArg pattern(std::string_view text) {
    return config::AllowedArg{*base::Regex::compile(text, base::WordClass::Unicode)};
}

// The flag and the rules apply to "tool" alone. "any" carries AnyArgs, which is not the same as an
// empty rule list: with no rules a caller's arguments never reach the command, with AnyArgs they
// all do.
ShellAccessScope scope_with(std::vector<config::AllowedArg> rules, bool sidecar = false) {
    ShellAccessScope scope;
    scope.commands["tool"] = config::AllowedCommand{"/usr/bin/tool", sidecar, std::move(rules)};
    scope.commands["any"] = config::AllowedCommand{"/usr/bin/any", false, config::AllowedCommand::AnyArgs{}};
    return scope;
}

// The three shapes a caller's arguments can take: nothing, one string, or a list. The rules treat
// them differently, so the tests name each one.
ExecuteArgs none() { return ExecuteArgs{std::monostate{}}; }
ExecuteArgs text(std::string t) { return ExecuteArgs{std::move(t)}; }
ExecuteArgs list(std::vector<std::string> l) { return ExecuteArgs{std::move(l)}; }

// The arguments the scope admits, or the text of its refusal.
std::string outcome(const ShellAccessScope& scope, std::string_view name, const ExecuteArgs& args) {
    // The last parameter names a sidecar; nullopt asks for an ordinary command, so a command
    // marked as sidecar would be refused here.
    auto command = core::scope_prepare_command(scope, name, args, std::nullopt);
    if (!command) return command.error().message();
    std::string joined = command->program + ":";
    // The brackets keep argument borders visible: one argument "x y" gives [x y], while two would
    // give [x] [y].
    for (const auto& arg : command->args) joined += " [" + arg + "]";
    return joined;
}

TEST(ShellScope, ArgumentRules) {
    struct Row {
        std::vector<config::AllowedArg> rules;
        ExecuteArgs args;
        const char* expected;
    };
    const std::string v_then_digits = "^[0-9]+$";
    std::vector<Row> rows;
    // Rules and arguments pair up by position. The literal fills position 0 whatever the caller
    // put there, so "x" is lost; the pattern at 1 checks "42"; "extra" at 2 has no rule and is
    // dropped.
    rows.push_back({{literal("-v"), pattern("^[0-9]+$")}, list({"x", "42", "extra"}), "/usr/bin/tool: [-v] [42]"});
    // One argument covers only position 0, which the literal takes, so the pattern at position 1
    // finds nothing to check.
    rows.push_back({{literal("-v"), pattern("^[0-9]+$")}, list({"x"}),
                    "Scoped command argument at position 1 must match regex validation ^[0-9]+$ but it was not found"});
    rows.push_back({{literal("-v"), pattern("^[0-9]+$")}, none(),
                    "Scoped command tool received arguments in an unexpected format"});
    // With literals alone the caller has nothing to supply, so no arguments and an empty string
    // give the same command. A non-empty string is refused.
    rows.push_back({{literal("a"), literal("b")}, none(), "/usr/bin/tool: [a] [b]"});
    rows.push_back({{literal("a"), literal("b")}, text(""), "/usr/bin/tool: [a] [b]"});
    rows.push_back({{literal("a"), literal("b")}, text("x"),
                    "Scoped command tool received arguments in an unexpected format"});
    rows.push_back({{}, none(), "/usr/bin/tool:"});
    // A surplus list is dropped without an error, whereas the non-empty string in the next row is
    // refused.
    rows.push_back({{}, list({"x", "y"}), "/usr/bin/tool:"});
    rows.push_back({{}, text("x"), "Scoped command tool received arguments in an unexpected format"});
    for (const auto& row : rows) {
        EXPECT_EQ(outcome(scope_with(row.rules), "tool", row.args), row.expected);
    }
    auto scope = scope_with({});
    EXPECT_EQ(outcome(scope, "any", text("x y")), "/usr/bin/any: [x y]");  // never split
    EXPECT_EQ(outcome(scope, "any", none()), "/usr/bin/any:");
    EXPECT_EQ(outcome(scope, "any", list({"a", "b"})), "/usr/bin/any: [a] [b]");
    EXPECT_EQ(outcome(ShellAccessScope{}, "sh", none()), "Scoped command sh not found");
}

// A validator must hold for the whole argument, whatever anchors it was
// written with: a prefix or a suffix that matches lets nothing else through.
TEST(ShellScope, ValidatorsMatchTheWholeArgument) {
    // Each form leaves a different end open: unanchored digits would be found inside "x42", and a
    // leading anchor alone would accept "42; rm -rf ~". The "42\n" case matters because some regex
    // dialects let $ match before a final newline.
    for (const char* validator : {"[0-9]+", "^[0-9]+", "[0-9]+$", "^[0-9]+$"}) {
        auto scope = scope_with({pattern(validator)});
        EXPECT_EQ(outcome(scope, "tool", list({"42"})), "/usr/bin/tool: [42]") << validator;
        for (const char* attack : {"42; rm -rf ~", "x42", "42\n", "--output=/etc/passwd 42"}) {
            // The refusal quotes the validator as it was written, so whatever enforces the whole
            // match must not show in the message.
            EXPECT_EQ(outcome(scope, "tool", list({attack})),
                      std::string("Scoped command argument at position 0 was found, but failed regex validation ") +
                          validator)
                << validator << " " << attack;
        }
    }
}

// The flag is checked in both directions: a sidecar called as an ordinary command, and an ordinary
// command called as a sidecar.
TEST(ShellScope, SidecarFlagMustAgree) {
    auto scope = scope_with({}, /*sidecar=*/true);
    auto plain = core::scope_prepare_command(scope, "tool", none(), std::nullopt);
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().is<ShellScopeError::BadSidecarFlag>());
    auto as_sidecar = core::scope_prepare_command(scope_with({}), "tool", none(), "tool");
    ASSERT_FALSE(as_sidecar);
    EXPECT_EQ(as_sidecar.error().message(), "The scoped command was called with the improper sidecar flag set");

    // The sidecar is the last part of its externalBin entry, beside the executable.
    auto sidecar = core::scope_prepare_command(scope, "tool", none(), "bin/tool");
    ASSERT_TRUE(sidecar);
    EXPECT_EQ(sidecar->program, (config::current_exe()->parent_path() / "tool").string());
    // The flag agrees here, so the refusal comes from the later step that builds the path, and its
    // message wraps the reason.
    auto dots = core::scope_prepare_command(scope, "tool", none(), "..");
    ASSERT_FALSE(dots);
    EXPECT_EQ(dots.error().message(),
              "The scoped sidecar command was validated, but failed to create the path to the command: invalid "
              "sidecar name: ..");
}

TEST(ShellScope, OpenPatternAndPrograms) {
    // Shared ownership lets the test read the requests and set a failure after the scope has taken
    // its copy of the pointer.
    auto opener = std::make_shared<platform::os::FakeOpenAction>();
    ShellAccessScope scope{{}, config::generated_context().shellOpenPattern, opener};
    const std::string refused =
        "Scoped command argument at position 0 was found, but failed regex validation " +
        std::string(config::kShellOpenPattern);
    struct Row {
        const char* target;
        bool opens;
    };
    for (const Row& row : {Row{"mailto:ab", true}, Row{"tel:12", true}, Row{"http://ex", true},
                           Row{"https://example.org/x y", true}, Row{"mailto:a", false}, Row{"https://e", false},
                           Row{"HTTPS://example.org", false}, Row{"file:///etc/passwd", false},
                           Row{"ftp://host/x", false}, Row{"/etc/passwd", false},
                           // Word characters are the Unicode ones: a mark is
                           // one, a superscript digit is none.
                           Row{"mailto:\u0301x", true}, Row{"tel:\u0661\u0662", true},
                           Row{"https://\u203fx", true}, Row{"mailto:\u00b2x", false},
                           Row{"tel:\u00bd1", false}}) {
        auto opened = core::shell_scope_open(scope, row.target, std::nullopt);
        EXPECT_EQ(opened.has_value(), row.opens) << row.target;
        if (!opened) {
            EXPECT_EQ(opened.error().message(), refused) << row.target;
        }
    }
    // The rows that opened have left their requests in the fake; without this the comparison below
    // would see more than its three.
    opener->requests.clear();

    // The target is one argument to the opener, whatever it holds.
    const std::string target = "https://example.org/$(touch /tmp/x);`id`";
    using P = core::OpenWithProgram;
    ASSERT_TRUE(core::shell_scope_open(scope, target, P::Firefox));
    ASSERT_TRUE(core::shell_scope_open(scope, target, P::Gio));
    ASSERT_TRUE(core::shell_scope_open(scope, target, P::Start));
    using R = platform::os::FakeOpenAction::Request;
    // A request holds the program, the arguments before the target, and the target. Gio needs its
    // "open" subcommand first, and Start arrives with an empty program name although launch_name
    // gives "start".
    EXPECT_EQ(opener->requests, (std::vector<R>{R{"firefox", {}, target}, R{"gio", {"open"}, target}, R{"", {}, target}}));

    // The target still passes the pattern, so this error comes from the opener and is wrapped as
    // an IO error.
    opener->failure = base::IoError(base::IoErrorKind::Other, "no handler");
    EXPECT_EQ(core::shell_scope_open(scope, target, std::nullopt).error().message(), "Scoped shell IO error: no handler");
}

TEST(ShellScope, ProgramNames) {
    using P = core::OpenWithProgram;
    struct Row {
        const char* text;
        P program;
        const char* launch;
    };
    // Names match without regard to case, and two spellings lead to Chrome. The launch name is a
    // separate text: "google-chrome" is launched but is not accepted as a name below.
    for (const Row& row : {Row{"Firefox", P::Firefox, "firefox"}, Row{"Google Chrome", P::Chrome, "google-chrome"},
                           Row{"chrome", P::Chrome, "google-chrome"}, Row{"XDG-OPEN", P::XdgOpen, "xdg-open"},
                           Row{"start", P::Start, "start"}, Row{"wslview", P::WslView, "wslview"},
                           // Lower-cased by Unicode: the Kelvin sign becomes "k".
                           Row{"\u212ADE-Open", P::KdeOpen, "kde-open"}}) {
        auto program = core::program_from_name(row.text);
        ASSERT_TRUE(program) << row.text;
        EXPECT_EQ(*program, row.program) << row.text;
        EXPECT_EQ(core::launch_name(*program), row.launch);
    }
    // A capital I with a dot lower-cases to "i" and a combining dot.
    for (const char* name : {"Edge", "google-chrome", " firefox", "", "F\u0130REFOX"}) {
        auto unknown = core::program_from_name(name);
        ASSERT_FALSE(unknown) << name;
        EXPECT_EQ(unknown.error().message(), std::string("unknown program name: ") + name);
    }
}

TEST(AllowedCommandsSettings, TheJsonForm) {
    auto commands = config::decode_allowed_commands(base::Json::parse(R"({
        "sh": {"cmd": "/bin/sh", "args": true},
        "cat": {"cmd": "cat"},
        "tool": {"cmd": "/opt/tool", "sidecar": true, "args": ["-v", {"validator": "[0-9]+"}]}
    })"));
    ASSERT_TRUE(commands) << commands.error();
    // No open pattern and no opener are needed, since this test only prepares commands.
    ShellAccessScope scope{std::move(*commands), std::nullopt, nullptr};
    EXPECT_EQ(outcome(scope, "sh", list({"-c", "x"})), "/bin/sh: [-c] [x]");
    // Leaving out "args" means an empty rule list, not free arguments: the path is dropped and cat
    // would run bare.
    EXPECT_EQ(outcome(scope, "cat", list({"/etc/passwd"})), "cat:");
    EXPECT_TRUE(scope.commands.at("tool").sidecar);
    EXPECT_EQ(std::get<std::vector<config::AllowedArg>>(scope.commands.at("tool").args).size(), 2u);

    struct Row {
        const char* json;
        const char* error;
    };
    // Each row breaks one part of the form. The errors name the command, and for a bad list entry
    // also its position counted from 0.
    for (const Row& row : {Row{R"([])", "allowed commands must be an object"},
                           Row{R"({"x": {}})", "allowed command `x` needs a \"cmd\" text"},
                           Row{R"({"x": {"cmd": "a", "args": "all"}})",
                               "allowed command `x`: \"args\" must be a boolean or a list"},
                           Row{R"({"x": {"cmd": "a", "args": [1]}})",
                               "allowed command `x`: argument 0 must be a text or {\"validator\": pattern}"},
                           Row{R"({"x": {"cmd": "a", "sidecar": "yes"}})",
                               "allowed command `x`: \"sidecar\" must be a boolean"}}) {
        auto decoded = config::decode_allowed_commands(base::Json::parse(row.json));
        ASSERT_FALSE(decoded) << row.json;
        EXPECT_EQ(decoded.error(), row.error);
    }
    // A validator's \w is the Unicode word class.
    auto words = config::decode_allowed_commands(
        base::Json::parse(R"({"w": {"cmd": "/opt/w", "args": [{"validator": "mailto:\\w+"}]}})"));
    ASSERT_TRUE(words) << words.error();
    ShellAccessScope word_scope{std::move(*words), std::nullopt, nullptr};
    EXPECT_EQ(outcome(word_scope, "w", list({"mailto:x\u0301"})), "/opt/w: [mailto:x\u0301]");
    EXPECT_EQ(outcome(word_scope, "w", list({"mailto:\u00b2"})),
              "Scoped command argument at position 0 was found, but failed regex validation mailto:\\w+");

    // An unclosed group cannot compile. Only the start of the error is compared, because the rest
    // is the regex engine's own wording.
    auto bad = config::decode_allowed_commands(base::Json::parse(R"({"x": {"cmd": "a", "args": [{"validator": "("}]}})"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("allowed command `x`: argument 0: invalid validator `(`: "));
}

}  // namespace
