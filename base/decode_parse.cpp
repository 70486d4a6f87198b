#include "base/decode_parse.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/object_entries.hpp"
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
// library, whose error texts the pages see. In a call message, an array of
// byte numbers becomes a compact byte array (see byte_array).
class FastReader {
public:
    enum class Outcome { parsed, too_deep, give_up };

    FastReader(std::string_view text, std::span<const std::string_view> unique_keys, bool marks, bool compact)
        : text_(text), unique_keys_(unique_keys), marks_(marks), compact_(compact) {}

    Outcome read(Json& out) {
        skip_space();
        if (!value(out, 0)) return too_deep_ ? Outcome::too_deep : Outcome::give_up;
        skip_space();
        return pos_ == text_.size() ? Outcome::parsed : Outcome::give_up;
    }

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
        ObjectEntries members(!marks_ ? Marks::none : depth == 1 ? Marks::listed : Marks::all, unique_keys_);
        ++pos_;
        skip_space();
        if (next_is('}')) {
            out = Json::object();
            return true;
        }
        for (;;) {
            std::string key;
            if (pos_ >= text_.size() || text_[pos_] != '"' || !string(key)) return false;
            skip_space();
            if (!next_is(':')) return false;
            skip_space();
            const std::size_t slot = members.slot_for(std::move(key));
            if (!value(members.value_at(slot), depth)) return false;
            skip_space();
            if (next_is(',')) {
                skip_space();
                continue;
            }
            if (!next_is('}')) return false;
            out = members.take();
            return true;
        }
    }
    bool array(Json& out, int depth) {
        if (depth > kMaxJsonDepth) return deep();
        ++pos_;
        if (compact_ && byte_array(out)) return true;
        out = Json::array();
        auto& elements = *out.get_ptr<Json::array_t*>();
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

    // After the opening bracket: an array whose elements are all integers
    // 0..255, written without sign, fraction or exponent, read into a compact
    // byte array. It is counted first, so that the bytes are held once and at
    // their final size. Anything else, the empty array too, is left to the
    // general reading from the bracket on.
    bool byte_array(Json& out) {
        std::size_t count = 0;
        std::size_t end = pos_;
        if (!byte_elements(end, [&](std::uint8_t) { ++count; })) return false;
        std::vector<std::uint8_t> bytes(count);
        std::size_t filled = 0;
        std::size_t again = pos_;
        byte_elements(again, [&](std::uint8_t b) { bytes[filled++] = b; });
        out = Json::binary(std::move(bytes));
        pos_ = end;
        return true;
    }

    // Reads the elements from `at` through the closing bracket, handing each
    // byte to `put`, and moves `at` past the bracket; false as soon as an
    // element is anything but a byte number (or there is none).
    template <class Put>
    bool byte_elements(std::size_t& at, Put put) const {
        const std::size_t n = text_.size();
        std::size_t i = at;
        auto skip = [&] {
            while (i < n && (text_[i] == ' ' || text_[i] == '\n' || text_[i] == '\r' || text_[i] == '\t')) ++i;
        };
        auto digit = [&](std::size_t k) { return k < n && text_[k] >= '0' && text_[k] <= '9'; };
        skip();
        if (i < n && text_[i] == ']') return false;
        for (;;) {
            if (!digit(i)) return false;
            unsigned value = static_cast<unsigned>(text_[i++] - '0');
            // No leading zero: "0" stands alone.
            for (int more = 0; value != 0 && more < 2 && digit(i); ++more) {
                value = value * 10 + static_cast<unsigned>(text_[i++] - '0');
            }
            if (value > 255 || digit(i)) return false;
            if (i < n && (text_[i] == '.' || text_[i] == 'e' || text_[i] == 'E')) return false;
            put(static_cast<std::uint8_t>(value));
            skip();
            if (i >= n) return false;
            if (text_[i] == ']') {
                at = i + 1;
                return true;
            }
            if (text_[i] != ',') return false;
            ++i;
            skip();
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
    bool too_deep_ = false;
    bool marks_ = false;    // leave repeat marks where an object repeats a key
    bool compact_ = false;  // hold arrays of byte numbers as compact byte arrays
};

// The library's lexer takes a NUL for the end of the input, so that
// "{...}\0junk" would read as "{...}". This view of the text shows it each
// NUL outside a string as U+0001, a byte that it refuses as it refuses any
// stray one; library_error gives the NUL its own name back. Inside a string
// a NUL stays, for the lexer refuses it there by name.
class NulAsStray {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    explicit NulAsStray(const char* at) : at_(at) {}

    char operator*() const { return *at_ == '\0' && !in_string_ ? '\x01' : *at_; }
    NulAsStray& operator++() {
        const char c = *at_++;
        if (!in_string_) {
            in_string_ = c == '"';
        } else if (escaped_) {
            escaped_ = false;
        } else if (c == '\\') {
            escaped_ = true;
        } else if (c == '"') {
            in_string_ = false;
        }
        return *this;
    }
    NulAsStray operator++(int) {
        NulAsStray before = *this;
        ++*this;
        return before;
    }
    bool operator==(const NulAsStray& other) const { return at_ == other.at_; }

private:
    const char* at_;
    bool in_string_ = false;
    bool escaped_ = false;
};

// The library's failure as the pages read it: a syntax error with its
// position, and a NUL named as the NUL it is.
DecodeError library_error(std::string_view text, const Json::exception& e) {
    const auto* syntax = dynamic_cast<const Json::parse_error*>(&e);
    if (syntax == nullptr) return DecodeError{e.what()};
    DecodeError error = syntax_error(text, *syntax);
    if (syntax->byte >= 1 && syntax->byte <= text.size() && text[syntax->byte - 1] == '\0') {
        constexpr std::string_view kShown = "<U+0001>";
        if (const auto at = error.message.rfind(kShown); at != std::string::npos) {
            error.message.replace(at, kShown.size(), "<U+0000>");
        }
    }
    return error;
}

// Builds the tree from the JSON library's reading events, with the same
// entries, marks and compact byte arrays as FastReader and in linear time
// (the library's own tree builder searches an object's keys for every key it
// adds).
class TreeBuilder {
public:
    TreeBuilder(bool marks, std::span<const std::string_view> unique_keys, bool compact)
        : marks_(marks), compact_(compact), unique_keys_(unique_keys) {}

    bool null() { return put(Json()); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
    // The reader's token grows by doubling: a string keeps a buffer of its
    // own size, as FastReader's do, so that a tree costs the same either way.
    bool string(std::string& v) {
        v.shrink_to_fit();
        return put(Json(std::move(v)));
    }
    bool binary(Json::binary_t& v) { return put(Json(std::move(v))); }

    bool start_object(std::size_t) {
        const Marks marks = !marks_ ? Marks::none : open_.empty() ? Marks::listed : Marks::all;
        open_.push_back(Open{ObjectEntries(marks, unique_keys_), {}, true, 0, {}, false});
        return true;
    }
    bool key(std::string& key) {
        key.shrink_to_fit();
        Open& top = open_.back();
        top.slot = top.members.slot_for(std::move(key));
        return true;
    }
    bool end_object() {
        Json value = open_.back().members.take();
        open_.pop_back();
        return put(std::move(value));
    }
    bool start_array(std::size_t) {
        open_.push_back(Open{ObjectEntries(Marks::none, {}), Json::array_t(), false, 0, {}, compact_});
        return true;
    }
    bool end_array() {
        Open& top = open_.back();
        Json value = top.bytes_only && !top.bytes.empty() ? Json::binary(std::move(top.bytes)) : Json(std::move(top.elements));
        open_.pop_back();
        return put(std::move(value));
    }

    bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
        error_ = library_error(text_, e);
        return false;
    }

    Decoded<Json> read(std::string_view text) {
        text_ = text;
        const bool parsed = Json::sax_parse(NulAsStray(text.data()), NulAsStray(text.data() + text.size()), this);
        if (!parsed) return fail(error_ ? std::move(*error_) : custom_error("parse error"));
        return std::move(root_);
    }

private:
    struct Open {
        ObjectEntries members;
        Json::array_t elements;
        bool object;
        std::size_t slot;  // where the value after the last key goes
        // An array's elements while all of them are byte numbers, and
        // whether they still are.
        std::vector<std::uint8_t> bytes;
        bool bytes_only;
    };

    bool put(Json value) {
        if (open_.empty()) {
            root_ = std::move(value);
        } else if (Open& top = open_.back(); top.object) {
            top.members.value_at(top.slot) = std::move(value);
        } else if (top.bytes_only && value.is_number_unsigned() && value.get<std::uint64_t>() <= 255) {
            top.bytes.push_back(static_cast<std::uint8_t>(value.get<std::uint64_t>()));
        } else {
            if (top.bytes_only) {
                // The bytes so far become ordinary elements.
                top.bytes_only = false;
                top.elements.reserve(top.bytes.size() + 1);
                for (const std::uint8_t b : top.bytes) top.elements.emplace_back(static_cast<std::uint64_t>(b));
                top.bytes = {};
            }
            top.elements.push_back(std::move(value));
        }
        return true;
    }

    bool marks_;
    bool compact_;
    std::span<const std::string_view> unique_keys_;
    std::string_view text_;
    std::vector<Open> open_;
    Json root_;
    std::optional<DecodeError> error_;
};

// The library's reading of a text that FastReader left.
Decoded<Json> library_read(std::string_view text, bool marks, std::span<const std::string_view> unique_keys,
                           bool compact) {
    if (nests_too_deep(text)) return fail(too_deep());
    return TreeBuilder(marks, unique_keys, compact).read(text);
}

}  // namespace

Decoded<Json> parse_json(std::string_view text) {
    Json fast;
    switch (FastReader(text, {}, false, false).read(fast)) {
        case FastReader::Outcome::parsed: return fast;
        case FastReader::Outcome::too_deep: return fail(too_deep());
        case FastReader::Outcome::give_up: break;
    }
    // What the fast reading built is not held beside the library's.
    fast = Json();
    return library_read(text, false, {}, false);
}

Decoded<Json> parse_json_unique_keys(std::string_view text, std::span<const std::string_view> unique_keys) {
    Json fast;
    switch (FastReader(text, unique_keys, true, true).read(fast)) {
        case FastReader::Outcome::parsed: return fast;
        case FastReader::Outcome::too_deep: return fail(too_deep());
        case FastReader::Outcome::give_up: break;
    }
    fast = Json();
    return library_parse_json_unique_keys(text, unique_keys);
}

Decoded<Json> library_parse_json_unique_keys(std::string_view text, std::span<const std::string_view> unique_keys) {
    if (text.starts_with(kByteOrderMark)) return fail(byte_order_mark_error());
    return library_read(text, true, unique_keys, true);
}

}  // namespace zavik::base
