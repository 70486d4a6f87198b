#pragma once
// Shell-style glob patterns over path texts, as the access scopes use them:
// "?", "*", "**" as a whole part, "[abc]", "[a-z]", "[!abc]"; everything else
// matches itself. Patterns and paths are read as Unicode characters.
#include <cstddef>
#include <cstdint>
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

class GlobCursor;

class GlobPattern {
public:
    // `backslash_is_separator` decides how "**" finds the edges of its part.
    static std::expected<GlobPattern, GlobPatternError> compile(std::string_view pattern,
                                                                bool backslash_is_separator = false);

    // Texts that are not UTF-8 never match. The time is bounded by the
    // text's length times the pattern's; literal runs are compared as bytes.
    bool matches(std::string_view text, const GlobMatchOptions& options) const;

    // The matcher before any text, to be fed a text piece by piece (see
    // GlobCursor). The pattern must outlive it.
    GlobCursor cursor(const GlobMatchOptions& options) const;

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

    // What lies between the literal head and tail of the pattern, which
    // `matches` compares as bytes: the shapes that need no position set.
    enum class Middle : unsigned char {
        AllLiteral,    // no wildcard at all
        Recursive,     // "**"
        RecursiveAny,  // "**/*", as in "**/*.txt"
        Any,           // "*"
        General,
    };

private:
    friend class GlobCursor;
    friend struct GlobEngine;

    std::string text_;
    std::vector<Token> tokens_;
    // The literal characters in UTF-8, token after token: token i's bytes
    // (none unless it is a Char) are literal_[literal_at_[i], literal_at_[i + 1]).
    std::string literal_;
    std::vector<std::uint32_t> literal_at_;
    // For a Char token, the first token after its run of Chars.
    std::vector<std::uint32_t> run_end_;
    std::size_t head_ = 0;  // leading Char tokens
    std::size_t tail_ = 0;  // trailing Char tokens, when there is a wildcard
    // From here to the end every token is "*" or "**".
    std::size_t stars_to_end_ = 0;
    Middle middle_ = Middle::AllLiteral;
};

// The matcher's state after the first pieces of a text: `matches` answers for
// the text fed so far as GlobPattern::matches would for it whole, and a
// further piece costs its own length, so that a walk down a tree can carry
// the state of a folder's path to the entries below it. Each piece must end
// between two characters (a name, "/" and a name); one that is not UTF-8
// makes the text one that never matches.
class GlobCursor {
public:
    void feed(std::string_view piece);
    bool matches() const;
    // No text that starts with the one fed so far can match.
    bool dead() const { return !all_ && live_.empty(); }
    // Bytes fed so far.
    std::size_t fed() const { return fed_; }

private:
    friend class GlobPattern;
    friend struct GlobEngine;

    const GlobPattern* pattern_ = nullptr;
    GlobMatchOptions options_;
    // Live positions: token index * 2, plus 1 for a "**" inside a part.
    std::vector<std::uint32_t> live_;
    std::size_t fed_ = 0;
    bool part_start_ = true;
    // Every UTF-8 text that follows matches (a last "**" is live, and
    // leading dots are not literal).
    bool all_ = false;
};

}  // namespace zavik::base
