#include "base/decode_parse.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "base/utf8.hpp"

namespace zavik::base {
namespace {

DecodeError syntax_error(std::string_view text, const Json::parse_error& e) {
    DecodeError error{e.what()};
    // nlohmann reports the byte just past the offending one.
    std::size_t end = std::min<std::size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
    error.line = 1;
    error.column = 1;
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++error.line;
            error.column = 1;
        } else {
            ++error.column;
        }
    }
    return error;
}

// True when arrays and objects nest deeper than the limit. A scan of the
// text, strings skipped, is far cheaper than a callback on every value.
bool nests_too_deep(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > kMaxJsonDepth) return true;
                break;
            case ']':
            case '}': --depth; break;
            default: break;
        }
    }
    return false;
}

DecodeError too_deep() { return custom_error("recursion limit exceeded"); }

// The JSON library skips a UTF-8 byte-order mark at the start of a text; a
// call message may have only JSON's white space around its object, so there
// the mark is refused as the library refuses any other stray first byte.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

DecodeError byte_order_mark_error() {
    DecodeError error{
        "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
        "invalid literal; last read: '<U+FEFF>'"};
    error.line = 1;
    error.column = 1;
    return error;
}

// A reader for well-formed page JSON that builds the tree directly. It gives
// the same tree as the JSON library (non-negative integers unsigned, negative
// ones signed, the rest doubles; a repeated key keeps its first place with its
// last value) and gives up on anything else, leaving malformed text to the
// library, whose error texts the pages see.
class FastReader {
public:
    enum class Outcome { parsed, too_deep, give_up };

    FastReader(std::string_view text, std::span<const std::string_view> unique_keys, bool marks = false)
        : text_(text), unique_keys_(unique_keys), seen_(unique_keys.size(), false), marks_(marks) {}

    Outcome read(Json& out) {
        skip_space();
        if (!value(out, 0)) return too_deep_ ? Outcome::too_deep : Outcome::give_up;
        skip_space();
        return pos_ == text_.size() ? Outcome::parsed : Outcome::give_up;
    }

    const std::optional<std::string>& repeated() const { return repeated_; }

private:
    bool value(Json& out, int depth) {
        if (pos_ >= text_.size()) return false;
        switch (text_[pos_]) {
            case '{': return object(out, depth + 1);
            case '[': return array(out, depth + 1);
            case '"': {
                std::string s;
                if (!string(s)) return false;
                out = std::move(s);
                return true;
            }
            case 't': return literal("true", out, true);
            case 'f': return literal("false", out, false);
            case 'n': return literal("null", out, nullptr);
            default: return number(out);
        }
    }

    bool object(Json& out, int depth) {
        if (depth > kMaxJsonDepth) return deep();
        out = Json::object();
        auto& members = *out.get_ptr<Json::object_t*>();
        ++pos_;
        skip_space();
        if (next_is('}')) return true;
        for (;;) {
            std::string key;
            if (pos_ >= text_.size() || text_[pos_] != '"' || !string(key)) return false;
            skip_space();
            if (!next_is(':')) return false;
            skip_space();
            if (depth == 1) note_key(key);
            // A repeated key keeps its first place and takes the new value.
            auto [slot, inserted] = members.emplace(key, Json());
            if (!value(slot->second, depth)) return false;
            if (!inserted && marks_ && depth > 1) {
                std::string mark = repeat_mark(key);
                if (members.find(mark) == members.end()) members.emplace(mark, nullptr);
            }
            skip_space();
            if (next_is(',')) {
                skip_space();
                continue;
            }
            return next_is('}');
        }
    }

    bool array(Json& out, int depth) {
        if (depth > kMaxJsonDepth) return deep();
        out = Json::array();
        auto& elements = *out.get_ptr<Json::array_t*>();
        ++pos_;
        skip_space();
        if (next_is(']')) return true;
        for (;;) {
            if (!value(elements.emplace_back(), depth)) return false;
            skip_space();
            if (next_is(',')) {
                skip_space();
                continue;
            }
            return next_is(']');
        }
    }

    bool string(std::string& out) {
        ++pos_;  // the opening quote
        std::size_t run = pos_;
        while (pos_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                out.append(text_, run, pos_ - run);
                ++pos_;
                return true;
            }
            if (c < 0x20) return false;
            if (c >= 0x80) {
                const std::size_t length = utf8_sequence_length(text_, pos_);
                if (length == 0) return false;
                pos_ += length;
                continue;
            }
            if (c != '\\') {
                ++pos_;
                continue;
            }
            out.append(text_, run, pos_ - run);
            if (!escape(out)) return false;
            run = pos_;
        }
        return false;
    }

    bool escape(std::string& out) {
        if (++pos_ >= text_.size()) return false;
        switch (text_[pos_++]) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': break;
            default: return false;
        }
        auto unit = hex4();
        if (!unit) return false;
        char32_t code = *unit;
        if (code >= 0xDC00 && code <= 0xDFFF) return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return false;
            pos_ += 2;
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(out, code);
        return true;
    }

    std::optional<char32_t> hex4() {
        if (pos_ + 4 > text_.size()) return std::nullopt;
        char32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= static_cast<char32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') value |= static_cast<char32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') value |= static_cast<char32_t>(c - 'A' + 10);
            else return std::nullopt;
        }
        return value;
    }

    static void append_utf8(std::string& out, char32_t code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number(Json& out) {
        const std::size_t start = pos_;
        auto digits = [&] {
            const std::size_t from = pos_;
            while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
            return pos_ - from;
        };
        const bool negative = next_is('-');
        const std::size_t integer_start = pos_;
        const std::size_t integer_digits = digits();
        if (integer_digits == 0 || (integer_digits > 1 && text_[integer_start] == '0')) return false;
        bool integral = true;
        if (next_is('.')) {
            integral = false;
            if (digits() == 0) return false;
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            integral = false;
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            if (digits() == 0) return false;
        }
        const char* first = text_.data() + start;
        const char* last = text_.data() + pos_;
        if (integral) {
            if (negative) {
                std::int64_t n = 0;
                if (auto r = std::from_chars(first, last, n); r.ec == std::errc{} && r.ptr == last) {
                    out = n;
                    return true;
                }
            } else {
                std::uint64_t n = 0;
                if (auto r = std::from_chars(first, last, n); r.ec == std::errc{} && r.ptr == last) {
                    out = n;
                    return true;
                }
            }
        }
        double d = 0;
        auto r = std::from_chars(first, last, d);
        // Out of range (the library reports the overflow) or not all read.
        if (r.ec != std::errc{} || r.ptr != last || !std::isfinite(d)) return false;
        out = d;
        return true;
    }

    template <typename V>
    bool literal(std::string_view word, Json& out, V v) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        out = v;
        return true;
    }

    void note_key(const std::string& key) {
        if (repeated_) return;
        for (std::size_t i = 0; i < unique_keys_.size(); ++i) {
            if (unique_keys_[i] == key) {
                if (seen_[i]) repeated_ = key;
                seen_[i] = true;
            }
        }
    }

    bool deep() {
        too_deep_ = true;
        return false;
    }

    bool next_is(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    void skip_space() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
            ++pos_;
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::span<const std::string_view> unique_keys_;
    std::vector<bool> seen_;
    std::optional<std::string> repeated_;
    bool too_deep_ = false;
    bool marks_ = false;  // leave repeat marks where an object repeats a key
};

}  // namespace

Decoded<Json> parse_json(std::string_view text) {
    Json fast;
    switch (FastReader(text, {}).read(fast)) {
        case FastReader::Outcome::parsed: return fast;
        case FastReader::Outcome::too_deep: return fail(too_deep());
        case FastReader::Outcome::give_up: break;
    }
    if (nests_too_deep(text)) return fail(too_deep());
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& e) {
        return fail(syntax_error(text, e));
    } catch (const Json::exception& e) {
        return fail(DecodeError{e.what()});
    }
}

Decoded<Json> parse_json_unique_keys(std::string_view text, std::span<const std::string_view> unique_keys) {
    {
        FastReader reader(text, unique_keys, true);
        Json fast;
        switch (reader.read(fast)) {
            case FastReader::Outcome::parsed:
                if (reader.repeated()) return fail(duplicate_field(*reader.repeated()));
                return fast;
            case FastReader::Outcome::too_deep: return fail(too_deep());
            case FastReader::Outcome::give_up: break;
        }
    }
    return library_parse_json_unique_keys(text, unique_keys);
}

Decoded<Json> library_parse_json_unique_keys(std::string_view text, std::span<const std::string_view> unique_keys) {
    if (text.starts_with(kByteOrderMark)) return fail(byte_order_mark_error());
    if (nests_too_deep(text)) return fail(too_deep());
    std::vector<bool> seen(unique_keys.size(), false);
    std::optional<std::string> repeated;
    // Per open object: the keys met so far and those it repeats.
    struct Open {
        bool top = false;  // the message itself
        std::vector<std::string> keys;
        std::vector<std::string> repeats;
    };
    std::vector<Open> open;
    auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
        // The top-level object's other keys are the call's free arguments:
        // a repeat there keeps its last value, as it always did.
        if (event == Json::parse_event_t::object_start) {
            open.push_back(Open{.top = depth == 0});
        } else if (event == Json::parse_event_t::object_end && !open.empty()) {
            if (!open.back().top) {
                for (auto& key : open.back().repeats) parsed.get_ref<Json::object_t&>().emplace(repeat_mark(key), nullptr);
            }
            open.pop_back();
        } else if (event == Json::parse_event_t::key && !open.empty() && parsed.is_string()) {
            auto& current = open.back();
            const auto& key = parsed.get_ref<const std::string&>();
            if (std::find(current.keys.begin(), current.keys.end(), key) == current.keys.end()) {
                current.keys.push_back(key);
            } else if (std::find(current.repeats.begin(), current.repeats.end(), key) == current.repeats.end()) {
                current.repeats.push_back(key);
            }
        }
        // depth 1 is inside the top-level object.
        if (event == Json::parse_event_t::key && depth == 1 && !repeated && parsed.is_string()) {
            const auto& key = parsed.get_ref<const std::string&>();
            for (std::size_t i = 0; i < unique_keys.size(); ++i) {
                if (unique_keys[i] == key) {
                    if (seen[i]) repeated = key;
                    seen[i] = true;
                }
            }
        }
        return true;
    };
    try {
        Json value = Json::parse(text.begin(), text.end(), callback);
        if (repeated) return fail(duplicate_field(*repeated));
        return value;
    } catch (const Json::parse_error& e) {
        return fail(syntax_error(text, e));
    } catch (const Json::exception& e) {
        return fail(DecodeError{e.what()});
    }
}

}  // namespace zavik::base
