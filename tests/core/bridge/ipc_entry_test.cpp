// The IPC entry on the headless backend: a page posts a text, the core
// checks and routes it, and the answer reaches the page or the responder.
#include <condition_variable>
#include <mutex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/application/app.hpp"
#include "core/bridge/ipc_entry.hpp"
#include "core/scope/ipc_scope.hpp"
#include "tests/runtime/runtime_harness.hpp"

namespace {

using namespace zavik;
using core::CallReply;
using ::testing::HasSubstr;
using Json = base::Json;

// One call to the responder, kept as it was handed over. The zero defaults matter: the ids that
// call() sends are 1 and 2, so a default Answer fails a comparison with them.
struct Answer {
    core::ReplyWindowId window = 0;
    CallReply reply;
    core::CallbackFn callback = 0;
    core::CallbackFn error = 0;
};

// Collects the answers that the responder is handed, from any thread.
struct Answers {
    // Guards list. The responder may run on another thread than the test, so both readers lock it
    // as well.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Answer> list;

    // The lambda captures this, so the Answers object must outlive every copy of the returned
    // pointer. Core declares answers before manager and app, so it is destroyed after both.
    std::shared_ptr<const core::ReplyResponder> responder() {
        return std::make_shared<const core::ReplyResponder>(
            [this](core::ReplyWindowId window, CallReply reply, core::CallbackFn callback, core::CallbackFn error) {
                std::lock_guard lock(mutex);
                list.push_back({window, std::move(reply), callback, error});
                changed.notify_all();
            });
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return list.size();
    }
    // EXPECT_EQ records a failure but does not stop the test, so the empty case is handled here:
    // front() on an empty vector would be undefined behaviour. The answer is returned by copy, so
    // the caller reads it without the lock.
    Answer only() {
        std::lock_guard lock(mutex);
        EXPECT_EQ(list.size(), 1u);
        return list.empty() ? Answer{} : list.front();
    }
};

// The fields are filled by position, so api comes last although it is the second parameter. The
// rule names the window "main", which is also the default label in Core::window, so a rule made
// here applies to a window opened without a label.
config::RemoteAccessRule rule(std::string domain, bool api, std::vector<std::string> plugins = {}) {
    return config::RemoteAccessRule{std::move(domain), {"main"}, std::move(plugins), std::nullopt, api};
}

// A core over a headless runtime whose app URL is https://app.example.com/.
struct Core {
    // Members are destroyed in reverse order, so the declaration order counts: app and manager go
    // first, while the runtime and the answers they refer to still exist.
    runtime::testing::Harness harness;
    Answers answers;
    core::SharedCoreManager manager;
    std::optional<core::ApplicationHandle> app;
    std::vector<std::string> page_loads;

    // The rules reach the core only through the settings, so they are fixed once the core is
    // built; a test that needs other rules builds another Core.
    explicit Core(std::vector<config::RemoteAccessRule> rules = {}, bool default_responder = false) {
        config::GeneratedContext context = config::generated_context();
        context.settings.frontEnd.appUrl.value =
            config::ExternalUrl{*base::Url::parse("https://app.example.com/")};
        context.settings.securityPolicy.remoteIpcRules = std::move(rules);
        auto builder = core::new_application_builder();
        // With default_responder set, the builder keeps the responder it came with. Replies then
        // run as scripts in the page and answers stays empty.
        if (!default_responder) builder.responder = answers.responder();
        builder.on_page_load = [this](core::WindowHandle, core::PageLoadPayload payload) {
            page_loads.push_back(payload.url);
        };
        // The scope is derived from the settings, so this must come after the rules are set and
        // before context is moved into the manager on the next line.
        builder.state->manage(core::ipc_scope_from_settings(context.settings));
        manager = core::new_core_manager(std::move(context), core::take_core_manager_parts(builder));
        app.emplace(core::make_application_handle(harness.runtime, manager));
    }

    // The IPC handler goes into the request before the window exists, so the page has it from the
    // start. Registration with the manager comes afterwards because the handle is built from the
    // created window.
    runtime::CreatedWindow window(std::string url, std::string label = "main") {
        auto request = runtime::testing::test_request(std::move(label));
        request.url = std::move(url);
        request.ipc_handler = core::make_ipc_handler(*app);
        auto created = runtime::create_window_on_loop_thread(harness.runtime, std::move(request));
        EXPECT_TRUE(created.has_value());
        manager->insert_window(core::WindowHandle(*created, *app));
        return *created;
    }
    // Translates the runtime's window id into the native one by which the headless loop finds its
    // webviews. The result is dereferenced, so the window must still exist.
    platform::toolkit::headless::HeadlessWebview& webview(const runtime::CreatedWindow& created) {
        return *harness.loop->webview(harness.native(created.dispatcher.window_id()));
    }

    // A call message with the right key unless told otherwise.
    std::string call(Json fields, std::optional<Json> key = std::nullopt) {
        Json message = {{"callback", 1}, {"error", 2}};
        // A missing argument and a null one differ: nullopt fills in this manager's key, while
        // Json() sends the key field with the value null.
        message["__ZAVIK_INVOKE_KEY__"] = key ? *key : Json(manager->invoke_key());
        // The caller's fields are written last, so they can replace the defaults. For example,
        // {"cmd":"x"} gives a message with callback 1, error 2, the key and cmd "x".
        for (auto& [k, v] : fields.items()) message[k] = v;
        return message.dump();
    }
};

// A success is wrapped in "<success ...>" so that it cannot pass for an expected error text.
// String errors are returned bare, without JSON quotes; any other error is dumped as JSON.
std::string error_text(const Answer& answer) {
    if (answer.reply) return "<success " + answer.reply->dump() + ">";
    return answer.reply.error().is_string() ? answer.reply.error().get<std::string>() : answer.reply.error().dump();
}

TEST(IpcEntry, KeyMissingOrWrongIsDroppedWithOneLineThatShowsNoKey) {
    Core core;
    auto created = core.window("https://app.example.com/");
    core::WindowHandle handle(created, *core.app);
    const std::string key = core.manager->invoke_key();
    std::string upper = key;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char may hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Row {
        std::string name;
        std::optional<std::string> sent;
    };
    std::vector<Row> rows{{"absent", std::nullopt}, {"trailing space", key + " "}, {"shorter", key.substr(1)}};
    // A key without lower-case letters equals its upper-case form. It would then be the right key
    // and be accepted, so the row is added only when the two differ.
    if (upper != key) rows.push_back({"letter case", upper});
    for (const auto& row : rows) {
        core::InvokePayload payload;
        payload.cmd = "anything";
        payload.invoke_key = row.sent;
        std::ostringstream diagnostics;
        auto result = core::window_on_message(handle, payload, diagnostics);
        ASSERT_FALSE(result) << row.name;
        EXPECT_TRUE(result.error().is<core::CoreError::InvokeKey>()) << row.name;
        std::string line = diagnostics.str();
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << row.name;
        EXPECT_THAT(line, ::testing::Not(HasSubstr(key))) << row.name;
        // The check above cannot cover the shorter key: a line showing all but the first character
        // does not contain the whole key. The absent row has nothing to look for, and its optional
        // must not be dereferenced.
        if (row.sent) {
            EXPECT_THAT(line, ::testing::Not(HasSubstr(*row.sent))) << row.name;
        }
    }
    // Through the page too: a null key is no key, and nothing answers.
    core.webview(created).simulate_ipc(core.call({{"cmd", "x"}}, Json()));
    core.webview(created).simulate_ipc(core.call({{"cmd", "x"}}, Json("wrong")));
    EXPECT_EQ(core.answers.size(), 0u);
    // A wrong key leaves no trace in the page, not even the console.error that malformed text
    // causes.
    EXPECT_TRUE(core.webview(created).scripts_run().empty());
}

TEST(IpcEntry, TextThatIsNotACallRunsConsoleErrorInThePage) {
    Core core;
    auto created = core.window("https://app.example.com/");
    auto& page = core.webview(created);
    // Each text fails differently: the first is not JSON, the second is JSON but not an object,
    // the third lacks callback and the fourth lacks error. The fourth also carries a raw U+2028,
    // which older JavaScript engines take for a line end inside a string literal.
    for (std::string text : {"not json", "[1,2]", R"({"cmd":"x","error":2})", "{\"cmd\":\"\u2028\",\"callback\":1}"}) {
        page.simulate_ipc(text);
    }
    // An ASSERT, because the checks below index into the list. Scripts are in posting order, so
    // index 1 belongs to "[1,2]" and index 2 to the text without callback.
    ASSERT_EQ(page.scripts_run().size(), 4u);
    for (const auto& script : page.scripts_run()) {
        EXPECT_THAT(script, ::testing::StartsWith("console.error(\"JSON error: "));
        EXPECT_THAT(script, ::testing::EndsWith("\")"));
    }
    EXPECT_THAT(page.scripts_run()[1], HasSubstr("expected struct InvokePayload"));
    EXPECT_THAT(page.scripts_run()[2], HasSubstr("missing field `callback`"));
    EXPECT_EQ(core.answers.size(), 0u);
}

// Only JSON's own white space may surround the call: a well-formed call with
// the right key behind a byte-order mark or another blank is refused like
// any text that is not JSON, and reaches no handler.
TEST(IpcEntry, ACallBehindAByteOrderMarkIsNotRouted) {
    Core core;
    auto created = core.window("https://app.example.com/");
    auto& page = core.webview(created);
    const std::string call = core.call({{"cmd", "x"}});
    // These are the UTF-8 byte-order mark, the no-break space, the vertical tab and the form feed.
    // C++ or Unicode may count some of them as white space, but JSON allows only space, tab, line
    // feed and carriage return.
    for (std::string blank : {"\xEF\xBB\xBF", "\xC2\xA0", "\v", "\f"}) page.simulate_ipc(blank + call);
    page.simulate_ipc(call + "\xEF\xBB\xBF");
    ASSERT_EQ(page.scripts_run().size(), 5u);
    for (const auto& script : page.scripts_run()) EXPECT_THAT(script, ::testing::StartsWith("console.error(\"JSON error: "));
    EXPECT_EQ(core.answers.size(), 0u);
    // The same call with JSON white space around it is routed.
    page.simulate_ipc(" \t\r\n" + call + "\r\n");
    // only() also expects exactly one answer, so this confirms again that the five refused texts
    // produced none. It shows too that the call itself was good and the blanks alone caused the
    // refusals.
    EXPECT_EQ(error_text(core.answers.only()), "not implemented");
}

// A posted text is read whole: a valid call with a NUL and more after it is
// refused as the call with any other stray byte after it is, and routed
// nowhere.
TEST(IpcEntry, ACallFollowedByANulIsNotRouted) {
    using namespace std::string_literals;
    Core core;
    auto created = core.window("https://app.example.com/");
    auto& page = core.webview(created);
    const std::string call = core.call({{"cmd", "x"}});
    // The s suffix keeps the NUL in the string. As a plain literal, "\0junk" would end at its
    // first character and append nothing, leaving a valid call that is routed.
    page.simulate_ipc(call + "\0junk"s);
    page.simulate_ipc(call + "\0"s);
    page.simulate_ipc(call + "junk");
    ASSERT_EQ(page.scripts_run().size(), 3u);
    EXPECT_THAT(page.scripts_run()[0], HasSubstr("invalid literal; last read: '"));
    EXPECT_THAT(page.scripts_run()[0], HasSubstr("<U+0000>'; expected end of input"));
    // The error is reported at the NUL itself, so it reads the same whether or not anything
    // follows.
    EXPECT_EQ(page.scripts_run()[0], page.scripts_run()[1]);
    EXPECT_THAT(page.scripts_run()[2], HasSubstr("j'; expected end of input"));
    EXPECT_EQ(core.answers.size(), 0u);
}

// The routing table: who answers which call, and with what.
TEST(IpcEntry, RoutesByLocalityRuleAndCommand) {
    struct Row {
        std::string name;
        std::vector<config::RemoteAccessRule> rules;
        std::string url;
        Json fields;
        std::string expected;  // the error text; empty: the module dispatcher took it
    };
    const Json plugin_call = {{"cmd", "plugin:store|load"}};
    // No plugin is installed, so "plugin store not found" proves that a call got past the scope,
    // whereas "Not allowed by the scope" means it was stopped there. Likewise "not implemented"
    // shows that an application command reached the handler the builder starts with. Local means
    // the scheme, host and port of the app URL; path and query do not count. "plugin:" yields an
    // empty plugin name, hence the two spaces in its text.
    std::vector<Row> rows{
        {"local application command", {}, "https://app.example.com/any/path?q", {{"cmd", "hello"}},
         "not implemented"},
        {"local plugin call", {}, "https://app.example.com/", plugin_call, "plugin store not found"},
        {"bare prefix", {}, "https://app.example.com/", {{"cmd", "plugin:"}}, "plugin  not found"},
        {"capital prefix is an application command", {}, "https://app.example.com/", {{"cmd", "Plugin:x|y"}},
         "not implemented"},
        {"local module call", {}, "https://app.example.com/", {{"cmd", "x"}, {"__zavikModule", "Updater"}},
         "The `Updater` module is not enabled. You must enable one of its APIs in the allowlist."},
        {"remote without a rule", {}, "https://other.example.com/p", {{"cmd", "hello"}},
         "Scope not defined for window `main` and URL `https://other.example.com/p`."},
        {"plain http is remote", {}, "http://app.example.com/", {{"cmd", "hello"}},
         "Scope not defined for window `main` and URL `http://app.example.com/`."},
        {"another port is remote", {}, "https://app.example.com:8443/", {{"cmd", "hello"}},
         "Scope not defined for window `main` and URL `https://app.example.com:8443/`."},
        {"rule without API: module", {rule("other.example.com", false)}, "https://other.example.com/",
         {{"cmd", "x"}, {"__zavikModule", "Os"}}, "Not allowed by the scope"},
        {"rule without API: plugin not named", {rule("other.example.com", false)}, "https://other.example.com/",
         plugin_call, "Not allowed by the scope"},
        {"rule without API: plugin named", {rule("other.example.com", false, {"store"})},
         "https://other.example.com/", plugin_call, "plugin store not found"},
        {"rule without API: doubled prefix", {rule("other.example.com", false, {"store"})},
         "https://other.example.com/", {{"cmd", "plugin:plugin:store|x"}}, "plugin store not found"},
        {"rule without API: application command", {rule("other.example.com", false)}, "https://other.example.com/",
         {{"cmd", "hello"}}, "not implemented"},
        {"rule with API: module", {rule("other.example.com", true)}, "https://other.example.com/",
         {{"cmd", "x"}, {"__zavikModule", "Updater"}},
         "The `Updater` module is not enabled. You must enable one of its APIs in the allowlist."},
    };
    for (auto& row : rows) {
        // Each row gets a fresh core, since the rules are fixed at construction and only() expects
        // a single answer.
        Core core(row.rules);
        auto created = core.window(row.url);
        core.webview(created).simulate_ipc(core.call(row.fields));
        auto answer = core.answers.only();
        EXPECT_EQ(error_text(answer), row.expected) << row.name;
        EXPECT_EQ(answer.callback, 1u) << row.name;
        EXPECT_EQ(answer.error, 2u) << row.name;
        EXPECT_EQ(answer.window, created.dispatcher.window_id()) << row.name;
    }
}

TEST(IpcEntry, PageLoadNoticeRunsTheHookForEveryPage) {
    Core core;
    auto remote = core.window("https://other.example.com/", "main");
    auto& page = core.webview(remote);
    page.simulate_ipc(core.call({{"cmd", "__initialized"}, {"url", "https://other.example.com/"}}));
    page.simulate_ipc(core.call({{"cmd", "__initialized"}, {"url", 5}}));
    page.simulate_ipc(core.call({{"cmd", "__initialized"}}));
    // Three notices were posted but only the first has a string url; the number 5 and the missing
    // field never reach the hook. No rule covers this remote page, so the notice does not depend
    // on one.
    EXPECT_EQ(core.page_loads, std::vector<std::string>{"https://other.example.com/"});
    // Neither a notice nor its failure answers the page.
    EXPECT_EQ(core.answers.size(), 0u);
    EXPECT_TRUE(page.scripts_run().empty());

    core::WindowHandle handle(remote, *core.app);
    core::InvokePayload payload;
    payload.cmd = "__initialized";
    payload.invoke_key = core.manager->invoke_key();
    // Calling the entry directly returns the error that the page path keeps silent, so its text
    // can be checked here.
    auto result = core::window_on_message(handle, payload);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "JSON error: missing field `url`");
}

// Every key besides the five known ones reaches the handler as sent.
TEST(IpcEntry, ArgumentsAreTheOtherKeysInOrder) {
    Core core;
    Json seen;
    std::string command;
    auto created = core.window("https://app.example.com/");
    // Replace the application handler for this core only.
    auto builder = core::new_application_builder();
    // The handler captures seen and command by reference, so both are declared before the builder
    // and outlive the manager that holds it.
    builder.invoke_handler = [&](core::IpcCall call) {
        seen = call.arguments;
        command = call.command;
        core::reply_with_result(std::move(call.reply), CallReply(Json(true)));
    };
    builder.responder = core.answers.responder();
    builder.state->manage(core::ipc_scope_from_settings(*core.manager->settings()));
    config::GeneratedContext context = config::generated_context();
    // The same settings are used as in the first core, so the app URL matches and the page still
    // counts as local.
    context.settings = *core.manager->settings();
    auto manager = core::new_core_manager(std::move(context), core::take_core_manager_parts(builder));
    core::ApplicationHandle app = core::make_application_handle(core.harness.runtime, manager);
    // The window's own handler is bound to core.app, so the message is passed to the second
    // application directly. It must carry the second manager's key.
    core::handle_ipc_message(app, created,
                             R"({"z":1,"cmd":"go","a":{"b":[1]},"callback":1,"error":2,"z":3,"__ZAVIK_INVOKE_KEY__":")" +
                                 manager->invoke_key() + R"("})");
    EXPECT_EQ(command, "go");
    // The repeated z keeps its first position but takes its last value, 3. Having z before a shows
    // that the order sent is kept rather than sorted.
    EXPECT_EQ(seen.dump(), R"({"z":3,"a":{"b":[1]}})");
    // The handler reads plain JSON: an array of bytes is an ordinary array.
    EXPECT_TRUE(seen["a"]["b"].is_array());
    EXPECT_EQ(seen["a"]["b"].size(), 1u);
}

TEST(IpcEntry, DefaultResponderAnswersThePageWithTheErrorScript) {
    Core core({}, /*default_responder=*/true);
    auto created = core.window("https://app.example.com/");
    auto& page = core.webview(created);
    page.simulate_ipc(core.call({{"cmd", "hello"}}));
    ASSERT_EQ(page.scripts_run().size(), 1u);
    // 2 is the error id that call() sends, so the reply goes to the error function and not to
    // window["_1"].
    EXPECT_THAT(page.scripts_run()[0], HasSubstr("window[\"_2\"]"));
    EXPECT_THAT(page.scripts_run()[0], HasSubstr("\"not implemented\""));
}

}  // namespace
