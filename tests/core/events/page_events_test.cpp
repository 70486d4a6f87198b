#include "core/events/page_events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/endpoints/event.hpp"
#include "core/events/event.hpp"

namespace zavik::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using runtime::PageListenerKey;

TEST(PageListenerTable, RemoveTakesTheIdFromTheFirstKeyOnly) {
    runtime::PageListenerTable table;
    add_page_listener(table, std::nullopt, "a", 5);
    add_page_listener(table, std::string("main"), "a", 5);
    add_page_listener(table, std::nullopt, "b", 6);
    add_page_listener(table, std::nullopt, "b", 5);

    remove_page_listener(table, 5);  // (none, "a") is first in table order
    EXPECT_FALSE(has_page_listener(table, std::nullopt, "a")) << "an emptied key goes";
    EXPECT_TRUE(has_page_listener(table, std::string("main"), "a"));
    EXPECT_THAT(table.listeners[(PageListenerKey{std::nullopt, "b"})], ElementsAre(5, 6));

    remove_page_listener(table, 99);  // never handed out
    EXPECT_EQ(table.listeners.size(), 2u);
}

TEST(PageScriptsText, ListenScriptWritesTheRecord) {
    EXPECT_EQ(listen_script("L", "'evt'", 42, std::string("main"), "window['_7']"),
              "\n"
              "    (function () {\n"
              "      if (window['L'] === void 0) {\n"
              "        Object.defineProperty(window, 'L', { value: Object.create(null) });\n"
              "      }\n"
              "      if (window['L']['evt'] === void 0) {\n"
              "        Object.defineProperty(window['L'], 'evt', { value: [] });\n"
              "      }\n"
              "      const eventListeners = window['L']['evt']\n"
              "      const listener = {\n"
              "        id: 42,\n"
              "        windowLabel: 'main',\n"
              "        handler: window['_7']\n"
              "      };\n"
              "      eventListeners.push(listener);\n"
              "    })()\n"
              "  ");
    EXPECT_THAT(listen_script("L", "'evt'", 1, std::nullopt, "h"), HasSubstr("windowLabel: null,\n"));
}

TEST(PageScriptsTextDeathTest, ListenScriptRefusesALabelBreakingTheRule) {
    EXPECT_EXIT(listen_script("L", "'e'", 1, std::string("x'); alert(1); ('"), "h"), ::testing::ExitedWithCode(101),
                "Window label must include only alphanumeric characters");
}

TEST(PageScriptsText, UnlistenScript) {
    EXPECT_EQ(unlisten_script("L", "evt", 3),
              "\n"
              "      (function () {\n"
              "        const listeners = (window['L'] || {})['evt']\n"
              "        if (listeners) {\n"
              "          const index = window['L']['evt'].findIndex(e => e.id === 3)\n"
              "          if (index > -1) {\n"
              "            window['L']['evt'].splice(index, 1)\n"
              "          }\n"
              "        }\n"
              "      })()\n"
              "    ");
}

TEST(EmitPayloads, WriteTheirJson) {
    struct Case {
        EmitPayload payload;
        std::string json;
    };
    const runtime::PhysicalSize size{1920, 1080};
    const std::filesystem::path paths[] = {"/a b", "/c\u2028d"};
    const Case cases[] = {
        {emit_payload_none(), "null"},
        {emit_payload_text("dark"), "\"dark\""},
        {emit_payload_json(std::nullopt), "null"},
        {emit_payload_json(base::Json{{"k", {1, 2}}}), R"({"k":[1,2]})"},
        {emit_payload_physical_size(size), R"({"width":1920,"height":1080})"},
        {emit_payload_physical_position({-8, 3}), R"({"x":-8,"y":3})"},
        {emit_payload_scale_change(1.5, size), R"({"scaleFactor":1.5,"size":{"width":1920,"height":1080}})"},
        {emit_payload_paths(paths), R"(["/a b","/c\u2028d"])"},
        {emit_payload_window_created(std::string("w2")), R"({"label":"w2"})"},
        {emit_payload_window_created(std::nullopt), "null"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.payload.has_value()) << c.json;
        EXPECT_EQ(*c.payload, c.json);
    }
}

TEST(EmitPayloads, PathThatIsNotUnicodeFails) {
    const std::filesystem::path paths[] = {"/ok", "/bad\xff"};
    auto payload = emit_payload_paths(paths);
    ASSERT_FALSE(payload);
    EXPECT_THAT(payload.error().message(), HasSubstr("path contains invalid UTF-8 characters"));
}

// Windows whose deliveries are recorded; one can be made to fail.
struct FakeWindows {
    std::vector<std::pair<std::string, std::string>> delivered;
    std::vector<PageWindow> windows;

    // References from add() stay valid.
    FakeWindows() { windows.reserve(8); }

    PageWindow& add(std::string label, bool fails = false) {
        auto table = std::make_shared<runtime::PageListenerTable>();
        windows.push_back(PageWindow{label, table, [this, label, fails](std::string script)
                                         -> std::expected<void, runtime::RuntimeError> {
                                         if (fails) {
                                             return std::unexpected(runtime::RuntimeError(
                                                 runtime::RuntimeError::FailedToSendMessage{}));
                                         }
                                         delivered.emplace_back(label, std::move(script));
                                         return {};
                                     }});
        return windows.back();
    }
    EmitTargets targets() const { return EmitTargets{"F", windows}; }
    std::vector<std::string> labels() const {
        std::vector<std::string> out;
        for (const auto& [label, script] : delivered) {
            out.push_back(label);
        }
        return out;
    }
};

TEST(Emits, ScriptCallsThePageEmitFunction) {
    auto args = make_emit_args("zavik://resize", std::string("main"), emit_payload_physical_size({1, 2}));
    ASSERT_TRUE(args);
    EXPECT_EQ(emit_script_text("F", *args),
              "(function () { const fn = window['F']; fn && fn({event: \"zavik://resize\", windowLabel: \"main\", "
              "payload: {\"width\":1,\"height\":2}}) })()");
}

TEST(Emits, EachFamilyChoosesItsWindows) {
    FakeWindows w;
    w.add("main");
    auto& b = w.add("b");
    auto& c = w.add("c");
    add_page_listener(*b.listeners, std::nullopt, "zavik://resize", 1);        // every source
    add_page_listener(*c.listeners, std::string("b"), "zavik://resize", 2);    // only b's events

    ASSERT_TRUE(emit_from_window(w.targets(), "main", "zavik://resize", emit_payload_none()));
    EXPECT_THAT(w.labels(), ElementsAre("b"));
    w.delivered.clear();
    ASSERT_TRUE(emit_from_window(w.targets(), "b", "zavik://resize", emit_payload_none()));
    EXPECT_THAT(w.labels(), ElementsAre("b", "c"));
    EXPECT_THAT(w.delivered[0].second, HasSubstr("windowLabel: \"b\""));

    w.delivered.clear();
    ASSERT_TRUE(emit_to_others(w.targets(), "b", "zavik://window-created", std::nullopt,
                               emit_payload_window_created(std::string("b"))));
    EXPECT_THAT(w.labels(), ElementsAre("main", "c"));
    EXPECT_THAT(w.delivered[0].second, HasSubstr("windowLabel: null, payload: {\"label\":\"b\"}"));

    w.delivered.clear();
    ASSERT_TRUE(emit_to_window(w.targets(), "c", "e", std::string("main"), emit_payload_none()));
    EXPECT_THAT(w.labels(), ElementsAre("c"));
    w.delivered.clear();
    ASSERT_TRUE(emit_to_window(w.targets(), "nobody", "e", std::string("main"), emit_payload_none()));
    EXPECT_TRUE(w.delivered.empty());

    ASSERT_TRUE(emit_to_all(w.targets(), "e", std::nullopt, emit_payload_none()));
    EXPECT_THAT(w.labels(), ElementsAre("main", "b", "c"));
}

TEST(Emits, OnlyWindowOfEmitToOthersGetsNothing) {
    FakeWindows w;
    w.add("main");
    ASSERT_TRUE(emit_to_others(w.targets(), "main", "e", std::nullopt, emit_payload_none()));
    EXPECT_TRUE(w.delivered.empty());
}

TEST(Emits, FirstFailedDeliveryEndsTheEmit) {
    FakeWindows w;
    w.add("a");
    w.add("b", /*fails=*/true);
    w.add("c");
    auto result = emit_to_all(w.targets(), "e", std::nullopt, emit_payload_none());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "runtime error: failed to send message to the webview");
    EXPECT_THAT(w.labels(), ElementsAre("a"));
}

TEST(Emits, UnwritablePayloadSendsNothing) {
    FakeWindows w;
    w.add("a");
    const std::filesystem::path paths[] = {"/bad\xff"};
    EXPECT_FALSE(emit_to_all(w.targets(), "zavik://file-drop", std::nullopt, emit_payload_paths(paths)));
    EXPECT_TRUE(w.delivered.empty());
}

// --- the event module --------------------------------------------------------

namespace ev = endpoints::event;

struct EventModule {
    FakeWindows w;
    SharedEventListeners listeners = new_event_listeners();

    EventModule() {
        w.add("main");
        w.add("other");
    }
    ev::EventContext context(std::size_t caller = 0) {
        return ev::EventContext{listeners, w.windows[caller], [this] { return w.windows; }};
    }
};

TEST(EventModule, ListenRegistersInPageAndTable) {
    EventModule m;
    auto answer = ev::event_cmd_run(ev::Listen{"evt", std::string("other"), 42}, m.context());
    ASSERT_TRUE(answer) << answer.error().render();
    auto id = answer->get<runtime::PageListenerId>();
    ASSERT_EQ(m.w.delivered.size(), 1u);
    const std::string& script = m.w.delivered[0].second;
    EXPECT_THAT(script, HasSubstr("window['" + m.listeners->listeners_object_name() + "']['evt']"));
    EXPECT_THAT(script, HasSubstr("id: " + std::to_string(id) + ","));
    EXPECT_THAT(script, HasSubstr("windowLabel: 'other',"));
    EXPECT_THAT(script, HasSubstr("handler: window['_42']"));
    EXPECT_TRUE(has_page_listener(*m.w.windows[0].listeners, std::string("other"), "evt"));
}

TEST(EventModule, UnlistenRemovesTheIdWhateverEventItNames) {
    EventModule m;
    auto id = ev::event_cmd_run(ev::Listen{"evt", std::nullopt, 1}, m.context())->get<runtime::PageListenerId>();
    auto answer = ev::event_cmd_run(ev::Unlisten{"another", id}, m.context());
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is_null());
    EXPECT_FALSE(has_page_listener(*m.w.windows[0].listeners, std::nullopt, "evt"));
    EXPECT_THAT(m.w.delivered.back().second, HasSubstr("['another'].findIndex(e => e.id === " + std::to_string(id)));
}

TEST(EventModule, FailedDeliveryRecordsNothing) {
    EventModule m;
    m.w.add("gone", /*fails=*/true);
    auto answer = ev::event_cmd_run(ev::Listen{"evt", std::nullopt, 1}, m.context(2));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().render(), "runtime error: failed to send message to the webview");
    EXPECT_TRUE(m.w.windows[2].listeners->listeners.empty());
}

TEST(EventModule, EmitReachesCoreHandlersThenPages) {
    EventModule m;
    std::vector<std::optional<std::string>> heard;
    add_event_listener(*m.listeners, "evt", std::string("other"),
                       [&](const ListenerEvent& e) { heard.push_back(e.payload); });

    ASSERT_TRUE(ev::event_cmd_run(ev::Emit{"evt", std::nullopt, base::Json{{"x", 1}}}, m.context(1)));
    EXPECT_THAT(heard, ElementsAre(std::optional<std::string>(R"({"x":1})")));
    EXPECT_THAT(m.w.labels(), ElementsAre("main", "other")) << "the emitting window's own page too";
    EXPECT_THAT(m.w.delivered[0].second,
                HasSubstr("fn({event: \"evt\", windowLabel: \"other\", payload: {\"x\":1}})"));

    m.w.delivered.clear();
    heard.clear();
    ASSERT_TRUE(ev::event_cmd_run(ev::Emit{"evt", std::string("main"), std::nullopt}, m.context(1)));
    EXPECT_THAT(heard, ElementsAre(std::nullopt));
    EXPECT_THAT(m.w.labels(), ElementsAre("main"));
    EXPECT_THAT(m.w.delivered[0].second, HasSubstr("payload: null"));

    m.w.delivered.clear();
    ASSERT_TRUE(ev::event_cmd_run(ev::Emit{"evt", std::string("nobody"), std::nullopt}, m.context(1)));
    EXPECT_TRUE(m.w.delivered.empty());
    EXPECT_EQ(heard.size(), 2u) << "core handlers run whatever the target";
}

}  // namespace
}  // namespace zavik::core
