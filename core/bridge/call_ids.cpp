#include "core/bridge/call_ids.hpp"

#include <cstdint>
#include <limits>

namespace zavik::core {

namespace {

class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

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
            if (out > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
            out = out * 10 + digit;
            ++pos_;
        }
        if (pos_ == begin) return false;
        // A fraction or an exponent is not a plain id.
        return pos_ == text_.size() || (text_[pos_] != '.' && text_[pos_] != 'e' && text_[pos_] != 'E');
    }
    // Skips one value of any depth, counting brackets rather than recursing.
    bool skip_value() {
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
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<CallIds> scan_call_ids(std::string_view text) {
    Scanner in(text);
    if (!in.take('{')) return std::nullopt;
    CallIds ids;
    bool callback = false;
    bool error = false;
    bool key_seen = false;
    if (!in.take('}')) {
        do {
            std::string_view key;
            bool escaped = false;
            if (!in.string(key, escaped) || !in.take(':')) return std::nullopt;
            if (!escaped && key == "callback" && !callback) {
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
            } else if (!in.skip_value()) {
                return std::nullopt;
            }
        } while (in.take(','));
        if (!in.take('}')) return std::nullopt;
    }
    if (!in.at_end() || !callback || !error) return std::nullopt;
    return ids;
}

}  // namespace zavik::core
