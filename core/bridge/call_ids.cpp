/*
 * Reads the callback and error ids, the invoke key and the call number straight out of a call's
 * JSON text. scan_call_ids walks a whole object once with a Scanner and gives nothing unless the
 * object closes and both ids were read. scan_cut_call_ids works from the two ends of a text:
 * scan_on reads forward from the opening brace, scan_back reads backward from the closing one, and
 * both report into one Found. The invoke key in a result is a view into the caller's text, so that
 * text must outlive it.
 */
#include "core/bridge/call_ids.hpp"

#include <cstdint>
#include <limits>

namespace zavik::core {

namespace {

// A cursor over borrowed JSON text. A failed unsigned_number may already have passed some digits,
// so code that goes on to another reading of the same value tries the number on a copy.
class Scanner {
public:
    // A cut text's end is no delimiter: a number that runs to it may go on.
    explicit Scanner(std::string_view text, bool cut = false) : text_(text), cut_(cut) {}

    bool at_end() {
        skip_blank();
        return pos_ == text_.size();
    }
    bool take(char c) {
        skip_blank();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // A string's raw contents (between its quotes), and whether it holds an
    // escape.
    bool string(std::string_view& raw, bool& escaped) {
        skip_blank();
        if (pos_ >= text_.size() || text_[pos_] != '"') return false;
        const std::size_t begin = ++pos_;
        escaped = false;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '"') {
                raw = text_.substr(begin, pos_ - begin);
                ++pos_;
                return true;
            }
            if (c == '\\') {
                escaped = true;
                // The character after a backslash is stepped over unread, so in a\"b the inner
                // quote does not close the string. A backslash as the last character leaves pos_
                // one past the text, which the bounds tests with < and >= also take as the end.
                ++pos_;
            }
            ++pos_;
        }
        return false;
    }
    bool unsigned_number(std::uint64_t& out) {
        skip_blank();
        const std::size_t begin = pos_;
        out = 0;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
            // Tested before multiplying, so the result cannot wrap: 18446744073709551615 is
            // accepted, while with a last digit of 6 the 1844674407370955161 read so far exceeds
            // the bound 1844674407370955160 and the number is refused.
            if (out > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
            out = out * 10 + digit;
            ++pos_;
        }
        // A value that opens with a minus sign, a quote or a letter yields no digits and is
        // refused here.
        if (pos_ == begin) return false;
        if (pos_ == text_.size()) return !cut_;
        // A fraction or an exponent is not a plain id.
        return text_[pos_] != '.' && text_[pos_] != 'e' && text_[pos_] != 'E';
    }
    // Skips one value of any depth, counting brackets rather than recursing.
    bool skip_value() {
        // For [1,{"a":2}] the depth goes 1, 2, 1, 0 and the loop ends after the last bracket; a
        // lone string or scalar leaves it at 0 and ends after one pass.
        std::size_t depth = 0;
        do {
            skip_blank();
            if (pos_ >= text_.size()) return false;
            const char c = text_[pos_];
            if (c == '"') {
                std::string_view raw;
                bool escaped = false;
                if (!string(raw, escaped)) return false;
            } else if (c == '{' || c == '[') {
                ++depth;
                ++pos_;
            } else if (c == '}' || c == ']') {
                // At depth 0 a closing bracket belongs to the enclosing object, so there was no
                // value to skip.
                if (depth == 0) return false;
                --depth;
                ++pos_;
            } else if (c == ',' || c == ':') {
                if (depth == 0) return false;
                ++pos_;
            } else {
                const std::size_t begin = pos_;
                while (pos_ < text_.size() && !is_end_of_scalar(text_[pos_])) ++pos_;
                if (pos_ == begin) return false;
            }
        } while (depth > 0);
        return true;
    }

private:
    static bool is_end_of_scalar(char c) {
        return c == ',' || c == '}' || c == ']' || c == ':' || c == '"' || c == ' ' || c == '\t' || c == '\n' ||
               c == '\r';
    }
    void skip_blank() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
            ++pos_;
        }
    }

    std::string_view text_;
    bool cut_ = false;
    std::size_t pos_ = 0;
};

// What the members read from either end found.
struct Found {
    CallIds ids;
    // Flags of their own, because 0 is a possible id and cannot stand for "not read yet".
    bool callback = false;
    bool error = false;
    bool key = false;
    bool call = false;

    // One member with a plain value: a number, or a string's raw contents.
    void member(std::string_view key_raw, bool key_escaped, std::optional<std::uint64_t> number,
                std::optional<std::string_view> text, bool text_escaped) {
        // Escaped keys are not decoded, so they match none of the names below.
        if (key_escaped) return;
        if (key_raw == "callback" && !callback && number) {
            ids.callback = *number;
            callback = true;
        } else if (key_raw == "error" && !error && number) {
            ids.error = *number;
            error = true;
        } else if (key_raw == "__ZAVIK_INVOKE_KEY__" && !key && text) {
            // Marked as seen even when the string holds an escape and is not kept, so a later
            // repeat cannot supply the key. The call number below follows the same rule.
            key = true;
            if (!text_escaped) ids.invoke_key = *text;
        } else if (key_raw == kCallNumberKey && !call) {
            call = true;
            if (number) ids.call = *number;
        }
    }
};

void skip_blank_back(std::string_view text, std::size_t& end) {
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r')) {
        --end;
    }
}

// A string that ends just before `end`, read back to its opening quote:
// one that an even run of backslashes precedes.
bool string_back(std::string_view text, std::size_t& end, std::string_view& raw, bool& escaped) {
    skip_blank_back(text, end);
    if (end == 0 || text[end - 1] != '"') return false;
    const std::size_t close = end - 1;
    // The test comes before the step down, so index 0 is still examined and the unsigned index
    // does not wrap inside the body.
    for (std::size_t at = close; at-- > 0;) {
        if (text[at] != '"') continue;
        std::size_t slashes = 0;
        while (slashes < at && text[at - 1 - slashes] == '\\') ++slashes;
        // An odd run of backslashes escapes the quote, so the search goes on: reading "a\"b"
        // backward, the inner quote has one backslash and is passed over, and the first quote has
        // none and opens the string.
        if (slashes % 2 != 0) continue;
        raw = text.substr(at + 1, close - at - 1);
        escaped = raw.find('\\') != std::string_view::npos;
        end = at;
        return true;
    }
    return false;
}

// The object's last members, read back from its closing brace while each
// is a plain number or string.
void scan_back(std::string_view text, Found& found) {
    // Traced on ,"error":42} the brace is dropped, 42 is read, then the colon, then the key back
    // to its opening quote; the comma starts another round. Members reported before an early
    // return are kept.
    std::size_t end = text.size();
    skip_blank_back(text, end);
    if (end == 0 || text[end - 1] != '}') return;
    --end;
    for (;;) {
        skip_blank_back(text, end);
        std::optional<std::uint64_t> number;
        std::optional<std::string_view> value;
        bool value_escaped = false;
        const std::string_view before = text.substr(0, end);
        if (end > 0 && text[end - 1] == '"') {
            std::string_view raw;
            if (!string_back(text, end, raw, value_escaped)) return;
            value = raw;
        } else if (before.ends_with("null") || before.ends_with("true") || before.ends_with("false")) {
            // A literal: read past, a member with no plain value.
            end -= before.ends_with("false") ? 5 : 4;
        } else {
            const std::size_t digits_end = end;
            while (end > 0 && text[end - 1] >= '0' && text[end - 1] <= '9') --end;
            // Any other ending, such as the bracket of a nested value, stops the walk, since only
            // plain values are read backward.
            if (end == digits_end) return;
            std::uint64_t n = 0;
            // The slice ends exactly where the number does, so this Scanner is not told that its
            // text is cut; it serves to convert the digits and refuse an overflow.
            Scanner digits(text.substr(end, digits_end - end));
            if (!digits.unsigned_number(n)) return;
            number = n;
        }
        skip_blank_back(text, end);
        // Requiring the colon here turns away the 5 of 1.5 or of -5, and also digits that reach
        // the start of the tail and may have lost their leading part.
        if (end == 0 || text[end - 1] != ':') return;
        --end;
        std::string_view key;
        bool key_escaped = false;
        if (!string_back(text, end, key, key_escaped)) return;
        found.member(key, key_escaped, number, value, value_escaped);
        skip_blank_back(text, end);
        if (end == 0 || text[end - 1] != ',') return;
        --end;
    }
}

// The object's first members, read on from its opening brace while the
// text lasts.
void scan_on(std::string_view text, Found& found) {
    Scanner in(text, true);
    if (!in.take('{')) return;
    do {
        std::string_view key;
        bool escaped = false;
        if (!in.string(key, escaped) || !in.take(':')) return;
        std::uint64_t n = 0;
        std::string_view raw;
        bool raw_escaped = false;
        // Each reading is tried on a copy: 1.5 fails as a number only after its 1 was passed, and
        // the original still stands before the value for skip_value.
        Scanner probe = in;
        if (probe.unsigned_number(n)) {
            found.member(key, escaped, n, std::nullopt, false);
            in = probe;
        } else if (probe = in; probe.string(raw, raw_escaped)) {
            found.member(key, escaped, std::nullopt, raw, raw_escaped);
            in = probe;
        } else if (!in.skip_value()) {
            return;
        }
    } while (in.take(','));
}

}  // namespace

std::optional<CallIds> scan_call_ids(std::string_view text) {
    Scanner in(text);
    if (!in.take('{')) return std::nullopt;
    CallIds ids;
    bool callback = false;
    bool error = false;
    bool key_seen = false;
    bool call_seen = false;
    // An empty object skips the loop and is refused further down for want of both ids.
    if (!in.take('}')) {
        do {
            std::string_view key;
            bool escaped = false;
            if (!in.string(key, escaped) || !in.take(':')) return std::nullopt;
            if (!escaped && key == "callback" && !callback) {
                // An id that is not a plain unsigned integer refuses the whole text, whereas an
                // unusable invoke key or call number is only left unset.
                if (!in.unsigned_number(ids.callback)) return std::nullopt;
                callback = true;
            } else if (!escaped && key == "error" && !error) {
                if (!in.unsigned_number(ids.error)) return std::nullopt;
                error = true;
            } else if (!escaped && key == "__ZAVIK_INVOKE_KEY__" && !key_seen) {
                key_seen = true;
                std::string_view raw;
                bool raw_escaped = false;
                if (in.string(raw, raw_escaped)) {
                    if (!raw_escaped) ids.invoke_key = raw;
                } else if (!in.skip_value()) {
                    return std::nullopt;
                }
            } else if (!escaped && key == kCallNumberKey && !call_seen) {
                call_seen = true;
                Scanner probe = in;
                std::uint64_t number = 0;
                if (probe.unsigned_number(number)) {
                    ids.call = number;
                    in = probe;
                } else if (!in.skip_value()) {
                    return std::nullopt;
                }
            } else if (!in.skip_value()) {
                return std::nullopt;
            }
        } while (in.take(','));
        if (!in.take('}')) return std::nullopt;
    }
    // Nothing but blanks may follow the closing brace.
    if (!in.at_end() || !callback || !error) return std::nullopt;
    return ids;
}

std::optional<CallIds> scan_cut_call_ids(std::string_view head, std::string_view tail) {
    Found found;
    // The head goes first: Found keeps the first usable id, so a member that lies in both ends
    // counts once, with the head's value.
    scan_on(head, found);
    scan_back(tail, found);
    if (!found.callback || !found.error) return std::nullopt;
    return found.ids;
}

}  // namespace zavik::core
