/*
 * Checks the scripts put into a page at two levels. The first tests read the generated text: how
 * slots are filled and escaped, the order of the pieces, and what the settings add. The later ones
 * build the same scripts through inputs_for and page_input, write them to a JSON file, and run a
 * named scenario of a node fixture on it, whose exit status is the verdict. Without node those
 * tests are skipped, so a run can pass on the text checks alone.
 */
#include "core/pages/page_scripts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

#include "core/events/page_events.hpp"

namespace zavik::core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using base::Json;

TEST(RenderTemplate, FillsEverySlotInOnePass) {
    ScriptSlots slots;
    slots.raw.emplace("a", "__RAW_b__");  // a value is never scanned for slots
    slots.raw.emplace("b", "B");
    // Escaped twice: JSON turns the one backslash into two, then the single-quoted JavaScript
    // string doubles each to four and puts a backslash before the apostrophe.
    slots.json.emplace("t", Json("it's a \\ path"));
    // __ZAVIK_IPC__ has the look of a slot but neither the RAW nor the TEMPLATE prefix, so it must
    // come out untouched.
    EXPECT_EQ(render_template("x(__RAW_a__, __RAW_b__, __TEMPLATE_t__) __RAW_b__.y __ZAVIK_IPC__", slots),
              R"(x(__RAW_b__, B, JSON.parse('"it\'s a \\\\ path"')) B.y __ZAVIK_IPC__)");
}

TEST(RenderTemplate, JsonSlotsEscapeLineTerminators) {
    // The separator becomes a JSON escape whose backslash is doubled for the JavaScript string
    // around it, so the raw character never stands in the script.
    EXPECT_EQ(json_parse_expression(Json("a\u2028b")), R"(JSON.parse('"a\\u2028b"'))");
}

TEST(RenderTemplateDeathTest, SlotWithoutValueIsFatal) {
    // The call ends the process, so gtest runs it in a child and looks for the slot's name in what
    // that wrote to stderr.
    EXPECT_EXIT(render_template("__RAW_missing__", {}), ::testing::ExitedWithCode(101), "__RAW_missing__");
}

// Fixed key and names, so that tests can search the generated text for them; fields not set here
// keep their defaults.
PageScriptInputs inputs_for(std::string label, std::vector<std::string> labels) {
    PageScriptInputs in;
    in.invoke_initialization_script = invoke_initialization_script();
    in.invoke_key = "abcdeABCDE0123456789";
    in.label = std::move(label);
    in.window_labels = std::move(labels);
    in.emit_function_name = "11111111-2222-4333-8444-555555555555";
    in.listeners_object_name = "66666666-7777-4888-9999-000000000000";
    return in;
}

TEST(WindowInitializationScripts, ComeInInjectionOrder) {
    auto in = inputs_for("main", {"main"});
    in.plugin_scripts = {"console.log(1)"};
    auto scripts = window_initialization_scripts(in);
    ASSERT_EQ(scripts.size(), 4u);
    EXPECT_EQ(scripts[0], in.invoke_initialization_script);
    EXPECT_THAT(scripts[0], ::testing::StartsWith(
                                "Object.defineProperty(window, '__ZAVIK_POST_MESSAGE__', { value: (message, most) => "));
    EXPECT_THAT(scripts[1], HasSubstr("__ZAVIK_METADATA__"));
    // A plugin's script is wrapped in a function, which keeps its top-level declarations out of
    // the page's global scope.
    EXPECT_EQ(scripts[3], "(function () { console.log(1) })();");

    const std::string& main = scripts[2];
    // Gives the first place of a piece. A missing piece yields npos, the largest value, which
    // would satisfy EXPECT_LT on the right-hand side, so its absence is failed here separately.
    auto at = [&](std::string_view piece) {
        auto pos = main.find(piece);
        EXPECT_NE(pos, std::string::npos) << piece;
        return pos;
    };
    // pattern, ipc, listen function, core, event initialization, notice
    EXPECT_LT(at("__ZAVIK_PATTERN__"), at("'__ZAVIK_IPC__'"));
    EXPECT_LT(at("'__ZAVIK_IPC__'"), at("function listen(eventName, cb) {"));
    EXPECT_LT(at("function listen(eventName, cb) {"), at("'__ZAVIK_INVOKE__'"));
    EXPECT_LT(at("'__ZAVIK_INVOKE__'"), at("JSON.parse('\"11111111-2222-4333-8444-555555555555\"')"));
    EXPECT_LT(at("JSON.parse('\"11111111"), at("window.__ZAVIK_INVOKE__('__initialized'"));
    EXPECT_THAT(main, HasSubstr("JSON.parse('\"abcdeABCDE0123456789\"')"));
    EXPECT_THAT(main, Not(HasSubstr("__TEMPLATE_")));
    EXPECT_THAT(main, Not(HasSubstr("__RAW_")));
}

TEST(WindowInitializationScripts, SettingsChooseBundleAndFrozenPrototype) {
    // Index 2 is the main script, as the order test above establishes.
    auto plain = window_initialization_scripts(inputs_for("main", {}))[2];
    EXPECT_THAT(plain, Not(HasSubstr("__ZAVIK_IIFE__")));
    EXPECT_THAT(plain, Not(HasSubstr("Object.freeze(Object.prototype)")));

    auto in = inputs_for("main", {});
    in.expose_global_api = true;
    in.freeze_object_prototype = true;
    auto full = window_initialization_scripts(in)[2];
    EXPECT_THAT(full, HasSubstr(std::string(api_bundle_script())));
    EXPECT_THAT(full, HasSubstr("Object.freeze(Object.prototype)"));
}

// --- the scripts in a page ---------------------------------------------------

bool have_node() { return std::system("command -v node >/dev/null 2>&1") == 0; }

// Runs one scenario of the page fixture; the output is shown on failure.
void expect_page_scenario(const std::string& scenario, const Json& input) {
    if (!have_node()) {
        // Skipping returns from this helper only, not from the test that called it, so the call
        // should stay the last statement of a test.
        GTEST_SKIP() << "node is not installed; the page scripts were not run";
    }
    // The process id keeps test processes running side by side out of each other's files.
    auto dir = std::filesystem::temp_directory_path() / ("zavik-page-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / (scenario + ".json");
    // The unnamed stream closes at the end of this statement, so the file is complete before node
    // opens it.
    std::ofstream(file) << input.dump();
    std::string command =
        "node " + std::string(ZAVIK_FIXTURES) + "/scripts/bridge_page.js " + scenario + " " + file.string() + " 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::array<char, 4096> buffer{};
    // Reads until node closes its end; waiting for it with output unread could block both sides
    // once the pipe is full.
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
        output.append(buffer.data(), n);
    }
    int status = ::pclose(pipe);
    std::filesystem::remove_all(dir);
    // A node killed by a signal has no exit status, so WIFEXITED is asked first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
}

Json page_input(const PageScriptInputs& in) {
    Json scripts = Json::array();
    for (auto& script : window_initialization_scripts(in)) {
        scripts.push_back(script);
    }
    return Json{{"scripts", scripts}, {"key", in.invoke_key}};
}

TEST(PageScripts, InvokePostsTheCallWithTheKey) { expect_page_scenario("invoke", page_input(inputs_for("main", {}))); }

TEST(PageScripts, CoreObjectWithoutBundle) {
    auto input = page_input(inputs_for("c", {"main", "b"}));
    // The inputs list only main and b, while the page's own label, c, is expected too.
    input["labels"] = {"main", "b", "c"};
    input["label"] = "c";
    input["convert_path"] = "/tmp/a b";
    // The whole path is one encoded component: each slash becomes %2F and the space %20.
    input["convert_expected"] = "asset://localhost/%2Ftmp%2Fa%20b";
    input["convert_stream_expected"] = "stream://localhost/a";
    expect_page_scenario("core_only", input);
}

TEST(PageScripts, WindowsFileUrlsUseTheSecureHostForm) {
    auto in = inputs_for("main", {"main"});
    in.os_name = "windows";
    in.plain_http_origin = true;
    auto input = page_input(in);
    input["labels"] = {"main"};
    input["label"] = "main";
    input["convert_path"] = "C:\\a b";
    // With these settings the protocol's name moves from the scheme into the host; the colon
    // becomes %3A and the backslash %5C.
    input["convert_expected"] = "http://asset.localhost/C%3A%5Ca%20b";
    input["convert_stream_expected"] = "http://stream.localhost/a";
    expect_page_scenario("core_only", input);
}

TEST(PageScripts, CallsAreNumberedAndRefusedByTheirNumbers) {
    expect_page_scenario("numbered", page_input(inputs_for("main", {})));
}

TEST(PageScripts, ACallPastTheMessageBoundIsRefusedBeforeItIsPosted) {
    auto in = inputs_for("main", {});
    // The script's bound and the fixture's "most" below must stay the same number.
    in.max_page_message_bytes = 300;
    auto input = page_input(in);
    input["most"] = 300;
    expect_page_scenario("too_large", input);
}

TEST(PageScripts, SubFramesGetNoBridge) { expect_page_scenario("sub_frame", page_input(inputs_for("main", {}))); }

TEST(PageScripts, CallsWaitForTheIpcFunction) {
    auto in = inputs_for("main", {});
    // Put together by hand instead of by page_input: only the pattern and core slots are filled,
    // and the metadata script is left out.
    MainInitSlots slots;
    slots.pattern_script = render_pattern_script(brownfield_pattern());
    slots.core_script = render_core_script(kPageOsName, "https");
    Json input{{"scripts", {invoke_initialization_script(), render_main_init_script(slots)}}, {"key", in.invoke_key}};
    expect_page_scenario("queued", input);
}

TEST(PageScripts, EmitReachesMatchingListeners) {
    auto in = inputs_for("main", {});
    auto input = page_input(in);
    const std::string& names = in.listeners_object_name;
    // The event is given as JavaScript source, hence the inner quotes, while unlisten_script below
    // takes the bare name. The three listeners differ in their target: none, main and other.
    input["listen_scripts"] = {
        listen_script(names, "'evt'", 7, std::nullopt, "window.__heard('any')"),
        listen_script(names, "'evt'", 8, std::string("main"), "window.__heard('for-main')"),
        listen_script(names, "'evt'", 9, std::string("other"), "window.__heard('for-other')"),
    };
    // Builds the script that calls the page's emit function; it must use the same inputs as
    // page_input, or the function's name would not exist in the page.
    auto emit = [&](std::string event, std::optional<std::string> source) {
        auto args = make_emit_args(event, source, emit_payload_json(Json{{"x", 1}}));
        EXPECT_TRUE(args.has_value());
        return emit_script_text(in.emit_function_name, *args);
    };
    input["emit_from_main"] = emit("evt", "main");
    input["emit_from_other"] = emit("evt", "other");
    input["emit_without_source"] = emit("evt", std::nullopt);
    input["emit_unheard"] = emit("nobody", "main");
    // Names the listener by the id 7 it was registered with above, the one without a target.
    input["unlisten_any"] = unlisten_script(names, "evt", 7);
    expect_page_scenario("emit", input);
}

TEST(PageScripts, BundleSendsModuleCalls) {
    auto in = inputs_for("main", {"main"});
    // Off by default, and without it the main script carries no bundle for the scenario to call.
    in.expose_global_api = true;
    expect_page_scenario("bundle", page_input(in));
}

TEST(PageScripts, BundleHasEveryNamespaceAndTheUpdaterFlows) {
    auto in = inputs_for("main", {"main"});
    in.expose_global_api = true;
    expect_page_scenario("bundle_updater", page_input(in));
}

}  // namespace
}  // namespace zavik::core
