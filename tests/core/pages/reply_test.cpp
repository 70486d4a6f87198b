#include "core/pages/reply.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/decode.hpp"
#include "base/memory_budget.hpp"

namespace {

using zavik::base::Json;
using namespace zavik::core;

struct Delivered {
    ReplyWindowId window;
    std::string script;
};

// A responder that records the scripts it would run, as the loop would.
struct RecordingSink {
    std::shared_ptr<std::vector<Delivered>> scripts = std::make_shared<std::vector<Delivered>>();
    std::shared_ptr<const ReplyResponder> responder() const {
        auto out = scripts;
        return make_window_responder([out](ReplyWindowId window, std::string script) {
            out->push_back({window, std::move(script)});
        });
    }
};

std::string expected_script(const std::string& id, const std::string& argument) {
    return "\n    if (window[\"_" + id + "\"]) {\n      window[\"_" + id + "\"](" + argument +
           ")\n    } else {\n      console.warn(\"[ZAVIK] Couldn't find callback id " + id +
           " in window. This happens when the app is reloaded while an asynchronous operation is still running.\")\n"
           "    }";
}

// An object whose compact JSON text is exactly `size` bytes: {"k":"xxx..."}.
Json object_of_size(std::size_t size) {
    const std::size_t overhead = std::string(R"({"k":""})").size();
    return Json{{"k", std::string(size - overhead, 'x')}};
}

bool node_on_path() { return std::system("node --version >/dev/null 2>&1") == 0; }

// Runs the callback script in node with window["_<id>"] recording what the
// page function receives; answers node's output.
std::string run_in_page(const std::string& script, CallbackFn id) {
    char path[] = "/tmp/reply_test_XXXXXX";
    int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    ::close(fd);
    {
        std::ofstream file(path);
        file << "const window = {};\n"
             << "window['_" << id << "'] = (v) => console.log(JSON.stringify({\n"
             << "  plainPrototype: Object.getPrototypeOf(v) === Object.prototype,\n"
             << "  own: Object.getOwnPropertyNames(v), value: v }));\n"
             << script << "\n";
    }
    std::string output;
    if (FILE* pipe = ::popen((std::string("node ") + path + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        ::pclose(pipe);
    }
    std::remove(path);
    return output;
}

TEST(CallbackScript, TemplateAndIds) {
    EXPECT_EQ(callback_script(0, Json{{"a", 1}}).value(), expected_script("0", R"({"a":1})"));
    EXPECT_EQ(callback_script(18446744073709551615ull, nullptr).value(),
              expected_script("18446744073709551615", "null"));
    EXPECT_EQ(callback_script_text(3, "it's").value(), expected_script("3", R"("it's")"));
}

TEST(CallbackScript, ArgumentForms) {
    const std::string exact = object_of_size(10240).dump();
    ASSERT_EQ(exact.size(), 10240u);
    const std::string over = object_of_size(10241).dump();
    const std::string long_text = Json(std::string(20000, 'a')).dump();
    const std::string long_array = Json(std::vector<int>(6000, 1)).dump();
    ASSERT_GT(long_array.size(), 10240u);

    struct Row {
        std::string json;
        bool parse_form;
    } rows[] = {
        {exact, false},
        {over, true},
        {long_array, true},
        {long_text, false},  // a string is never given to JSON.parse
        {"12345", false},
        {"true", false},
        {R"({"a":1})", false},
        // A small object with a "__proto__" key, also nested, goes through JSON.parse.
        {R"({"__proto__":{"admin":true}})", true},
        {R"([{"x":{"__proto__":1}}])", true},
        {R"("__proto__")", false},
    };
    for (const auto& row : rows) {
        std::string argument = callback_argument(row.json);
        if (row.parse_form) {
            EXPECT_EQ(argument, "JSON.parse('" + row.json + "')") << row.json.substr(0, 40);
        } else {
            EXPECT_EQ(argument, row.json) << row.json.substr(0, 40);
        }
    }
}

TEST(CallbackScript, ParseFormEscapesQuotesAndBackslashes) {
    Json value = object_of_size(10300);
    value["q"] = "it's a \"quote\" and a \\ backslash";
    std::string script = callback_script(1, value).value();
    EXPECT_NE(script.find(R"("q":"it\'s a \\"quote\\" and a \\\\ backslash")"), std::string::npos);
    EXPECT_NE(script.find("(JSON.parse('{\"k\":"), std::string::npos);
}

// The parse form is made where the text stands: given room, the text is
// neither copied nor moved to another buffer, escapes included.
TEST(CallbackScript, ParseFormIsMadeInPlace) {
    for (const std::string& json : {object_of_size(20000).dump(), std::string(R"({"__proto__":"it's \\ a 'q'"})")}) {
        std::string text = json;
        text.reserve(text.size() + 64);
        const char* buffer = text.data();
        std::string argument = callback_argument(std::move(text));
        EXPECT_EQ(argument.data(), buffer);
        std::string escaped;
        for (char c : json) {
            if (c == '\\' || c == '\'') escaped += '\\';
            escaped += c;
        }
        EXPECT_EQ(argument, "JSON.parse('" + escaped + "')");
    }
}

// A byte answer, held compact, gives the page the very script that the same
// numbers one JSON value each give: every byte value alone and together, the
// empty list, and a list long enough for the parse form.
TEST(CallbackScript, ByteAnswersAreTheirArraysOfNumbers) {
    std::vector<std::vector<std::uint8_t>> lists = {{}, std::vector<std::uint8_t>(12000)};
    std::vector<std::uint8_t> every(256);
    for (int b = 0; b < 256; ++b) {
        every[b] = static_cast<std::uint8_t>(b);
        lists.push_back({static_cast<std::uint8_t>(b)});
    }
    lists.push_back(every);
    for (std::size_t i = 0; i < lists[1].size(); ++i) lists[1][i] = static_cast<std::uint8_t>(i * 31 % 256);
    for (const auto& bytes : lists) {
        std::string numbers = "[";
        Json plain = Json::array();
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            numbers += (i ? "," : "") + std::to_string(bytes[i]);
            plain.push_back(bytes[i]);
        }
        numbers += "]";
        const std::string expected = expected_script("9", numbers.size() > kParseFormThreshold ? "JSON.parse('" + numbers + "')" : numbers);
        EXPECT_EQ(callback_script(9, zavik::base::byte_array(bytes)).value(), expected) << numbers.substr(0, 20);
        EXPECT_EQ(callback_script(9, plain).value(), expected) << numbers.substr(0, 20);
        EXPECT_EQ(callback_script(9, Json{{"data", zavik::base::byte_array(bytes)}}).value(),
                  callback_script(9, Json{{"data", plain}}).value());
    }
}

TEST(CallbackScript, ParseFormLimit) {
    const std::string json = R"({"__proto__":1})";
    const std::size_t parse_size = std::string("JSON.parse('')").size() + json.size();
    // The parse form must be shorter than the limit; otherwise the literal is used.
    EXPECT_EQ(callback_argument(json, parse_size + 1), "JSON.parse('" + json + "')");
    EXPECT_EQ(callback_argument(json, parse_size), json);
}

TEST(CallbackScript, LineTerminatorsAreEscaped) {
    const std::string text = "a\u2028b\u2029c";
    std::string small = callback_script(1, Json{{"t", text}}).value();
    EXPECT_NE(small.find(R"({"t":"a\u2028b\u2029c"})"), std::string::npos);
    EXPECT_EQ(small.find("\u2028"), std::string::npos);
    EXPECT_EQ(small.find("\u2029"), std::string::npos);

    Json big = object_of_size(10300);
    big["t"] = text;
    std::string parsed = callback_script(1, big).value();
    EXPECT_NE(parsed.find(R"("t":"a\\u2028b\\u2029c")"), std::string::npos);
    EXPECT_EQ(parsed.find("\u2028"), std::string::npos);
}

TEST(CallbackScript, InvalidUtf8FailsWithTheWritersText) {
    auto script = callback_script(1, Json("\xff"));
    ASSERT_FALSE(script.has_value());
    EXPECT_TRUE(script.error().is<ApiError::Json>());
    EXPECT_NE(script.error().message().find("invalid UTF-8"), std::string::npos);
}

TEST(CallbackScript, PageReceivesTheValueAsSent) {
    if (!node_on_path()) GTEST_SKIP() << "`node` is not on PATH";
    Json proto = {{"__proto__", {{"admin", true}}}, {"n", 1}};
    std::string out = run_in_page(callback_script(7, proto).value(), 7);
    EXPECT_EQ(out, R"({"plainPrototype":true,"own":["__proto__","n"],"value":{"__proto__":{"admin":true},"n":1}})"
                   "\n");

    Json big = object_of_size(10300);
    big["q"] = "it's \"q\" \\ \u2028";
    std::string big_out = run_in_page(callback_script(7, big).value(), 7);
    Json seen = Json::parse(big_out);
    EXPECT_EQ(seen["value"], big);

    // Bytes, as a literal and through JSON.parse.
    for (std::size_t size : {std::size_t{256}, std::size_t{5000}}) {
        std::vector<std::uint8_t> bytes(size);
        Json plain = Json::array();
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<std::uint8_t>(i % 256);
            plain.push_back(bytes[i]);
        }
        Json page = Json::parse(run_in_page(callback_script(7, zavik::base::byte_array(bytes)).value(), 7));
        EXPECT_EQ(page["value"], plain) << size;
    }
}

TEST(ReplyHandle, AnswersTheRightFunctionOnce) {
    RecordingSink sink;
    reply_with_result(ReplyHandle(sink.responder(), 4, 10, 11), CallReply(Json{{"ok", true}}));
    reply_with_result(ReplyHandle(sink.responder(), 4, 10, 11), std::unexpected(Json("bad")));
    reject_call(ReplyHandle(sink.responder(), 5, 20, 21), "plugin x not found");
    reject_call_text(ReplyHandle(sink.responder(), 5, 20, 21), "Not allowed by the scope");

    ASSERT_EQ(sink.scripts->size(), 4u);
    EXPECT_EQ((*sink.scripts)[0].window, 4u);
    EXPECT_EQ((*sink.scripts)[0].script, expected_script("10", R"({"ok":true})"));
    EXPECT_EQ((*sink.scripts)[1].script, expected_script("11", R"("bad")"));
    EXPECT_EQ((*sink.scripts)[2].window, 5u);
    EXPECT_EQ((*sink.scripts)[2].script, expected_script("21", R"("plugin x not found")"));
    EXPECT_EQ((*sink.scripts)[3].script, expected_script("21", R"("Not allowed by the scope")"));
}

TEST(ReplyHandle, UnwritableSuccessAnswersTheErrorFunction) {
    RecordingSink sink;
    reply_with_result(ReplyHandle(sink.responder(), 1, 2, 3), CallReply(Json{{"name", "\xff"}}));
    ASSERT_EQ(sink.scripts->size(), 1u);
    const std::string& script = (*sink.scripts)[0].script;
    EXPECT_EQ(script.rfind("\n    if (window[\"_3\"])", 0), 0u);
    EXPECT_NE(script.find("invalid UTF-8"), std::string::npos);
}

TEST(ReplyHandle, UnansweredHandleAnswersTheErrorFunction) {
    RecordingSink sink;
    { ReplyHandle dropped(sink.responder(), 1, 2, 3); }
    ASSERT_EQ(sink.scripts->size(), 1u);
    EXPECT_EQ((*sink.scripts)[0].script, expected_script("3", "\"" + std::string(kUnansweredCallText) + "\""));

    // Moving hands the duty on: only the last owner answers.
    sink.scripts->clear();
    {
        ReplyHandle first(sink.responder(), 1, 2, 3);
        ReplyHandle second(std::move(first));
        EXPECT_FALSE(first.pending());
        EXPECT_TRUE(second.pending());
        reply_with_result(std::move(second), CallReply(Json(1)));
        // A reply through a handle that has already answered is ignored.
        reply_with_result(std::move(second), CallReply(Json(2)));
        reject_call(std::move(first), "late");
    }
    ASSERT_EQ(sink.scripts->size(), 1u);
    EXPECT_EQ((*sink.scripts)[0].script, expected_script("2", "1"));

    // Assigning over a pending handle answers the call it held.
    sink.scripts->clear();
    {
        ReplyHandle held(sink.responder(), 1, 2, 3);
        held = ReplyHandle(sink.responder(), 1, 5, 6);
        ASSERT_EQ(sink.scripts->size(), 1u);
        EXPECT_NE((*sink.scripts)[0].script.find("window[\"_3\"]"), std::string::npos);
        reply_with_result(std::move(held), CallReply(Json(nullptr)));
    }
    ASSERT_EQ(sink.scripts->size(), 2u);
    EXPECT_EQ((*sink.scripts)[1].script, expected_script("5", "null"));
}

// What the webview cannot take as one script is refused with its size:
// before the script is written when even its shortest text is too long
// (a byte answer, whose text is known from its bytes), and by its length
// once written when escapes make it so.
TEST(ReplyHandle, AnswersTooLargeForOneScriptAreRefusedWithTheirSize) {
    auto responder_at = [](RecordingSink& sink, std::size_t most) {
        auto out = sink.scripts;
        return make_window_responder([out](ReplyWindowId window, std::string script) { out->push_back({window, std::move(script)}); },
                                     most);
    };
    const std::size_t frame = callback_script(7, nullptr).value().size() - 4;
    struct Case {
        Json value;
        std::size_t most;
        std::string text;  // empty: the answer goes through
    };
    const std::vector<Case> cases = {
        // 400 bytes of 200: 1601 bytes of text.
        {zavik::base::byte_array(std::vector<std::uint8_t>(400, 200)), frame + 1601, ""},
        {zavik::base::byte_array(std::vector<std::uint8_t>(400, 200)), frame + 1600,
         answer_too_large_text(frame + 1601, frame + 1600, true)},
        // 500 zeros: at least 1001 bytes, known before a byte is written.
        {zavik::base::byte_array(std::vector<std::uint8_t>(500, 0)), 1000, answer_too_large_text(frame + 1001, 1000, true)},
        // 300 quotes: 302 bytes at the shortest, 602 once escaped.
        {Json(std::string(300, '"')), frame + 602, ""},
        {Json(std::string(300, '"')), frame + 601, answer_too_large_text(frame + 602, frame + 601, false)},
        {Json{{"k", std::string(2000, 'x')}}, frame + 100, answer_too_large_text(frame + 2008, frame + 100, true)},
        // Counted to the byte, the comma between members included.
        {Json{{"k", std::string(2000, 'x')}, {"j", "y"}}, frame + 100, answer_too_large_text(frame + 2016, frame + 100, true)},
        // A key the call gave twice: the writer leaves out the mark and the
        // first value it holds, and so does the count: {"k":"x"}.
        {Json{{"k", "x"}, {zavik::base::repeat_mark("k"), std::string(4000, 'y')}}, frame + 9, ""},
    };
    for (const auto& c : cases) {
        RecordingSink sink;
        reply_with_result(ReplyHandle(responder_at(sink, c.most), 1, 7, 8), CallReply(c.value));
        ASSERT_EQ(sink.scripts->size(), 1u) << c.most;
        const std::string& script = (*sink.scripts)[0].script;
        if (c.text.empty()) {
            EXPECT_EQ(script, callback_script(7, c.value).value()) << c.most;
        } else {
            EXPECT_EQ(script, callback_script_text(8, c.text).value()) << c.most;
        }
    }
}

// A sink that throws still answers the error function once, with the fixed
// text (memory that runs out while the script is written: test_alloc_failure).
TEST(ReplyHandle, EveryCallIsAnsweredWhenDeliveringTheAnswerFails) {
    struct Throwing {
        int left;
        bool out_of_memory;
    };
    for (const Throwing t : {Throwing{1, true}, Throwing{1, false}, Throwing{2, true}}) {
        auto scripts = std::make_shared<std::vector<std::string>>();
        auto left = std::make_shared<int>(t.left);
        auto responder = make_window_responder([scripts, left, t](ReplyWindowId, std::string script) {
            if ((*left)-- > 0) {
                if (t.out_of_memory) throw std::bad_alloc();
                throw std::runtime_error("queue closed");
            }
            scripts->push_back(std::move(script));
        });
        reply_with_result(ReplyHandle(responder, 1, 2, 3), CallReply(Json{{"a", 1}}));
        ASSERT_EQ(scripts->size(), 1u) << t.left;
        EXPECT_EQ((*scripts)[0], callback_script_text(3, t.out_of_memory ? kAnswerOutOfMemoryText : kAnswerFailedText).value())
            << t.left;
    }
    // A responder of another kind that throws: the handle answers through
    // it once more with the fixed text.
    auto calls = std::make_shared<std::vector<CallReply>>();
    auto responder = std::make_shared<const ReplyResponder>([calls](ReplyWindowId, CallReply reply, CallbackFn, CallbackFn) {
        if (calls->empty() && reply) {
            calls->push_back(reply);
            throw std::bad_alloc();
        }
        calls->push_back(std::move(reply));
    });
    reply_with_result(ReplyHandle(responder, 1, 2, 3), CallReply(Json(1)));
    ASSERT_EQ(calls->size(), 2u);
    EXPECT_EQ((*calls)[1], CallReply(std::unexpect, Json(std::string(kAnswerOutOfMemoryText))));
}

}  // namespace

namespace {

// The room an answer's script holds in the budget: taken before the script
// is built, held by a held sink until it lets go, and the budget's text for
// an answer without room.
TEST(ReplyBudget, AnAnswerHoldsItsScriptsRoomUntilTheSinkLetsGo) {
    const std::string plain(2000, 'a');
    const std::string escaped(2000, '\x01');  // 6 bytes each in the script
    const struct {
        const char* name;
        std::uint64_t capacity;
        std::uint64_t held_before;
        std::string text;
        bool delivered;
    } cases[] = {
        {"fits", 4096, 0, plain, true},
        {"no room beside another holder", 4096, 3000, plain, false},
        {"escapes pass the room once built", 8192, 1, escaped, false},
        {"larger than the budget, even alone", 1024, 0, plain, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zavik::base::MemoryBudget budget(c.capacity);
        std::optional<zavik::base::Reservation> other;
        if (c.held_before) other = budget.try_reserve(c.held_before);
        std::vector<std::pair<std::string, zavik::base::Reservation>> got;
        HeldScriptSink sink = [&got](ReplyWindowId, std::string script, zavik::base::Reservation held) {
            got.emplace_back(std::move(script), std::move(held));
        };
        respond_in_window_held(sink, 1, CallReply(Json(c.text)), 7, 8, kMaxScriptBytes, &budget);
        ASSERT_EQ(got.size(), 1u);
        if (c.delivered) {
            EXPECT_NE(got[0].first.find("window[\"_7\"]("), std::string::npos);
            EXPECT_GE(got[0].second.bytes(), got[0].first.size());
            EXPECT_EQ(budget.reserved(), c.held_before + got[0].second.bytes());
        } else {
            EXPECT_NE(got[0].first.find("window[\"_8\"](\"the client's memory budget of " + std::to_string(c.capacity) +
                                        " bytes has no room for "),
                      std::string::npos);
            // The refusal's script keeps at most its own room.
            EXPECT_EQ(budget.reserved(), c.held_before + got[0].second.bytes());
            EXPECT_LE(got[0].second.bytes(), got[0].first.capacity());
            if (c.held_before > 1) {
                EXPECT_LE(budget.peak(), c.capacity);
            }
        }
        got.clear();
        EXPECT_EQ(budget.reserved(), c.held_before);
    }
}

}  // namespace
