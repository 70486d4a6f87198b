#include "platform/toolkit/gtk/gtk_page_message.hpp"

#include <glib.h>

#include <cmath>
#include <new>
#include <optional>

#include "platform/toolkit/gtk/gobject_ptr.hpp"

namespace zavik::platform::toolkit::gtk {

namespace {

using JsValue = gobject_ptr<JSCValue>;

// Run in the message's own script context (the UI process's, where the
// posted value lives), so that nothing of the text is converted to read its
// length or to cut it into pieces. A piece never ends between the two
// halves of a surrogate pair.
constexpr const char* kLengthFunction = "(function (s) { return s.length })";
constexpr const char* kPieceEndFunction =
    "(function (s, i, n) { let e = Math.min(s.length, i + n);"
    " if (e < s.length) { const c = s.charCodeAt(e - 1); if (c >= 0xD800 && c <= 0xDBFF) e += 1 }"
    " return e })";
constexpr const char* kPieceFunction = "(function (s, i, e) { return s.substring(i, e) })";

struct GBytesOwner {
    GBytes* bytes = nullptr;
    explicit GBytesOwner(GBytes* b) : bytes(b) {}
    GBytesOwner(const GBytesOwner&) = delete;
    GBytesOwner& operator=(const GBytesOwner&) = delete;
    ~GBytesOwner() {
        if (bytes) g_bytes_unref(bytes);
    }
    std::string_view view() const {
        if (!bytes) return {};
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        return data ? std::string_view(data, size) : std::string_view();
    }
};

class MessageReader {
public:
    explicit MessageReader(JSCValue* text) : text_(text), context_(jsc_value_get_context(text)) {}

    bool failed() const { return failed_; }

    std::optional<std::uint64_t> units() {
        auto length = call(function(length_, kLengthFunction), nullptr);
        return length ? number(length.get()) : std::nullopt;
    }

    // Where the piece that starts at `begin` ends; nothing on failure.
    std::optional<std::uint64_t> piece_end(std::uint64_t begin) {
        auto end = call(function(end_, kPieceEndFunction), &begin, kMessagePieceUnits);
        return end ? number(end.get()) : std::nullopt;
    }
    // The UTF-8 of units [begin, end).
    GBytes* piece(std::uint64_t begin, std::uint64_t end) {
        auto piece = call(function(piece_, kPieceFunction), &begin, end);
        if (!piece || !jsc_value_is_string(piece.get())) {
            failed_ = true;
            return nullptr;
        }
        GBytes* bytes = jsc_value_to_string_as_bytes(piece.get());
        if (!bytes) failed_ = true;
        return bytes;
    }

private:
    JSCValue* function(JsValue& slot, const char* code) {
        if (!slot && !failed_) {
            slot = JsValue::adopt(jsc_context_evaluate(context_, code, -1));
            if (!slot || !jsc_value_is_function(slot.get()) || caught()) {
                failed_ = true;
                slot.reset();
            }
        }
        return slot.get();
    }

    // Calls `fn` with the text and, when `begin` is given, two numbers.
    JsValue call(JSCValue* fn, const std::uint64_t* begin, std::uint64_t second = 0) {
        if (!fn || failed_) return {};
        JsValue result;
        if (begin) {
            result = JsValue::adopt(jsc_value_function_call(fn, JSC_TYPE_VALUE, text_, G_TYPE_DOUBLE,
                                                            static_cast<double>(*begin), G_TYPE_DOUBLE,
                                                            static_cast<double>(second), G_TYPE_NONE));
        } else {
            result = JsValue::adopt(jsc_value_function_call(fn, JSC_TYPE_VALUE, text_, G_TYPE_NONE));
        }
        if (!result || caught()) {
            failed_ = true;
            return {};
        }
        return result;
    }

    std::optional<std::uint64_t> number(JSCValue* value) {
        if (!jsc_value_is_number(value)) {
            failed_ = true;
            return std::nullopt;
        }
        double n = jsc_value_to_double(value);
        if (!(n >= 0) || n > 9.0e15) {
            failed_ = true;
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(n);
    }

    bool caught() {
        if (jsc_context_get_exception(context_) == nullptr) return false;
        jsc_context_clear_exception(context_);
        return true;
    }

    JSCValue* text_;
    JSCContext* context_;
    JsValue length_;
    JsValue end_;
    JsValue piece_;
    bool failed_ = false;
};

PageMessage refused(std::string text) {
    PageMessage out;
    out.unread.reason = std::move(text);
    return out;
}

// A message that is not read (its page's room cannot hold it, or it cannot
// be converted): the two ends of its text (the whole of a short one), which
// a few pages' worth of bytes hold.
PageMessage refused_for_room(MessageReader& reader, std::uint64_t units, std::uint64_t lacking, std::string text) {
    PageMessage out = refused(std::move(text));
    out.unread.lacking = lacking;
    auto take = [&reader](std::uint64_t begin, std::uint64_t end, std::string& into) {
        GBytesOwner piece(reader.piece(begin, end));
        if (!reader.failed()) into.assign(piece.view());
    };
    try {
        if (units <= 2 * kMessageEndUnits) {
            take(0, units, out.unread.head);
        } else {
            take(0, kMessageEndUnits, out.unread.head);
            take(units - kMessageEndUnits, units, out.unread.tail);
        }
    } catch (const std::bad_alloc&) {
        out.unread.head.clear();
        out.unread.tail.clear();
    }
    return out;
}

}  // namespace

std::string page_message_too_large_text(std::uint64_t bytes, bool exact, std::uint64_t most) {
    return "the call has " + std::string(exact ? "" : "at least ") + std::to_string(bytes) +
           " bytes, and a page message holds at most " + std::to_string(most);
}

namespace {

// The forwarder's word for a text it did not post: its length, or its
// length and its two ends.
PageMessage unposted(JSCValue* value, std::uint64_t most) {
    auto at_least = [most](JSCValue* length) {
        const double units = jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
        return units > 0 && std::isfinite(units) ? static_cast<std::uint64_t>(units) : most + 1;
    };
    if (!jsc_value_is_array(value)) return refused(page_message_too_large_text(at_least(value), false, most));
    auto at = [value](unsigned index) { return JsValue::adopt(jsc_value_object_get_property_at_index(value, index)); };
    PageMessage out = refused(page_message_too_large_text(at_least(at(0).get()), false, most));
    try {
        auto take = [](JSCValue* end, std::string& into) {
            if (!end || !jsc_value_is_string(end)) return;
            // At most kMessageEndUnits of the page's text each.
            GBytesOwner bytes(jsc_value_to_string_as_bytes(end));
            if (bytes.view().size() <= 3 * 2 * kMessageEndUnits) into.assign(bytes.view());
        };
        take(at(1).get(), out.unread.head);
        take(at(2).get(), out.unread.tail);
    } catch (const std::bad_alloc&) {
        out.unread.head.clear();
        out.unread.tail.clear();
    }
    return out;
}

}  // namespace

PageMessage read_page_message(JSCValue* value, std::uint64_t most, const base::Account& account) {
    if (!jsc_value_is_string(value)) return unposted(value, most);
    MessageReader reader(value);
    auto units = reader.units();
    if (!units) return refused(kMessageUnreadableText);
    // A text that is too long, or that cannot be converted or copied, is
    // refused with its two ends, read afresh, so that its call can still be
    // answered.
    auto unread = [value, units](std::string text) {
        MessageReader ends(value);
        return refused_for_room(ends, *units, 0, std::move(text));
    };
    // A UTF-16 unit is at least one byte of UTF-8.
    if (*units > most) return unread(page_message_too_large_text(*units, false, most));

    try {
        // Counted first, converting a piece at a time, so that the text's
        // one buffer is made at its size and reserved before it is.
        std::optional<GBytesOwner> only;
        std::uint64_t bytes = 0;
        for (std::uint64_t begin = 0; begin < *units;) {
            auto end = reader.piece_end(begin);
            if (!end || *end <= begin || *end > *units) return unread(kMessageUnreadableText);
            GBytesOwner piece(reader.piece(begin, *end));
            if (reader.failed()) return unread(kMessageUnreadableText);
            bytes += piece.view().size();
            if (begin == 0 && *end == *units) {
                // One piece: it is the text, converted already.
                only.emplace(std::exchange(piece.bytes, nullptr));
            }
            begin = *end;
        }
        if (bytes > most) return unread(page_message_too_large_text(bytes, true, most));

        // Admitted in its page's room before the one buffer is made.
        PageMessage out;
        out.text = base::HeldBuffer(account);
        if (auto room = out.text.grow_to(static_cast<std::size_t>(bytes)); !room) {
            return refused_for_room(reader, *units, bytes, std::move(room.error()));
        }
        if (only) {
            if (auto copied = out.text.append(only->view()); !copied) return unread(std::move(copied.error()));
        } else {
            for (std::uint64_t begin = 0; begin < *units;) {
                auto end = reader.piece_end(begin);
                if (!end || *end <= begin) return unread(kMessageUnreadableText);
                GBytesOwner piece(reader.piece(begin, *end));
                if (reader.failed()) return unread(kMessageUnreadableText);
                // Within what was reserved: a text that somehow grew is
                // not handed on at all.
                if (out.text.size() + piece.view().size() > bytes) return unread(kMessageUnreadableText);
                if (auto copied = out.text.append(piece.view()); !copied) return unread(std::move(copied.error()));
                begin = *end;
            }
            // Script strings do not change, so the pieces add up again.
            if (out.text.size() != bytes) return unread(kMessageUnreadableText);
        }
        out.read = true;
        return out;
    } catch (const std::bad_alloc&) {
        return unread(kMessageOutOfMemoryText);
    }
}

}  // namespace zavik::platform::toolkit::gtk
