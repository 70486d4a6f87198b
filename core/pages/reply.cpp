#include "core/pages/reply.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/decode_error.hpp"
#include "base/fatal.hpp"
#include "base/log.hpp"
#include "base/memory_budget.hpp"
#include "base/script_json_size.hpp"
#include "base/stage_probe.hpp"
#include "base/held_buffer.hpp"
#include "core/events/page_share.hpp"
#include "runtime/dispatch.hpp"

namespace zavik::core {

namespace {

// Whether the value's JSON text goes to the page as "JSON.parse('...')".
bool wants_parse_form(std::string_view json_text) {
    const bool container = !json_text.empty() && (json_text.front() == '{' || json_text.front() == '[');
    // A "__proto__" key in an object literal sets the object's prototype;
    // JSON.parse makes it an ordinary property, as the page expects.
    return container &&
           (json_text.size() > kParseFormThreshold || json_text.find("__proto__") != std::string_view::npos);
}

constexpr std::string_view kParseOpen = "JSON.parse('";
constexpr std::string_view kParseClose = "')";

bool parse_form_special(char c) { return c == '\\' || c == '\''; }

// Turns the JSON text that `text` holds from `at` on into the
// "JSON.parse('...')" form when it wants that form and the form stays below
// the limit. In place: a large reply is never held twice, and a string with
// room reserved for the form is not even moved to a new buffer.
void to_parse_form_in_place(std::string& text, std::size_t at, std::size_t limit) {
    const std::string_view json_text = std::string_view(text).substr(at);
    if (!wants_parse_form(json_text)) return;
    // A plain scan: find_first_of looks each byte up in the set with a call
    // of its own.
    const auto specials = static_cast<std::size_t>(std::count_if(json_text.begin(), json_text.end(), parse_form_special));
    const std::size_t length = json_text.size();
    const std::size_t form_size = kParseOpen.size() + length + specials + kParseClose.size();
    if (form_size >= limit) return;
    text.resize(at + form_size);
    char* const argument = text.data() + at;
    std::memcpy(argument + form_size - kParseClose.size(), kParseClose.data(), kParseClose.size());
    if (specials == 0) {
        std::memmove(argument + kParseOpen.size(), argument, length);
    } else {
        // Back to front, so that every byte is read before it is overwritten.
        std::size_t to = kParseOpen.size() + length + specials;
        for (std::size_t from = length; from > 0;) {
            const char c = argument[--from];
            argument[--to] = c;
            if (parse_form_special(c)) argument[--to] = '\\';
        }
    }
    std::memcpy(argument, kParseOpen.data(), kParseOpen.size());
}

constexpr std::string_view kCallOpen = "\n    if (window[\"_";
constexpr std::string_view kCallMiddle = "\"]) {\n      window[\"_";
constexpr std::string_view kCallArgument = "\"](";
constexpr std::string_view kWarnOpen = ")\n    } else {\n      console.warn(\"[ZAVIK] Couldn't find callback id ";
constexpr std::string_view kWarnClose =
    " in window. This happens when the app is reloaded while an asynchronous operation is still running.\")\n    }";

// The script's own bytes around the value and its three copies of the id.
std::size_t script_frame_size(CallbackFn id) {
    return kCallOpen.size() + kCallMiddle.size() + kCallArgument.size() + kWarnOpen.size() + kWarnClose.size() +
           3 * std::to_string(id).size();
}

constexpr std::string_view kLogTarget = "zavik::reply";

// The fixed text for a failure to build or deliver an answer.
std::string_view failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        return kAnswerOutOfMemoryText;
    } catch (...) {
        return kAnswerFailedText;
    }
}

}  // namespace

std::string callback_argument(std::string json_text, std::size_t limit) {
    to_parse_form_in_place(json_text, 0, limit);
    return json_text;
}

std::expected<std::string, ApiError> callback_script(CallbackFn id, const base::Json& value) {
    const std::string number = std::to_string(id);
    std::string script;
    script += kCallOpen;
    script += number;
    script += kCallMiddle;
    script += number;
    script += kCallArgument;
    // The value's text is written in place, with room for its parse form and
    // the rest of the script, so a large reply is held in one buffer from
    // its writing to the webview. Strict about UTF-8: a text that is not
    // UTF-8 fails rather than reaching the page altered.
    const std::size_t argument_at = script.size();
    const std::size_t rest = kParseOpen.size() + kParseClose.size() + kWarnOpen.size() + number.size() + kWarnClose.size();
    try {
        base::append_script_json_strict(script, value, rest);
    } catch (const base::Json::exception& e) {
        return std::unexpected(ApiError{ApiError::Json{base::DecodeError{e.what()}}});
    }
    to_parse_form_in_place(script, argument_at, kParseFormLimit);
    script += kWarnOpen;
    script += number;
    script += kWarnClose;
    return script;
}

std::expected<std::string, ApiError> callback_script_text(CallbackFn id, std::string_view text) {
    return callback_script(id, base::Json(std::string(text)));
}

ReplyHandle::ReplyHandle(std::shared_ptr<const ReplyResponder> responder, ReplyWindowId window, CallbackFn callback,
                         CallbackFn error)
    : responder_(std::move(responder)), window_(window), callback_(callback), error_(error) {}

ReplyHandle::ReplyHandle(ReplyHandle&& other) noexcept
    : responder_(std::exchange(other.responder_, nullptr)),
      admitted_(std::move(other.admitted_)),
      window_(other.window_),
      callback_(other.callback_),
      error_(other.error_) {}

ReplyHandle& ReplyHandle::operator=(ReplyHandle&& other) noexcept {
    if (this != &other) {
        // The call this handle held must still be answered.
        ReplyHandle old(std::move(*this));
        responder_ = std::exchange(other.responder_, nullptr);
        admitted_ = std::move(other.admitted_);
        window_ = other.window_;
        callback_ = other.callback_;
        error_ = other.error_;
    }
    return *this;
}

ReplyHandle::~ReplyHandle() {
    if (!responder_) return;
    try {
        answer(std::unexpected(base::Json(std::string(kUnansweredCallText))));
    } catch (...) {
        // A destructor cannot report; the loop may already be gone at exit.
    }
}

namespace {
// The room handed on with the answer being given on this thread.
thread_local base::Reservation* t_answer_room = nullptr;
thread_local base::Reservation* t_admitted_room = nullptr;

struct AnswerRoomSlot {
    AnswerRoomSlot(base::Reservation* room, base::Reservation* admitted)
        : previous(std::exchange(t_answer_room, room)), previous_admitted(std::exchange(t_admitted_room, admitted)) {}
    ~AnswerRoomSlot() {
        t_answer_room = previous;
        t_admitted_room = previous_admitted;
    }
    base::Reservation* previous;
    base::Reservation* previous_admitted;
};
}  // namespace

base::Reservation take_answer_room() {
    if (t_answer_room == nullptr) return {};
    return std::move(*t_answer_room);
}

base::Reservation take_admitted_room() {
    if (t_admitted_room == nullptr) return {};
    return std::move(*t_admitted_room);
}

void ReplyHandle::answer(CallReply reply, base::Reservation held) {
    base::mark_call_stage(base::CallStage::answered);
    auto responder = std::exchange(responder_, nullptr);
    if (!responder || !*responder) return;
    try {
        AnswerRoomSlot slot(&held, &admitted_);
        (*responder)(window_, std::move(reply), callback_, error_);
    } catch (...) {
        // The handle is spent, so the failure is answered here or never.
        const std::string_view text = failure_text(std::current_exception());
        try {
            AnswerRoomSlot slot(nullptr, &admitted_);
            (*responder)(window_, std::unexpected(base::Json(std::string(text))), callback_, error_);
        } catch (...) {
            base::log_error(kLogTarget, "a call's answer could not be delivered");
        }
    }
}

void reply_with_result(ReplyHandle reply, CallReply result) { reply.answer(std::move(result)); }

void reply_with_held(ReplyHandle reply, CallReply result, base::Reservation held) {
    reply.answer(std::move(result), std::move(held));
}

void reject_call(ReplyHandle reply, std::string text) {
    reply_with_result(std::move(reply), std::unexpected(base::Json(std::move(text))));
}

void reject_call_text(ReplyHandle reply, std::string_view text) { reject_call(std::move(reply), std::string(text)); }

std::string answer_too_large_text(std::size_t script_bytes, std::size_t max_script_bytes, bool at_least) {
    return fmt::format("the answer is too large to reach the page: its script holds {}{} bytes, and the webview takes "
                       "at most {} in one script",
                       at_least ? "at least " : "", script_bytes, max_script_bytes);
}

void respond_in_window_held(const HeldScriptSink& sink, ReplyWindowId window, CallReply reply, CallbackFn callback,
                            CallbackFn error, std::size_t max_script_bytes, base::MemoryBudget* budget,
                            std::optional<base::Reservation> carried) {
    base::MemoryBudget& room = budget ? *budget : base::client_budget();
    // In the client's budget an answer is held in its page's share until
    // the page has run it: a page that stops running scripts meets its own
    // bound.
    const base::Share share = budget ? base::Share() : page_share(window);
    // The room the value's bytes hold goes on into its script.
    std::optional<base::Reservation> held;
    if (carried) {
        if (*carried) held = std::move(*carried);
    } else if (auto taken = take_answer_room()) {
        held = std::move(taken);
    }
    if (held && held->budget() != &room) held.reset();
    if (held) held->move_to(share);
    // The value's bytes stay held while its script is written beside them:
    // the script's room is asked on top of them, and what they held goes
    // back only once the value is gone.
    const std::uint64_t value_bytes = held ? held->bytes() : 0;
    // The room the call was admitted with comes first.
    base::Reservation admitted = take_admitted_room();
    if (admitted && admitted.budget() != &room) admitted.release();
    const bool was_admitted = static_cast<bool>(admitted);
    if (admitted) {
        admitted.move_to(share);
        if (held) {
            held->absorb(std::move(admitted));
        } else {
            held = std::move(admitted);
        }
    }
    // Whatever fails from here on, the error function is answered: with
    // the writer's, the size's or the budget's text when the script could
    // not be made, with a fixed text when making or handing it on threw.
    std::optional<std::string> script;
    std::optional<std::string> refusal;
    std::string_view fixed;
    try {
        const bool ok = reply.has_value();
        const base::Json& value = ok ? reply.value() : reply.error();
        const std::size_t shortest = script_frame_size(ok ? callback : error) + base::shortest_script_json_size(value);
        // Room for `bytes` of script beside the value; a small answer always
        // has it.
        auto admit_script = [&](std::uint64_t bytes) {
            const std::uint64_t total = value_bytes + bytes;
            if (!held) held = base::Reservation();
            if (held->bytes() >= total) return true;
            // A call that came through no door may still answer small,
            // from the floor.
            const base::Admission how{!was_admitted && room.is_small(bytes) ? base::Admit::floor : base::Admit::now};
            return base::admit(*held, total - held->bytes(), base::Account{&room, share}, how).has_value();
        };
        auto lacking = [&](std::uint64_t bytes) {
            const std::uint64_t total = value_bytes + bytes;
            const std::uint64_t have = held ? held->bytes() : 0;
            return room.exceeded_message(total > have ? total - have : 0);
        };
        if (shortest > max_script_bytes) {
            refusal = answer_too_large_text(shortest, max_script_bytes, true);
        } else if (!admit_script(shortest)) {
            refusal = lacking(shortest);
        } else if (auto built = callback_script(ok ? callback : error, value); !built) {
            refusal = built.error().message();
        } else if (built->size() > max_script_bytes) {
            refusal = answer_too_large_text(built->size(), max_script_bytes, false);
        } else if (!admit_script(built->capacity())) {
            // Escapes made it longer than its shortest form, past the room.
            refusal = lacking(built->capacity());
        } else {
            script = std::move(*built);
        }
    } catch (...) {
        fixed = failure_text(std::current_exception());
    }
    // The value is let go before anything else is made, and once it is
    // text, so that a large answer is not held beside its script while the
    // script travels on to the webview; its room goes with it, and the
    // script keeps exactly its own.
    reply = CallReply();
    if (script && held && held->bytes() > script->capacity()) held->shrink(held->bytes() - script->capacity());
    if (!script) {
        // The short error script goes: in the room the call was admitted
        // with (which holds at least a small answer), else unreserved.
        auto answer = refusal ? callback_script_text(error, *refusal) : callback_script_text(error, fixed);
        if (!answer) base::fatal("unable to serialize response string to json");
        script = std::move(*answer);
        refusal.reset();
        if (held && held->bytes() > script->capacity()) held->shrink(held->bytes() - script->capacity());
    }
    if (!sink) return;
    try {
        sink(window, std::move(*script), held ? std::move(*held) : base::Reservation());
    } catch (...) {
        // The script is gone with the failed send; the short one may pass.
        held.reset();
        auto answer = callback_script_text(error, failure_text(std::current_exception()));
        if (answer) sink(window, std::move(*answer), base::Reservation());
    }
}

void respond_in_window(const ScriptSink& sink, ReplyWindowId window, CallReply reply, CallbackFn callback,
                       CallbackFn error, std::size_t max_script_bytes, base::MemoryBudget* budget) {
    HeldScriptSink held;
    if (sink) {
        held = [&sink](ReplyWindowId w, std::string script, base::Reservation) { sink(w, std::move(script)); };
    }
    respond_in_window_held(held, window, std::move(reply), callback, error, max_script_bytes, budget);
}

std::shared_ptr<const ReplyResponder> make_window_responder(ScriptSink sink, std::size_t max_script_bytes) {
    return std::make_shared<const ReplyResponder>([sink = std::move(sink), max_script_bytes](
                                                      ReplyWindowId window, CallReply reply, CallbackFn callback,
                                                      CallbackFn error) {
        respond_in_window(sink, window, std::move(reply), callback, error, max_script_bytes);
    });
}

std::shared_ptr<const ReplyResponder> make_window_responder(HeldScriptSink sink, std::size_t max_script_bytes,
                                                            base::MemoryBudget* budget) {
    return std::make_shared<const ReplyResponder>([sink = std::move(sink), max_script_bytes, budget](
                                                      ReplyWindowId window, CallReply reply, CallbackFn callback,
                                                      CallbackFn error) {
        respond_in_window_held(sink, window, std::move(reply), callback, error, max_script_bytes, budget);
    });
}

ScriptSink loop_script_sink(const runtime::LoopContext& context) {
    return [context](ReplyWindowId window, std::string script) {
        using runtime::LoopMessage;
        using runtime::PageMessage;
        base::mark_call_stage(base::CallStage::reply_queued);
        (void)runtime::deliver_loop_message(
            context, LoopMessage{LoopMessage::ForPage{window, PageMessage{PageMessage::RunScript{std::move(script)}}}});
    };
}

}  // namespace zavik::core
