#include "base/json.hpp"
#include "base/script_json_size.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/decode.hpp"
#include "base/utf8.hpp"

namespace zavik::base {
namespace {

// What a byte needs inside a string literal: nothing, an escape, or a look
// at the UTF-8 sequence it starts.
enum ByteKind : std::uint8_t { kPlain, kEscape, kLead };

constexpr std::array<ByteKind, 256> kByteKinds = [] {
    std::array<ByteKind, 256> kinds{};
    for (int b = 0; b < 256; ++b) {
        kinds[b] = b < 0x20 || b == '"' || b == '\\' ? kEscape : b >= 0x80 ? kLead : kPlain;
    }
    return kinds;
}();

// Skips eight bytes at a time while none of them needs a look: no control
// byte, quote, backslash or non-ASCII byte.
std::size_t skip_plain(std::string_view s, std::size_t i) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighs = 0x8080808080808080u;
    auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t x;
        std::memcpy(&x, s.data() + i, 8);
        // Bytes below 0x20 lose their high bit when 0x60 is added to each
        // byte of the low seven bits; high bytes are caught on their own.
        const std::uint64_t control = ~((x & ~kHighs) + 0x6060606060606060u) & kHighs;
        if ((x & kHighs) | control | has_zero(x ^ (kOnes * '"')) | has_zero(x ^ (kOnes * '\\'))) break;
    }
    return i;
}

void append_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\b': out += "\\b"; return;
        case '\t': out += "\\t"; return;
        case '\n': out += "\\n"; return;
        case '\f': out += "\\f"; return;
        case '\r': out += "\\r"; return;
        default: {
            constexpr char kHex[] = "0123456789abcdef";
            const char text[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(text, sizeof text);
        }
    }
}

// Escapes U+2028 and U+2029 in JSON text written by the library.
std::string escape_line_terminators(std::string text) {
    std::size_t i = text.find('\xE2');
    if (i == std::string::npos) return text;
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t copied = 0;
    for (; i != std::string::npos; i = text.find('\xE2', i + 1)) {
        if (i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out.append(text, copied, i - copied);
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            copied = i + 3;
            i += 2;
        }
    }
    out.append(text, copied);
    return out;
}

// The decimal text of each byte's number.
struct ByteText {
    char text[3];
    std::uint8_t size;
};

constexpr std::array<ByteText, 256> kByteTexts = [] {
    std::array<ByteText, 256> texts{};
    for (int b = 0; b < 256; ++b) {
        ByteText& t = texts[b];
        if (b >= 100) t.text[t.size++] = static_cast<char>('0' + b / 100);
        if (b >= 10) t.text[t.size++] = static_cast<char>('0' + b / 10 % 10);
        t.text[t.size++] = static_cast<char>('0' + b % 10);
    }
    return texts;
}();

// The length of a compact array's text: brackets, numbers and commas.
std::size_t byte_array_text_size(const Json::binary_t& bytes) {
    std::size_t total = bytes.empty() ? 2 : 1 + bytes.size();
    for (const std::uint8_t b : bytes) total += kByteTexts[b].size;
    return total;
}

// Writes the array in place at the end of `out`, grown once to its length.
void append_byte_array(std::string& out, const Json::binary_t& bytes) {
    const std::size_t at = out.size();
    out.resize(at + byte_array_text_size(bytes));
    char* p = out.data() + at;
    *p++ = '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) *p++ = ',';
        const ByteText& t = kByteTexts[bytes[i]];
        for (std::uint8_t k = 0; k < t.size; ++k) *p++ = t.text[k];
    }
    *p = ']';
}

// The i-th member in document order (the ordered map's own [] takes keys).
const Json::object_t::value_type& member_at(const Json::object_t& members, std::size_t i) {
    return *(members.begin() + static_cast<std::ptrdiff_t>(i));
}

// Containers are written without recursion, one entry of `open_` per level,
// as a value may nest as deep as a tree on the disk.
class ScriptJsonWriter {
public:
    ScriptJsonWriter(std::string& out, Json::error_handler_t handler) : out_(out), handler_(handler) {}

    void value(const Json& root) {
        if (!begin(root)) return;
        while (!open_.empty()) {
            Open& top = open_.back();
            const Json* member = nullptr;
            if (top.object) {
                const auto& members = *top.object;
                while (top.next < members.size() && marked_key(member_at(members, top.next).first)) {
                    ++top.next;  // the decoders' note of a repeated key
                }
                if (top.next < members.size()) {
                    if (top.next_needs_comma) out_ += ',';
                    const auto& [key, value] = member_at(members, top.next);
                    string(key);
                    out_ += ':';
                    member = &value;
                }
            } else if (top.next < top.array->size()) {
                if (top.next_needs_comma) out_ += ',';
                member = &(*top.array)[top.next];
            }
            if (member == nullptr) {
                out_ += top.object ? '}' : ']';
                open_.pop_back();
                continue;
            }
            ++top.next;
            top.next_needs_comma = true;
            begin(*member);  // may grow `open_`: `top` is not used past this point
        }
    }

private:
    struct Open {
        // An object's members, or else an array's elements.
        const Json::object_t* object = nullptr;
        const Json::array_t* array = nullptr;
        std::size_t next = 0;
        bool next_needs_comma = false;
    };

    // Writes a scalar whole, or opens a container and gives true.
    bool begin(const Json& v) {
        switch (v.type()) {
            case Json::value_t::object:
                out_ += '{';
                open_.push_back(Open{&v.get_ref<const Json::object_t&>(), nullptr});
                return true;
            case Json::value_t::array:
                out_ += '[';
                open_.push_back(Open{nullptr, &v.get_ref<const Json::array_t&>()});
                return true;
            case Json::value_t::binary: append_byte_array(out_, v.get_binary()); return false;
            case Json::value_t::string: string(v.get_ref<const std::string&>()); return false;
            case Json::value_t::number_integer: integer(v.get<std::int64_t>()); return false;
            case Json::value_t::number_unsigned: integer(v.get<std::uint64_t>()); return false;
            case Json::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; return false;
            case Json::value_t::null: out_ += "null"; return false;
            default: out_ += v.dump(-1, ' ', false, handler_); return false;  // floats and the rare kinds
        }
    }

    template <typename Int>
    void integer(Int n) {
        char text[24];
        auto end = std::to_chars(text, text + sizeof text, n).ptr;
        out_.append(text, end);
    }

    void string(std::string_view s) {
        const std::size_t start = out_.size();
        out_ += '"';
        std::size_t copied = 0;
        for (std::size_t i = 0; i < s.size();) {
            i = skip_plain(s, i);
            if (i == s.size()) break;
            const auto c = static_cast<unsigned char>(s[i]);
            const ByteKind kind = kByteKinds[c];
            if (kind == kPlain) {
                ++i;
                continue;
            }
            if (kind == kLead) {
                const std::size_t length = utf8_sequence_length(s, i);
                if (length == 0) {
                    // The library decides what invalid UTF-8 becomes (or throws).
                    out_.resize(start);
                    out_ += escape_line_terminators(Json(std::string(s)).dump(-1, ' ', false, handler_));
                    return;
                }
                const bool terminator = c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9');
                if (!terminator) {
                    i += length;
                    continue;
                }
                out_.append(s, copied, i - copied);
                out_ += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                copied = i += 3;
                continue;
            }
            out_.append(s, copied, i - copied);
            append_escape(out_, c);
            copied = ++i;
        }
        out_.append(s, copied);
        out_ += '"';
    }

    std::string& out_;
    Json::error_handler_t handler_;
    std::vector<Open> open_;
};

// About the length of the value's text: strings and keys as they stand,
// a few bytes for every other value. Writing into a buffer of that size
// spares a large reply the copies and fresh pages of a growing one. Counted
// without recursion, as the writer writes.
// `shortest` counts the fewest bytes the text can take instead (strings
// unescaped, a number one digit): a bound from below, so that a text that
// could not fit is known before it is written.
std::size_t estimated_text_size(const Json& root, bool shortest = false) {
    struct Open {
        const Json* container;
        std::size_t next;
        std::size_t written = 0;
    };
    std::vector<Open> open;
    std::size_t total = 0;
    auto count = [&](const Json& v) {
        switch (v.type()) {
            case Json::value_t::string: total += v.get_ref<const std::string&>().size() + 2; return;
            case Json::value_t::binary: total += byte_array_text_size(v.get_binary()); return;
            case Json::value_t::object:
            case Json::value_t::array:
                total += 2;
                open.push_back(Open{&v, 0});
                return;
            case Json::value_t::boolean: total += shortest ? (v.get<bool>() ? 4 : 5) : 8; return;
            case Json::value_t::null: total += shortest ? 4 : 8; return;
            default: total += shortest ? 1 : 8; return;
        }
    };
    count(root);
    while (!open.empty()) {
        Open& top = open.back();
        const Json& container = *top.container;
        if (container.is_object()) {
            const auto& members = container.get_ref<const Json::object_t&>();
            if (top.next == members.size()) {
                open.pop_back();
                continue;
            }
            const std::size_t at = top.next++;
            const auto& [key, member] = member_at(members, at);
            // The writer leaves out the decoders' notes of repeated keys.
            if (marked_key(key)) continue;
            // A comma before every member written but the first.
            if (!shortest || top.written++ != 0) total += 1;
            total += key.size() + 3;
            count(member);  // may grow `open`
        } else {
            const auto& elements = container.get_ref<const Json::array_t&>();
            if (top.next == elements.size()) {
                open.pop_back();
                continue;
            }
            // A comma before every element but the first.
            if (!shortest || top.next != 0) total += 1;
            count(elements[top.next++]);
        }
    }
    return total;
}

void append_script_json(std::string& out, const Json& value, Json::error_handler_t handler, std::size_t room_after) {
    out.reserve(out.size() + estimated_text_size(value) + room_after);
    ScriptJsonWriter(out, handler).value(value);
}

std::string write_script_json(const Json& value, Json::error_handler_t handler) {
    std::string out;
    append_script_json(out, value, handler, 0);
    return out;
}

}  // namespace

Json byte_array(std::vector<std::uint8_t> bytes) {
    if (bytes.empty()) return Json::array();
    return Json::binary(std::move(bytes));
}

std::size_t sequence_size(const Json& value) {
    if (value.is_binary()) return value.get_binary().size();
    return value.is_array() ? value.size() : 0;
}

const Json& sequence_element(const Json& sequence, std::size_t index, Json& scratch) {
    if (sequence.is_binary()) {
        scratch = static_cast<std::uint64_t>(sequence.get_binary()[index]);
        return scratch;
    }
    return sequence[index];
}

Json expanded_byte_array(const Json& compact) {
    Json out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    elements.reserve(compact.get_binary().size());
    for (const std::uint8_t b : compact.get_binary()) elements.emplace_back(static_cast<std::uint64_t>(b));
    return out;
}

std::size_t shortest_script_json_size(const Json& value) { return estimated_text_size(value, true); }

std::string to_script_json(const Json& value) { return write_script_json(value, Json::error_handler_t::replace); }

std::string to_script_json_strict(const Json& value) { return write_script_json(value, Json::error_handler_t::strict); }

void append_script_json_strict(std::string& out, const Json& value, std::size_t room_after) {
    append_script_json(out, value, Json::error_handler_t::strict, room_after);
}

}  // namespace zavik::base
