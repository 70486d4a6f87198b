#pragma once
// A message that a page posted, read from the webview's script value into
// the text the IPC handler gets. Its length is judged before anything is
// converted, its bytes are counted and reserved from the client's memory
// budget before they are copied, and they are copied once: the value is
// converted piece by piece straight into the text.
#include <jsc/jsc.h>

#include <cstdint>
#include <string>

#include "base/held_buffer.hpp"
#include "platform/toolkit/toolkit.hpp"

namespace zavik::platform::toolkit::gtk {

// How many UTF-16 units of the page's text are converted at a time.
inline constexpr std::uint64_t kMessagePieceUnits = std::uint64_t{1} << 20;

// How much of each end of a message that is not read (its page's room
// cannot hold it, it passes the message bound, it cannot be converted) is
// read, for its call's ids.
inline constexpr std::uint64_t kMessageEndUnits = 4096;

struct PageMessage {
    // `text` holds the message, its capacity counted in its page's room
    // from the read until it is handled; otherwise `unread` says why it was
    // not read.
    bool read = false;
    base::HeldBuffer text;
    UnreadPageMessage unread;
};

// "the call has N bytes, and a page message holds at most M" ("at least N"
// when only a lower bound is known).
std::string page_message_too_large_text(std::uint64_t bytes, bool exact, std::uint64_t most);
// What the page's console is told when a message cannot be read for want of
// memory, or at all (as for a call that cannot be read after it arrived).
inline constexpr const char* kMessageOutOfMemoryText = "out of memory while reading the call";
inline constexpr const char* kMessageUnreadableText = "the call could not be read";

// `value` is what the forwarder posted: the text itself, or (for a text
// longer than `most` UTF-16 units, which it does not post) that length and
// the text's two ends. Its bytes are admitted in `account` (its page's)
// before they are copied; when they cannot be, or the text is past `most`
// bytes or cannot be converted, only its ends are read.
PageMessage read_page_message(JSCValue* value, std::uint64_t most, const base::Account& account = {});

}  // namespace zavik::platform::toolkit::gtk
