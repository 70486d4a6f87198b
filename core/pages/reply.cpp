#include "core/pages/reply.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/decode_error.hpp"
#include "base/fatal.hpp"
#include "base/stage_probe.hpp"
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

std::string parse_form_of(std::string_view json_text) {
    std::string parse_form;
    parse_form.reserve(json_text.size() + json_text.size() / 8 + 16);
    parse_form += "JSON.parse('";
    // A plain scan: find_first_of looks each byte up in the set with a call
    // of its own.
    const auto special = [](char c) { return c == '\\' || c == '\''; };
    auto copied = json_text.begin();
    for (auto at = std::find_if(copied, json_text.end(), special); at != json_text.end();
         at = std::find_if(at + 1, json_text.end(), special)) {
        parse_form.append(copied, at);
        parse_form += '\\';
        copied = at;
    }
    parse_form.append(copied, json_text.end());
    parse_form += "')";
    return parse_form;
}

// The "JSON.parse('...')" form when the text wants it and it stays below
// the limit; none when the text goes to the page as it stands.
std::optional<std::string> parse_form_within(std::string_view json_text, std::size_t limit) {
    if (!wants_parse_form(json_text)) return std::nullopt;
    std::string parse_form = parse_form_of(json_text);
    if (parse_form.size() >= limit) return std::nullopt;
    return parse_form;
}

}  // namespace

std::string callback_argument(std::string json_text, std::size_t limit) {
    if (auto parse_form = parse_form_within(json_text, limit)) return std::move(*parse_form);
    return json_text;
}

std::expected<std::string, ApiError> callback_script(CallbackFn id, const base::Json& value) {
    const std::string number = std::to_string(id);
    std::string script;
    script += "\n    if (window[\"_";
    script += number;
    script += "\"]) {\n      window[\"_";
    script += number;
    script += "\"](";
    // The value's text is written in place, so a large reply is held in
    // one buffer from its writing to the webview. Strict about UTF-8: a text
    // that is not UTF-8 fails rather than reaching the page altered.
    const std::size_t argument_at = script.size();
    try {
        base::append_script_json_strict(script, value);
    } catch (const base::Json::exception& e) {
        return std::unexpected(ApiError{ApiError::Json{base::DecodeError{e.what()}}});
    }
    if (auto parse_form = parse_form_within(std::string_view(script).substr(argument_at), kParseFormLimit)) {
        script.resize(argument_at);
        script += *parse_form;
    }
    script += ")\n    } else {\n      console.warn(\"[ZAVIK] Couldn't find callback id ";
    script += number;
    script += " in window. This happens when the app is reloaded while an asynchronous operation is still running.\")\n    }";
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
      window_(other.window_),
      callback_(other.callback_),
      error_(other.error_) {}

ReplyHandle& ReplyHandle::operator=(ReplyHandle&& other) noexcept {
    if (this != &other) {
        // The call this handle held must still be answered.
        ReplyHandle old(std::move(*this));
        responder_ = std::exchange(other.responder_, nullptr);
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

void ReplyHandle::answer(CallReply reply) {
    base::mark_call_stage(base::CallStage::answered);
    auto responder = std::exchange(responder_, nullptr);
    if (!responder || !*responder) return;
    (*responder)(window_, std::move(reply), callback_, error_);
}

void reply_with_result(ReplyHandle reply, CallReply result) { reply.answer(std::move(result)); }

void reject_call(ReplyHandle reply, std::string text) {
    reply_with_result(std::move(reply), std::unexpected(base::Json(std::move(text))));
}

void reject_call_text(ReplyHandle reply, std::string_view text) { reject_call(std::move(reply), std::string(text)); }

void respond_in_window(const ScriptSink& sink, ReplyWindowId window, CallReply reply, CallbackFn callback,
                       CallbackFn error) {
    const bool ok = reply.has_value();
    const base::Json& value = ok ? reply.value() : reply.error();
    auto script = callback_script(ok ? callback : error, value);
    if (!script) {
        script = callback_script_text(error, script.error().message());
        if (!script) base::fatal("unable to serialize response string to json");
    }
    if (sink) sink(window, std::move(*script));
}

std::shared_ptr<const ReplyResponder> make_window_responder(ScriptSink sink) {
    return std::make_shared<const ReplyResponder>(
        [sink = std::move(sink)](ReplyWindowId window, CallReply reply, CallbackFn callback, CallbackFn error) {
            respond_in_window(sink, window, std::move(reply), callback, error);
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
