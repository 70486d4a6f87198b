#pragma once
// Plain-text clipboard access for any thread. The system clipboard belongs to
// the loop thread (GTK's is not thread-safe), so a call from another thread
// runs there as a loop message and waits for its answer; the cell's mutex,
// held for the whole call, keeps such calls in the order they took it. A read
// from another thread never holds the loop up while the clipboard's owner
// takes its time: the loop asks and goes on, and the answer comes back later.
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "platform/toolkit/toolkit_bounds.hpp"
#include "runtime/loop_context.hpp"
#include "runtime/runtime_error.hpp"

namespace zavik::runtime {

// The clipboard service's description of a failure.
class ClipboardError {
public:
    explicit ClipboardError(std::string text) : text_(std::move(text)) {}
    const std::string& text() const { return text_; }
    // "ClipboardError: {text}"
    std::string message() const;
    // ClipboardError("text")
    std::string debug() const;

private:
    std::string text_;
};

// The service's text for a toolkit failure.
std::string clipboard_failure_text(const toolkit::ClipboardFailure& failure);

// One per process, made with the runtime's stores.
struct ClipboardCell {
    explicit ClipboardCell(LoopContext loop) : context(std::move(loop)) {}
    std::mutex mutex;
    LoopContext context;
};

// On success the text is always present: a clipboard without text fails with
// the content-not-available text.
std::expected<std::optional<std::string>, RuntimeError> clipboard_read_text(ClipboardCell& cell);
// The text is moved to the clipboard, never copied on its way.
std::expected<void, RuntimeError> clipboard_write_text(ClipboardCell& cell, std::string text);
// The refusal of a text of `bytes` bytes, past the clipboard's bound: for
// callers that judge a text's size before they hold a copy of it.
inline bool clipboard_text_fits(std::size_t bytes) { return bytes <= toolkit::kMaxClipboardTextBytes; }
RuntimeError clipboard_text_too_large(std::size_t bytes);

}  // namespace zavik::runtime
