#pragma once
// Shell-style glob patterns over path texts, as the access scopes use them:
// "?", "*", "**" as a whole part, "[abc]", "[a-z]", "[!abc]"; everything else
// matches itself. Patterns and paths are read as Unicode characters.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zavik::base {

struct GlobMatchOptions {
    // Off: ASCII letters match regardless of case; other characters only
    // themselves.
    bool case_sensitive = true;
    // "?", "*" and classes never match a separator.
    bool require_literal_separator = false;
    // "?", "*", "**" and classes never match a "." that begins a part.
    bool require_literal_leading_dot = false;
    // Whether "\" separates parts like "/" (and each matches the other). Off
    // on hosts where "\" is an ordinary character of a name.
    bool backslash_is_separator = false;
};

// A pattern that does not compile; `pos` counts characters.
struct GlobPatternError {
    std::size_t pos = 0;
    std::string_view msg;

    // "Pattern syntax error near position 4: invalid range pattern"
    std::string message() const;
    std::string debug() const;
    bool operator==(const GlobPatternError&) const = default;
};

inline constexpr std::string_view kGlobErrorWildcards = "wildcards are either regular `*` or recursive `**`";
inline constexpr std::string_view kGlobErrorRecursiveWildcards = "recursive wildcards must form a single path component";
inline constexpr std::string_view kGlobErrorInvalidRange = "invalid range pattern";

class GlobPattern {
public:
    // `backslash_is_separator` decides how "**" finds the edges of its part.
    static std::expected<GlobPattern, GlobPatternError> compile(std::string_view pattern,
                                                                bool backslash_is_separator = false);

    // Texts that are not UTF-8 never match.
    bool matches(std::string_view text, const GlobMatchOptions& options) const;

    const std::string& as_str() const { return text_; }

    // The text with "*", "?", "[" and "]" each put in brackets, so that the
    // pattern matches the text literally.
    static std::string escape(std::string_view text);

    struct ClassItem {
        char32_t first;
        char32_t last;  // == first for a single character
    };
    struct Token {
        enum class Kind { Char, AnyChar, AnySequence, AnyRecursiveSequence, AnyWithin, AnyExcept };
        Kind kind;
        char32_t ch = 0;
        std::vector<ClassItem> class_items;
    };

private:
    std::string text_;
    std::vector<Token> tokens_;
};

}  // namespace zavik::base
