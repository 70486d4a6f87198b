/*
 * Runs plain-text clipboard reads and writes on the loop thread and turns their failures into
 * RuntimeError values. A call made on the loop thread works at once and skips the cell's mutex;
 * from another thread it takes the mutex, delivers a job and blocks until the reply channel
 * answers or closes. Writes go through a shared helper that answers as soon as the operation
 * returns, while reads have their own path because their text arrives in a later callback.
 */
#include "runtime/clipboard.hpp"

#include <fmt/format.h>

#include "base/decode_error.hpp"
#include "platform/toolkit/toolkit_bounds.hpp"
#include "runtime/dispatch.hpp"

namespace zavik::runtime {

namespace {

RuntimeError clipboard_error(std::string text) {
    return RuntimeError(RuntimeError::Clipboard{base::BoxedError::from(ClipboardError(std::move(text)))});
}

constexpr const char* kWriteFailed = "Could not place the specified text to the clipboard";

std::string general_failure(std::string_view description) {
    return fmt::format("Unknown error while interacting with the clipboard: {}", description);
}

// Runs the operation on the loop thread: at once when called there, else as
// a job whose answer the caller waits for under the cell's mutex. The loop
// thread never takes the mutex, so it never waits for a worker.
template <class T, class Op>
std::expected<T, RuntimeError> on_loop_thread(ClipboardCell& cell, Op op) {
    if (cell.context.on_loop_thread()) {
        return op(cell.context.target->clipboard());
    }
    std::lock_guard lock(cell.mutex);
    using Answer = std::expected<T, RuntimeError>;
    auto context = cell.context;
    auto answer = deliver_and_wait<Answer>(cell.context, [&](ReplySender<Answer> sender) {
        // The builder is called once by deliver_and_wait, so moving op out of this frame is sound.
        // If the job is destroyed without running, its reply sender closes the channel and the
        // caller gets FailedToReceiveMessage.
        return LoopMessage(LoopMessage::Job{[context, op = std::move(op), reply = std::move(sender)]() mutable {
            reply.send(op(context.target->clipboard()));
        }});
    });
    // There are two layers of failure: this one means the job was not delivered or not answered,
    // while the operation's own error sits inside *answer.
    if (!answer) {
        return std::unexpected(std::move(answer.error()));
    }
    return std::move(*answer);
}

using ReadAnswer = std::expected<std::optional<std::string>, RuntimeError>;

ReadAnswer read_answer(toolkit::ClipboardText text) {
    if (!text) {
        return std::unexpected(clipboard_error(clipboard_failure_text(text.error())));
    }
    // The system's text ends at its first NUL.
    auto end = text->find('\0');
    // "ab\0cd" has its first NUL at index 2 and becomes "ab"; a text that starts with NUL comes
    // back present but empty.
    if (end != std::string::npos) {
        text->resize(end);
    }
    return std::optional<std::string>(std::move(*text));
}

}  // namespace

std::string ClipboardError::message() const { return "ClipboardError: " + text_; }
std::string ClipboardError::debug() const { return "ClipboardError(" + base::debug_quote(text_) + ")"; }

std::string clipboard_failure_text(const toolkit::ClipboardFailure& failure) {
    using K = toolkit::ClipboardFailure::Kind;
    switch (failure.kind) {
    case K::ContentNotAvailable:
        return "The clipboard contents were not available in the requested format or the clipboard is empty.";
    case K::NotSupported:
        return "The selected clipboard is not supported with the current system configuration.";
    case K::Occupied:
        return "The native clipboard is not accessible due to being held by another party.";
    case K::ConversionFailure:
        return "The image or the text that was about the be transferred to/from the clipboard could not be converted "
               "to the appropriate format.";
    case K::Unknown:
        break;
    }
    // Only this path uses the toolkit's description; the kinds handled above have fixed texts and
    // drop it.
    return general_failure(failure.description);
}

std::expected<std::optional<std::string>, RuntimeError> clipboard_read_text(ClipboardCell& cell) {
    // Waiting here for a reply would block the one thread that can produce it, so the loop thread
    // reads directly.
    if (cell.context.on_loop_thread()) {
        return read_answer(cell.context.target->clipboard().read_text());
    }
    // The loop thread only asks; it goes on with other events while the
    // clipboard's owner answers, and the answer comes back through the reply.
    std::lock_guard lock(cell.mutex);
    auto context = cell.context;
    auto answer = deliver_and_wait<ReadAnswer>(context, [&](ReplySender<ReadAnswer> sender) {
        return LoopMessage(LoopMessage::Job{[context, reply = std::move(sender)]() mutable {
            // The job ends once the request is made, so the reply sender moves on into the
            // callback. If that callback is destroyed uncalled, the channel closes and the waiting
            // thread wakes with an error.
            context.target->clipboard().request_text(
                [reply = std::move(reply)](toolkit::ClipboardText text) mutable {
                    reply.send(read_answer(std::move(text)));
                });
        }});
    });
    if (!answer) {
        return std::unexpected(std::move(answer.error()));
    }
    return std::move(*answer);
}


RuntimeError clipboard_text_too_large(std::size_t bytes) {
    return clipboard_error(
        fmt::format("the text has {} bytes, and the clipboard takes at most {}", bytes, toolkit::kMaxClipboardTextBytes));
}

std::expected<void, RuntimeError> clipboard_write_text(ClipboardCell& cell, std::string text) {
    // Checked before the text is handed to another thread; a text of exactly the maximum size
    // still passes.
    if (!clipboard_text_fits(text.size())) {
        return std::unexpected(clipboard_text_too_large(text.size()));
    }
    return on_loop_thread<void>(
        cell, [text = std::move(text)](toolkit::Clipboard& clipboard) mutable -> std::expected<void, RuntimeError> {
            if (!clipboard.write_text(std::move(text))) {
                return std::unexpected(clipboard_error(general_failure(kWriteFailed)));
            }
            return {};
        });
}

}  // namespace zavik::runtime
