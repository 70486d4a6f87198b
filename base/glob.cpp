#include "base/glob.hpp"

#include <fmt/format.h>

#include <optional>

namespace zavik::base {

namespace {

using Token = GlobPattern::Token;
using Kind = GlobPattern::Token::Kind;
using ClassItem = GlobPattern::ClassItem;

// Decodes UTF-8; nullopt when the text is not UTF-8, unless `lossy`, which
// puts U+FFFD in place of each bad sequence.
std::optional<std::u32string> decode_utf8(std::string_view text, bool lossy) {
    // Never more characters than bytes; written in place, as paths to match
    // may be long.
    std::u32string out(text.size(), U'\0');
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            out[n++] = b0;
            ++i;
            continue;
        }
        std::size_t len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2, cp = b0 & 0x1F, min = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3, cp = b0 & 0x0F, min = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4, cp = b0 & 0x07, min = 0x10000;
        }
        bool good = len != 0 && i + len <= text.size();
        for (std::size_t k = 1; good && k < len; ++k) {
            auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) {
                good = false;
            } else {
                cp = (cp << 6) | (b & 0x3F);
            }
        }
        if (good && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
            good = false;
        }
        if (!good) {
            if (!lossy) {
                return std::nullopt;
            }
            out[n++] = U'\uFFFD';
            ++i;
            // Skip the continuation bytes of the broken sequence.
            while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
                ++i;
            }
            continue;
        }
        out[n++] = cp;
        i += len;
    }
    out.resize(n);
    return out;
}

bool is_ascii(char32_t c) { return c < 0x80; }
char32_t ascii_lower(char32_t c) { return (c >= U'A' && c <= U'Z') ? c + 32 : c; }

// The pattern positions that the text read so far has reached. A "**" may
// end only where it began, after a separator or at the end of the text, so
// it is held either free to end or inside a part (the last character it took
// was no separator).
class PositionSet {
public:
    explicit PositionSet(const std::vector<Token>& tokens) : tokens_(&tokens), state_(tokens.size() + 1, kOff) {}

    const std::vector<std::size_t>& live() const { return live_; }
    bool has(std::size_t ti) const { return state_[ti] != kOff; }

    void clear() {
        for (std::size_t ti : live_) {
            state_[ti] = kOff;
        }
        live_.clear();
    }

    // Reaches position `ti`, free to end a wildcard there; as wildcards may
    // match nothing, the positions after them are reached too.
    void enter(std::size_t ti) {
        for (;; ++ti) {
            if (state_[ti] == kFree) {
                return;
            }
            if (state_[ti] == kOff) {
                live_.push_back(ti);
            }
            state_[ti] = kFree;
            if (ti == tokens_->size()) {
                return;
            }
            Kind kind = (*tokens_)[ti].kind;
            if (kind != Kind::AnySequence && kind != Kind::AnyRecursiveSequence) {
                return;
            }
        }
    }

    // Keeps the "**" at `ti` live inside a part.
    void stay_inside(std::size_t ti) {
        if (state_[ti] == kOff) {
            live_.push_back(ti);
            state_[ti] = kInside;
        }
    }

private:
    enum : unsigned char { kOff, kInside, kFree };
    const std::vector<Token>* tokens_;
    std::vector<unsigned char> state_;
    std::vector<std::size_t> live_;
};

// Reads the text once, carrying the set of pattern positions, so that the
// work is bounded by the text's length times the pattern's. (Trying each way
// a "*" can split the text instead takes exponential time on a long part.)
struct Matcher {
    const std::vector<Token>& tokens;
    const GlobMatchOptions& options;

    bool is_sep(char32_t c) const { return c == U'/' || (options.backslash_is_separator && c == U'\\'); }

    bool chars_eq(char32_t a, char32_t b) const {
        if (a == b) {
            return true;
        }
        if (is_sep(a) && is_sep(b)) {
            return true;
        }
        return !options.case_sensitive && is_ascii(a) && is_ascii(b) && ascii_lower(a) == ascii_lower(b);
    }

    bool in_class_items(const std::vector<ClassItem>& class_items, char32_t c) const {
        for (const auto& s : class_items) {
            if (s.first == s.last) {
                if (chars_eq(c, s.first)) {
                    return true;
                }
                continue;
            }
            if (!options.case_sensitive && is_ascii(c) && is_ascii(s.first) && is_ascii(s.last)) {
                // Case folds only when both ends are letters.
                char32_t lo = ascii_lower(s.first);
                char32_t hi = ascii_lower(s.last);
                bool lo_letter = lo >= U'a' && lo <= U'z';
                bool hi_letter = hi >= U'a' && hi <= U'z';
                if (lo_letter && hi_letter) {
                    char32_t lc = ascii_lower(c);
                    if (lc >= lo && lc <= hi) {
                        return true;
                    }
                }
            }
            if (c >= s.first && c <= s.last) {
                return true;
            }
        }
        return false;
    }

    bool run(std::u32string_view text) const {
        const std::size_t end = tokens.size();
        PositionSet now(tokens);
        PositionSet next(tokens);
        now.enter(0);
        bool part_start = true;
        for (char32_t c : text) {
            const bool sep = is_sep(c);
            // A "." that begins a part only a literal "." may take, when asked;
            // a separator likewise, when asked.
            const bool leading_dot = part_start && options.require_literal_leading_dot && c == U'.';
            const bool literal_only = leading_dot || (options.require_literal_separator && sep);
            next.clear();
            for (std::size_t ti : now.live()) {
                if (ti == end) {
                    continue;
                }
                const Token& token = tokens[ti];
                switch (token.kind) {
                    case Kind::AnySequence:
                        if (!literal_only) {
                            next.enter(ti);
                        }
                        break;
                    case Kind::AnyRecursiveSequence:
                        // It takes separators, but ends only after one.
                        if (leading_dot) {
                            break;
                        }
                        if (sep) {
                            next.enter(ti);
                        } else {
                            next.stay_inside(ti);
                        }
                        break;
                    case Kind::Char:
                        if (chars_eq(c, token.ch)) {
                            next.enter(ti + 1);
                        }
                        break;
                    case Kind::AnyChar:
                        if (!literal_only) {
                            next.enter(ti + 1);
                        }
                        break;
                    case Kind::AnyWithin:
                        if (!literal_only && in_class_items(token.class_items, c)) {
                            next.enter(ti + 1);
                        }
                        break;
                    case Kind::AnyExcept:
                        if (!literal_only && !in_class_items(token.class_items, c)) {
                            next.enter(ti + 1);
                        }
                        break;
                }
            }
            if (next.live().empty()) {
                return false;
            }
            std::swap(now, next);
            part_start = sep;
        }
        // A "**" still inside a part may end with the text.
        for (std::size_t i = 0; i < now.live().size(); ++i) {
            std::size_t ti = now.live()[i];
            if (ti != end && tokens[ti].kind == Kind::AnyRecursiveSequence) {
                now.enter(ti);
            }
        }
        return now.has(end);
    }
};

std::vector<ClassItem> parse_class_items(std::u32string_view s) {
    std::vector<ClassItem> class_items;
    std::size_t i = 0;
    while (i < s.size()) {
        if (i + 3 <= s.size() && s[i + 1] == U'-') {
            class_items.push_back({s[i], s[i + 2]});
            i += 3;
        } else {
            class_items.push_back({s[i], s[i]});
            i += 1;
        }
    }
    return class_items;
}

}  // namespace

std::string GlobPatternError::message() const { return fmt::format("Pattern syntax error near position {}: {}", pos, msg); }

std::string GlobPatternError::debug() const { return fmt::format("PatternError {{ pos: {}, msg: \"{}\" }}", pos, msg); }

std::expected<GlobPattern, GlobPatternError> GlobPattern::compile(std::string_view pattern, bool backslash_is_separator) {
    std::u32string chars = *decode_utf8(pattern, true);
    auto is_sep = [&](char32_t c) { return c == U'/' || (backslash_is_separator && c == U'\\'); };
    GlobPattern out;
    out.text_ = std::string(pattern);
    auto& tokens = out.tokens_;
    std::size_t i = 0;
    const std::size_t n = chars.size();
    while (i < n) {
        char32_t c = chars[i];
        if (c == U'?') {
            tokens.push_back({Kind::AnyChar});
            ++i;
        } else if (c == U'*') {
            std::size_t old = i;
            while (i < n && chars[i] == U'*') {
                ++i;
            }
            std::size_t count = i - old;
            if (count > 2) {
                return std::unexpected(GlobPatternError{old + 2, kGlobErrorWildcards});
            }
            if (count == 2) {
                // "**" must be a whole part: at the start or after a
                // separator, and at the end or before one.
                if (old == 0 || is_sep(chars[old - 1])) {
                    if (i < n && is_sep(chars[i])) {
                        ++i;
                    } else if (i != n) {
                        return std::unexpected(GlobPatternError{i, kGlobErrorRecursiveWildcards});
                    }
                } else {
                    return std::unexpected(GlobPatternError{old - 1, kGlobErrorRecursiveWildcards});
                }
                if (tokens.empty() || tokens.back().kind != Kind::AnyRecursiveSequence) {
                    tokens.push_back({Kind::AnyRecursiveSequence});
                }
            } else {
                tokens.push_back({Kind::AnySequence});
            }
        } else if (c == U'[') {
            // The first character of a class may be "]", so the search for
            // the closing bracket starts after it.
            std::u32string_view all(chars);
            if (i + 4 <= n && chars[i + 1] == U'!') {
                auto j = all.find(U']', i + 3);
                if (j != std::u32string_view::npos) {
                    tokens.push_back({Kind::AnyExcept, 0, parse_class_items(all.substr(i + 2, j - (i + 2)))});
                    i = j + 1;
                    continue;
                }
            } else if (i + 3 <= n && chars[i + 1] != U'!') {
                auto j = all.find(U']', i + 2);
                if (j != std::u32string_view::npos) {
                    tokens.push_back({Kind::AnyWithin, 0, parse_class_items(all.substr(i + 1, j - (i + 1)))});
                    i = j + 1;
                    continue;
                }
            }
            return std::unexpected(GlobPatternError{i, kGlobErrorInvalidRange});
        } else {
            tokens.push_back({Kind::Char, c});
            ++i;
        }
    }
    return out;
}

bool GlobPattern::matches(std::string_view text, const GlobMatchOptions& options) const {
    auto chars = decode_utf8(text, false);
    if (!chars) {
        return false;
    }
    Matcher m{tokens_, options};
    return m.run(*chars);
}

std::string GlobPattern::escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == ']') {
            out.push_back('[');
            out.push_back(c);
            out.push_back(']');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace zavik::base
