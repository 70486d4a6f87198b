#pragma once
// Answers to page calls. Every answer is a short script run in the calling
// page that calls the page function registered as window["_<id>"].
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/memory_budget.hpp"
#include "core/errors/api_error.hpp"

namespace zavik::runtime {
struct LoopContext;
}


namespace zavik::core {

// The number of a page function, registered by the page as window["_<id>"].
using CallbackFn = std::uint64_t;
// The window a reply goes to (the runtime's window id).
using ReplyWindowId = std::uint64_t;

// Ok goes to the callback function, Err to the error function. An Err that
// stems from a failure always holds a JSON string: the failure's text.
using CallReply = std::expected<base::Json, base::Json>;

// Runs a script in one window's page. The core binds it to the event loop;
// a window that is gone drops the script.
using ScriptSink = std::function<void(ReplyWindowId window, std::string script)>;
// The same, with the room the script holds in the client's memory budget:
// the sink keeps `held` until the webview has the script (or drops it).
using HeldScriptSink = std::function<void(ReplyWindowId window, std::string script, base::Reservation held)>;

// A command's value with the room its bytes hold in the client's budget
// (file contents, child output, a response body): the room goes on with
// the value into its answer's script, never given back and asked again.
struct HeldValue {
    base::Json value;
    base::Reservation held;
};

// The reply responder: hands one answer to its window.
using ReplyResponder = std::function<void(ReplyWindowId window, CallReply reply, CallbackFn callback, CallbackFn error)>;

// What a call whose handle went away unanswered tells the page, so that no
// call stays pending for ever.
inline constexpr std::string_view kUnansweredCallText = "the command ended without answering the call";

// The answer channel of one page call. It answers at most once: the reply
// operations consume it, and a handle dropped without having answered
// answers the error function with kUnansweredCallText.
class ReplyHandle {
public:
    ReplyHandle(std::shared_ptr<const ReplyResponder> responder, ReplyWindowId window, CallbackFn callback,
                CallbackFn error);
    ReplyHandle(ReplyHandle&& other) noexcept;
    ReplyHandle& operator=(ReplyHandle&& other) noexcept;
    ReplyHandle(const ReplyHandle&) = delete;
    ReplyHandle& operator=(const ReplyHandle&) = delete;
    ~ReplyHandle();

    ReplyWindowId window() const { return window_; }
    CallbackFn callback() const { return callback_; }
    CallbackFn error() const { return error_; }
    // True while the call still waits for its answer.
    bool pending() const { return responder_ != nullptr; }
    // The room the call's answer was admitted with at the page's door: its
    // script takes it first, so an admitted call's answer always goes.
    void admit_answer(base::Reservation room) { admitted_ = std::move(room); }
    const base::Reservation& admitted() const { return admitted_; }

private:
    friend void reply_with_result(ReplyHandle reply, CallReply result);
    friend void reply_with_held(ReplyHandle reply, CallReply result, base::Reservation held);
    // Hands the reply to the responder once; later calls do nothing. The
    // default responder takes `held` on as the room of the answer's script.
    void answer(CallReply reply, base::Reservation held = {});

    std::shared_ptr<const ReplyResponder> responder_;
    base::Reservation admitted_;
    ReplyWindowId window_ = 0;
    CallbackFn callback_ = 0;
    CallbackFn error_ = 0;
};

// Answers the call with a success value or an error value.
void reply_with_result(ReplyHandle reply, CallReply result);
// The same, with the room that the value's bytes already hold.
void reply_with_held(ReplyHandle reply, CallReply result, base::Reservation held);
// The room handed on with the answer that the calling thread is giving to
// its responder right now (empty for any other): responders that build the
// answer's script take it on.
base::Reservation take_answer_room();
// The room the call was admitted with at its page's door (empty for a call
// that was not), handed to the responder with the answer being given.
base::Reservation take_admitted_room();
// Answers the error function with the text as a JSON string.
void reject_call(ReplyHandle reply, std::string text);
void reject_call_text(ReplyHandle reply, std::string_view text);

// The longest script the webview takes in one piece: its engine's longest
// string (2^31 - 1 characters, each at least one byte of ours).
inline constexpr std::size_t kMaxScriptBytes = (std::size_t{1} << 31) - 1;

// What the error function gets when an answer cannot be built: short and
// fixed, so that building its own script cannot fail for want of memory.
inline constexpr std::string_view kAnswerOutOfMemoryText = "out of memory while building the answer to the call";
inline constexpr std::string_view kAnswerFailedText = "the answer to the call could not be built";

// "the answer is too large to reach the page: its script holds [at least ]N
// bytes, and the webview takes at most M in one script"
std::string answer_too_large_text(std::size_t script_bytes, std::size_t max_script_bytes, bool at_least);

// The default responder: builds the callback script for the reply and hands
// it to the sink. A value that cannot be written as JSON answers the error
// function with the writer's text instead; an answer whose script would pass
// `max_script_bytes` answers answer_too_large_text, before it is written
// when its shortest text is already too long. Any other failure to build or
// hand on the script (memory included) answers the error function with one
// of the fixed texts above: every call gets its one answer.
// The script's bytes are reserved from `budget` (null: the client's) before
// it is built, its shortest size first and the rest once its size is known,
// starting from `carried`, the room the value's bytes already hold (by
// default what take_answer_room hands on), and the room the call was
// admitted with at its page's door; an answer that finds no room answers
// the budget's text instead. What goes for certain: an admitted call's
// answer whose script fits the room it was admitted with (the budget's
// small_bytes at least); a call that came through no door may take the
// budget's floor for a small answer (is_small), and is refused as any other
// when the floor is full too. A refusal or a failure goes as the error
// function's short script, in the admitted room when there is one, else
// without a reservation. A plain sink's reservation ends when the sink
// returns, a held sink takes it on.
void respond_in_window(const ScriptSink& sink, ReplyWindowId window, CallReply reply, CallbackFn callback,
                       CallbackFn error, std::size_t max_script_bytes = kMaxScriptBytes,
                       base::MemoryBudget* budget = nullptr);
void respond_in_window_held(const HeldScriptSink& sink, ReplyWindowId window, CallReply reply, CallbackFn callback,
                            CallbackFn error, std::size_t max_script_bytes = kMaxScriptBytes,
                            base::MemoryBudget* budget = nullptr, std::optional<base::Reservation> carried = {});
// respond_in_window bound to a sink, shared by every call.
std::shared_ptr<const ReplyResponder> make_window_responder(ScriptSink sink,
                                                            std::size_t max_script_bytes = kMaxScriptBytes);
std::shared_ptr<const ReplyResponder> make_window_responder(HeldScriptSink sink,
                                                            std::size_t max_script_bytes = kMaxScriptBytes,
                                                            base::MemoryBudget* budget = nullptr);
// The sink of the running program: a RunScript page message through
// deliver_loop_message (at once on the loop thread, queued elsewhere). A
// failed send is dropped: the window or the loop is gone.
ScriptSink loop_script_sink(const runtime::LoopContext& context);

// Arrays and objects above this many bytes of JSON text reach the page
// through JSON.parse, which engines read faster than a large literal.
inline constexpr std::size_t kParseFormThreshold = 10240;
// A JavaScript string cannot be longer; above it the literal is used.
inline constexpr std::size_t kParseFormLimit = (std::size_t{1} << 30) - 2;

// The script that calls window["_<id>"] with the value, or warns on the
// page's console when the page no longer has that function. Fails only when
// the value cannot be written as JSON (invalid UTF-8 in a text).
std::expected<std::string, ApiError> callback_script(CallbackFn id, const base::Json& value);
// The same with a text, passed as a JSON string.
std::expected<std::string, ApiError> callback_script_text(CallbackFn id, std::string_view text);

// The argument text for a value's compact JSON text: the text itself, or
// "JSON.parse('...')" for a large array or object, and for any array or
// object whose text holds "__proto__": as a literal key it would set the
// object's prototype. The parse form is used only while shorter than `limit`.
std::string callback_argument(std::string json_text, std::size_t limit = kParseFormLimit);

}  // namespace zavik::core
