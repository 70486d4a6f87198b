// Plugin calls, page-load hooks and run-loop events through the store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/application/app.hpp"
#include "core/application/lifecycle.hpp"
#include "core/application/plugin_routing.hpp"
#include "tests/runtime/runtime_harness.hpp"

namespace {

using namespace zavik;

// One list shared by both plugins, the page-load hook and the reap step, so that their relative
// order can be compared.
struct Journal {
    std::vector<std::string> lines;
};

// Writes a line for each callback it gets. It holds the journal by reference, so the journal must
// outlive the plugin.
class Recorder final : public core::Plugin {
public:
    Recorder(std::string name, Journal& journal, bool fail = false)
        : name_(std::move(name)), journal_(journal), fail_(fail) {}
    std::string name() const override { return name_; }
    std::expected<void, std::string> initialize(const core::ApplicationHandle&, const base::Json& config) override {
        // Logged before the failure is returned, so a plugin that fails still leaves its init
        // line.
        journal_.lines.push_back(name_ + " init " + config.dump());
        if (fail_) return std::unexpected(std::string("no"));
        return {};
    }
    void page_loaded(const core::WindowHandle&, const core::PageLoadPayload& payload) override {
        journal_.lines.push_back(name_ + " page " + payload.url);
    }
    void run_event(const core::ApplicationHandle& app, const core::RunEvent& event) override {
        if (const auto* changed = event.get_if<core::RunEvent::WindowEvent>()) {
            // The table size is read during the event, which reveals whether a destroyed window
            // has already been removed.
            journal_.lines.push_back(name_ + " event " + changed->label + " windows " +
                                     std::to_string(core::window_labels(*app.manager()).size()));
        }
        if (event.is<core::RunEvent::Exit>()) journal_.lines.push_back(name_ + " exit");
    }
    void call(core::IpcCall& call) override {
        journal_.lines.push_back(name_ + " call " + call.command);
        // The reply handle is moved into the answer, so a call is answered here once and its
        // handle is not used again.
        core::reply_with_result(std::move(call.reply), core::CallReply(base::Json(true)));
    }

private:
    std::string name_;
    Journal& journal_;
    bool fail_;
};

// The journal and answers are declared before the manager and so outlive it, which matters because
// the plugins and the responder write to them. The lambdas capture this, so a fixture must stay
// where it was built.
struct Fixture {
    runtime::testing::Harness harness;
    Journal journal;
    std::vector<std::string> answers;
    core::SharedCoreManager manager;
    std::optional<core::ApplicationHandle> app;
    std::optional<runtime::CreatedWindow> created;

    explicit Fixture(bool failing_a = false) {
        auto builder = core::new_application_builder();
        // Registration order is the order in which the tests expect the plugins to be called: a,
        // then b.
        builder.plugins.register_plugin(std::make_unique<Recorder>("a", journal, failing_a));
        builder.plugins.register_plugin(std::make_unique<Recorder>("b", journal));
        builder.on_page_load = [this](core::WindowHandle, core::PageLoadPayload p) {
            journal.lines.push_back("hook page " + p.url);
        };
        builder.responder = std::make_shared<const core::ReplyResponder>(
            [this](core::ReplyWindowId, core::CallReply reply, core::CallbackFn, core::CallbackFn) {
                // Results and errors land in the same list as JSON text, so an error string keeps
                // its quotes in the expected rows.
                answers.push_back(reply ? reply->dump() : reply.error().dump());
            });
        auto context = config::generated_context();
        // Only b gets settings, and they must be in place before the context moves into the
        // manager. Plugin a is then initialised with null.
        context.settings.plugins["b"] = base::Json{{"k", 1}};
        manager = core::new_core_manager(std::move(context), core::take_core_manager_parts(builder));
        app.emplace(core::make_application_handle(harness.runtime, manager));
        created = *runtime::create_window_on_loop_thread(harness.runtime, runtime::testing::test_request("main"));
        manager->insert_window(core::WindowHandle(*created, *app));
    }
    core::IpcCall call(std::string command) {
        core::WindowHandle window(*created, *app);
        return core::IpcCall{window, manager->state(), std::move(command), base::Json::object(),
                             manager->reply_handle(window.window_id(), 1, 2)};
    }
};

TEST(PluginRouting, CommandRewriteAndUnknownNames) {
    Fixture f;
    struct Row {
        std::string command;
        std::string journal;  // empty: rejected
        std::string answer;
    };
    // The text after "plugin:" is split at "|": the first part names the plugin, the second is the
    // command, and more parts are dropped. So "plugin:b|mid|dropped" calls b with "mid", and
    // "plugin:a" calls a with an empty command. A repeated prefix is stripped too. With "plugin:"
    // the name is empty, which leaves two spaces in the message.
    std::vector<Row> rows{
        {"plugin:a|load", "a call load", "true"},
        {"plugin:a", "a call ", "true"},
        {"plugin:b|mid|dropped", "b call mid", "true"},
        {"plugin:plugin:a|x", "a call x", "true"},
        {"plugin:zz|x", "", "\"plugin zz not found\""},
        {"plugin:", "", "\"plugin  not found\""},
    };
    for (const auto& row : rows) {
        f.journal.lines.clear();
        f.answers.clear();
        core::route_plugin_call_locked(*f.manager, f.call(row.command));
        EXPECT_EQ(f.journal.lines, row.journal.empty() ? std::vector<std::string>{}
                                                       : std::vector<std::string>{row.journal})
            << row.command;
        // Exactly one answer is expected per row, also for an unknown plugin, so its caller is not
        // left waiting.
        EXPECT_EQ(f.answers, std::vector<std::string>{row.answer}) << row.command;
    }
}

TEST(PluginRouting, PageLoadHookRunsBeforeThePlugins) {
    Fixture f;
    core::run_page_load_hooks(*f.manager, core::WindowHandle(*f.created, *f.app), core::PageLoadPayload{"u"});
    EXPECT_EQ(f.journal.lines, (std::vector<std::string>{"hook page u", "a page u", "b page u"}));
}

TEST(PluginRouting, InitializationPassesConfigAndStopsAtTheFirstFailure) {
    Fixture ok;
    EXPECT_TRUE(core::initialize_plugins(*ok.manager, *ok.app));
    EXPECT_EQ(ok.journal.lines, (std::vector<std::string>{"a init null", "b init {\"k\":1}"}));

    // With a failing first, b must not be initialised at all: the journal holds a's line alone,
    // and the error wraps the plugin's own text "no".
    Fixture failing(/*failing_a=*/true);
    auto result = core::initialize_plugins(*failing.manager, *failing.app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "failed to initialize plugin `a`: no");
    EXPECT_EQ(failing.journal.lines, std::vector<std::string>{"a init null"});
}

TEST(Lifecycle, DestroyedWindowLeavesTheTableFirstAndLoopEndReapsAfterPlugins) {
    Fixture f;
    bool reaped = false;
    std::vector<std::string> seen_by_app;
    // The application's events go to a separate list as variant indexes, so this test does not fix
    // their order relative to the plugins' lines.
    auto callback = core::lifecycle_callback(
        *f.app, [&](const core::ApplicationHandle&, const core::RunEvent& e) { seen_by_app.push_back(std::to_string(e.value.index())); },
        [&] {
            f.journal.lines.push_back("reap");
            reaped = true;
        });
    using E = runtime::AppLifecycleEvent;
    // The fixture put "main" in the table, so a count of 0 in the plugins' lines proves the
    // removal came before they were told; otherwise they would log 1.
    callback(E{E::WindowChanged{"main", runtime::WindowStateEvent{runtime::WindowStateEvent::Destroyed{}}}});
    // The end of the loop reaches both plugins as an exit event, and the reap step runs only after
    // both have logged it.
    callback(E{E::LoopEnded{}});
    EXPECT_TRUE(reaped);
    EXPECT_EQ(f.journal.lines,
              (std::vector<std::string>{"a event main windows 0", "b event main windows 0", "a exit", "b exit", "reap"}));
    EXPECT_EQ(seen_by_app, (std::vector<std::string>{"2", "5"}));
}

}  // namespace
