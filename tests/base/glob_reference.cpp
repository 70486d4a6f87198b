/*
 * Compiles a glob pattern into tokens, decodes the text into code points, and searches for a match
 * by recursion over both. The pattern is compiled first, so an invalid one gives nullopt whatever
 * the text holds; after that, a text that is not UTF-8 gives false. The separator flag given to
 * the compile step decides only where "**" may stand and which separator it absorbs, while the one
 * in the options decides how characters compare during the match, so the two may differ. The
 * matcher keeps references to the tokens and options, which must outlive it.
 */
#include "glob_reference.hpp"

#include <string>
#include <vector>

namespace glob_reference {
namespace {


using zavik::base::GlobMatchOptions;
using Token = zavik::base::GlobPattern::Token;
using Kind = zavik::base::GlobPattern::Token::Kind;
using ClassItem = zavik::base::GlobPattern::ClassItem;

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
        // Lead bytes outside these ranges, such as 0x80 or 0xFF, leave len at 0 and are rejected
        // below. For C3 A9, cp starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2, cp = b0 & 0x1F, min = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3, cp = b0 & 0x0F, min = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4, cp = b0 & 0x07, min = 0x10000;
        }
        // The length is checked before the continuation bytes are read, so a sequence cut off by
        // the end of the text is bad rather than read past the end.
        bool good = len != 0 && i + len <= text.size();
        for (std::size_t k = 1; good && k < len; ++k) {
            auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) {
                good = false;
            } else {
                cp = (cp << 6) | (b & 0x3F);
            }
        }
        // min rejects overlong forms: E0 80 80 decodes to 0, below 0x800. ED A0 80 decodes to
        // 0xD800, a surrogate, and is rejected too.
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

struct Matcher {
    const std::vector<Token>& tokens;
    const GlobMatchOptions& options;

    // SubPatternDoesntMatch lets an earlier wildcard take one more character and try again.
    // EntirePatternDoesntMatch means the text ran out while a token still needed a character; a
    // longer wildcard would leave even less text, so the whole search stops.
    enum class Result { Match, SubPatternDoesntMatch, EntirePatternDoesntMatch };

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
            // A single member compares through chars_eq, so "[/]" also accepts "\" when both are
            // separators. Ranges have no such equivalence.
            if (s.first == s.last) {
                if (chars_eq(c, s.first)) {
                    return true;
                }
                continue;
            }
            // With case ignored, "[A-C]" accepts "b" because all three fold to a, c and b. "[0-Z]"
            // skips the folding, as "0" is no letter, and so refuses "a", which lies above "Z".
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
            // Still needed after a failed fold: in "[A-z]", "_" is outside a to z but inside the
            // range as written. A range whose first end is above its last contains nothing here.
            if (c >= s.first && c <= s.last) {
                return true;
            }
        }
        return false;
    }

    // The view is passed by value, so each recursive call advances its own copy and the caller can
    // resume from its position. follows_separator tells whether the next character begins a part,
    // which is what makes a dot a leading one.
    Result match_from(bool follows_separator, std::u32string_view file, std::size_t ti) const {
        for (; ti < tokens.size(); ++ti) {
            const Token& token = tokens[ti];
            if (token.kind == Kind::AnySequence || token.kind == Kind::AnyRecursiveSequence) {
                // Tries the rest with the wildcard taking nothing, then again below as it takes
                // more. A match or a final failure goes straight up through all the callers.
                if (auto m = match_from(follows_separator, file, ti + 1); m != Result::SubPatternDoesntMatch) {
                    return m;
                }
                while (!file.empty()) {
                    char32_t c = file.front();
                    file.remove_prefix(1);
                    if (follows_separator && options.require_literal_leading_dot && c == U'.') {
                        return Result::SubPatternDoesntMatch;
                    }
                    follows_separator = is_sep(c);
                    if (token.kind == Kind::AnyRecursiveSequence && !follows_separator) {
                        continue;
                    }
                    if (token.kind == Kind::AnySequence && options.require_literal_separator && follows_separator) {
                        return Result::SubPatternDoesntMatch;
                    }
                    if (auto m = match_from(follows_separator, file, ti + 1); m != Result::SubPatternDoesntMatch) {
                        return m;
                    }
                }
                // The wildcard has taken all the text. The following tokens now see an empty view:
                // with none left the result is a match, while one that needs a character ends the
                // search.
                continue;
            }
            if (file.empty()) {
                return Result::EntirePatternDoesntMatch;
            }
            char32_t c = file.front();
            file.remove_prefix(1);
            bool sep = is_sep(c);
            bool ok = false;
            // Holds for "?" and for classes, negated or not: "[/]" cannot take "/" when separators
            // must be literal. Char tokens are exempt, which is how "/d/.*" reaches a hidden name.
            if (token.kind != Kind::Char && ((options.require_literal_separator && sep) ||
                                             (follows_separator && options.require_literal_leading_dot && c == U'.'))) {
                ok = false;
            } else {
                switch (token.kind) {
                    case Kind::AnyChar: ok = true; break;
                    case Kind::AnyWithin: ok = in_class_items(token.class_items, c); break;
                    case Kind::AnyExcept: ok = !in_class_items(token.class_items, c); break;
                    case Kind::Char: ok = chars_eq(c, token.ch); break;
                    default: break;
                }
            }
            if (!ok) {
                return Result::SubPatternDoesntMatch;
            }
            follows_separator = sep;
        }
        // Leftover text is only a local failure, since an earlier wildcard may still absorb it.
        return file.empty() ? Result::Match : Result::SubPatternDoesntMatch;
    }
};

// A "-" forms a range only with a character on both sides: "a-c" is one range, "a-" is two single
// members, and "a-c-e" is the range a to c followed by "-" and "e".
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

std::optional<std::vector<Token>> compile(std::string_view pattern, bool backslash_is_separator) {
    // Lossy decoding never returns nullopt, so the result can be dereferenced directly.
    std::u32string chars = *decode_utf8(pattern, true);
    auto is_sep = [&](char32_t c) { return c == U'/' || (backslash_is_separator && c == U'\\'); };
    std::vector<Token> tokens;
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
                return std::nullopt;
            }
            if (count == 2) {
                // "**" must be a whole part: at the start or after a
                // separator, and at the end or before one.
                if (old == 0 || is_sep(chars[old - 1])) {
                    if (i < n && is_sep(chars[i])) {
                        ++i;
                    } else if (i != n) {
                        return std::nullopt;
                    }
                } else {
                    return std::nullopt;
                }
                // Neighbouring "**" parts collapse into one token, which accepts the same texts
                // without nesting another search.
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
            // The shortest negated class has four characters, "[!x]". Searching from i + 3 keeps a
            // first "]" as a member, so "[!]]" excludes "]", while "[!]" has no closing bracket
            // and is invalid.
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
            return std::nullopt;
        } else {
            // Everything else is literal, including "]" outside a class and "\", which escapes
            // nothing.
            tokens.push_back({Kind::Char, c});
            ++i;
        }
    }
    return tokens;
}

}  // namespace

std::optional<bool> matches(std::string_view pattern, std::string_view text, const GlobMatchOptions& options,
                            bool backslash_is_separator) {
    auto tokens = compile(pattern, backslash_is_separator);
    if (!tokens) {
        return std::nullopt;
    }
    auto chars = decode_utf8(text, false);
    if (!chars) {
        return false;
    }
    Matcher m{*tokens, options};
    // The start of the text counts as following a separator, so with literal leading dots required
    // "*" refuses ".x".
    return m.match_from(true, *chars, 0) == Matcher::Result::Match;
}

}  // namespace glob_reference
