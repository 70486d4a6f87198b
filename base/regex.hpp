#pragma once
// Regular expressions (PCRE2 syntax), always in Unicode mode: \w, \d, \s and
// case folding follow Unicode properties. Matching is bounded by a match
// limit, so a hostile pattern or subject cannot stall a thread: one whole
// search, over every start position, takes at most the match limit plus
// kSearchStepsPerSubjectByte per subject byte in steps (a pattern item
// tried or a subject character passed).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace zavik::base {

struct RegexError {
    std::string message;
    // Offset in the pattern where compiling failed; 0 for match failures.
    std::size_t offset = 0;
    bool operator==(const RegexError&) const = default;
};

// What \w, \W, \b, \B and [:word:] mean. Engine: the engine's Unicode
// reading (letters, numbers of every kind, underscore). Unicode: the Unicode
// word characters (alphabetic characters, marks, decimal digits, connector
// punctuation and the two join controls), so "\u00b2" is not a word
// character while a combining accent is.
enum class WordClass { Engine, Unicode };

class Regex {
public:
    // The default bound on backtracking steps of one match.
    static constexpr std::uint32_t kDefaultMatchLimit = 1'000'000;
    // What a search may spend per subject byte beyond the match limit, so a
    // long subject that takes a few steps from each start still gets its
    // answer, while work that grows faster than the subject is cut off.
    static constexpr std::uint32_t kSearchStepsPerSubjectByte = 32;

    // `pattern()` is the text as given; an error offset points into it.
    static std::expected<Regex, RegexError> compile(std::string_view pattern, WordClass words = WordClass::Engine);

    // Whether the expression finds a match anywhere in `subject`. Bytes that
    // are not UTF-8 never match any part of the pattern; they are no error.
    // Fails with the engine's match-limit error when the match limit, or
    // the bound of the whole search, is reached.
    std::expected<bool, RegexError> is_match(std::string_view subject) const;
    // Whether the expression matches the whole of `subject`.
    std::expected<bool, RegexError> is_full_match(std::string_view subject) const;

    const std::string& pattern() const { return pattern_; }
    void set_match_limit(std::uint32_t limit) { match_limit_ = limit; }

private:
    struct Code;
    Regex(std::shared_ptr<const Code> code, std::string pattern)
        : code_(std::move(code)), pattern_(std::move(pattern)) {}
    std::expected<bool, RegexError> run(std::string_view subject, std::uint32_t options) const;

    // Compiled code is immutable and may be matched from several threads.
    std::shared_ptr<const Code> code_;
    std::string pattern_;
    std::uint32_t match_limit_ = kDefaultMatchLimit;
};

}  // namespace zavik::base
