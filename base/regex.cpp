#include "base/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace zavik::base {
namespace {

// The Unicode word characters as class items, for use inside brackets.
constexpr std::string_view kWordItems = "\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}";

// A pattern text being rebuilt, with the offset in the original pattern
// that each of its bytes came from (so compile errors point at the text the
// author wrote).
struct Rebuilt {
    std::string text;
    std::vector<std::size_t> origin;

    void put(std::string_view part, std::size_t from) {
        text.append(part);
        origin.insert(origin.end(), part.size(), from);
    }
    void append(const Rebuilt& other) {
        text += other.text;
        origin.insert(origin.end(), other.origin.begin(), other.origin.end());
    }
};

// Rewrites \w, \W, \b, \B, [:word:], [:^word:], [[:<:]] and [[:>:]] into
// explicit Unicode word classes, since the engine's own \w also takes
// numbers that are not decimal digits and leaves out marks. Everything else
// is kept byte for byte: escaped backslashes, \Q...\E quotes, comments
// (inline and, under the x option, to the end of the line) and verb names.
class WordRewriter {
public:
    explicit WordRewriter(std::string_view pattern) : in_(pattern) {}

    Rebuilt run() {
        std::size_t i = 0;
        while (i < in_.size()) {
            const char c = in_[i];
            if (c == '\\') {
                i = escape(i);
            } else if (c == '[') {
                i = bracket(i);
            } else if (c == '(') {
                i = group(i);
            } else if (c == ')') {
                if (extended_.size() > 1) extended_.pop_back();
                i = copy(out_, i, i + 1);
            } else if (c == '#' && extended_.back()) {
                i = copy(out_, i, std::min(in_.find('\n', i), in_.size()));
            } else {
                i = copy(out_, i, i + 1);
            }
        }
        return std::move(out_);
    }

private:
    static std::string word_class(bool negated) {
        return std::string(negated ? "[^" : "[") + std::string(kWordItems) + "]";
    }

    // A word boundary (or, with `at` false, a place that is none).
    static std::string boundary(bool at) {
        const std::string w = word_class(false);
        if (at) return "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
        return "(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + "))";
    }

    std::size_t copy(Rebuilt& to, std::size_t from, std::size_t end) {
        end = std::min(end, in_.size());
        for (std::size_t k = from; k < end; ++k) to.put(in_.substr(k, 1), k);
        return end;
    }

    // After a backslash, the part that never holds a word escape: a \Q
    // quote to its \E, or \c and the character it modifies.
    std::size_t literal_escape_end(std::size_t i) const {
        const char e = in_[i + 1];
        if (e == 'Q') {
            auto end = in_.find("\\E", i + 2);
            return end == std::string_view::npos ? in_.size() : end + 2;
        }
        if (e == 'c') return i + 3;
        return i + 2;
    }

    // Whether a quantifier follows at k, after what the engine skips there:
    // empty quotes, comments and, under the x option, blanks.
    bool quantifier_at(std::size_t k) const {
        for (;;) {
            auto rest = in_.substr(std::min(k, in_.size()));
            if (rest.starts_with("\\E")) {
                k += 2;
            } else if (rest.starts_with("\\Q\\E")) {
                k += 4;
            } else if (rest.starts_with("(?#")) {
                k = std::min(in_.find(')', k), in_.size() - 1) + 1;
            } else if (extended_.back() && !rest.empty() && rest.front() == '#') {
                k = std::min(in_.find('\n', k), in_.size());
            } else if (extended_.back() && !rest.empty() &&
                       std::string_view(" \t\n\r\f\v").find(rest.front()) != std::string_view::npos) {
                ++k;
            } else {
                break;
            }
        }
        if (k >= in_.size()) return false;
        if (in_[k] == '*' || in_[k] == '+' || in_[k] == '?') return true;
        if (in_[k] != '{') return false;
        // {n}, {n,} or {n,m}; any other brace is a literal one.
        std::size_t d = k + 1;
        while (d < in_.size() && in_[d] >= '0' && in_[d] <= '9') ++d;
        if (d == k + 1) return false;
        if (d < in_.size() && in_[d] == ',') {
            ++d;
            while (d < in_.size() && in_[d] >= '0' && in_[d] <= '9') ++d;
        }
        return d < in_.size() && in_[d] == '}';
    }

    std::size_t escape(std::size_t i) {
        if (i + 1 >= in_.size()) return copy(out_, i, i + 1);
        const std::string w = word_class(false);
        const std::string not_w = word_class(true);
        const char e = in_[i + 1];
        // A quantified boundary stays as written, for the engine to refuse as
        // it refuses one written plainly.
        if ((e == 'b' || e == 'B') && quantifier_at(i + 2)) return copy(out_, i, i + 2);
        switch (e) {
            case 'w': out_.put(w, i); return i + 2;
            case 'W': out_.put(not_w, i); return i + 2;
            case 'b': out_.put(boundary(true), i); return i + 2;
            case 'B': out_.put(boundary(false), i); return i + 2;
            default: return copy(out_, i, literal_escape_end(i));
        }
    }

    std::size_t group(std::size_t i) {
        auto rest = in_.substr(i);
        if (rest.starts_with("(?#") || rest.starts_with("(*")) {
            // Comments and verb names end at the first ")", whatever they hold.
            auto end = in_.find(')', i);
            return copy(out_, i, end == std::string_view::npos ? in_.size() : end + 1);
        }
        if (rest.starts_with("(?[")) {
            // Not a group the engine knows; it reports it.
            extended_.push_back(extended_.back());
            return copy(out_, i, i + 3);
        }
        if (rest.starts_with("(?")) {
            std::size_t j = i + 2;
            while (j < in_.size() && std::string_view("imnsxJUar^-").find(in_[j]) != std::string_view::npos) ++j;
            if (j < in_.size() && (in_[j] == ')' || in_[j] == ':')) {
                bool x = extended_.back();
                bool set = true;
                for (std::size_t k = i + 2; k < j; ++k) {
                    if (in_[k] == '^') x = false, set = true;
                    else if (in_[k] == '-') set = false;
                    else if (in_[k] == 'x') x = set;
                }
                if (in_[j] == ')') {
                    extended_.back() = x;  // for the rest of the enclosing group
                } else {
                    extended_.push_back(x);
                }
                return copy(out_, i, j + 1);
            }
            if (rest.starts_with("(?C") && i + 3 < in_.size()) {
                // A callout's text may hold any character up to its closing
                // delimiter (doubled inside it).
                const char open = in_[i + 3];
                const auto delimiters = std::string_view("`'\"^%#${");
                if (delimiters.find(open) != std::string_view::npos) {
                    const char close = open == '{' ? '}' : open;
                    std::size_t k = i + 4;
                    while (k < in_.size()) {
                        if (in_[k] == close) {
                            if (k + 1 < in_.size() && in_[k + 1] == close) {
                                k += 2;
                                continue;
                            }
                            ++k;
                            break;
                        }
                        ++k;
                    }
                    extended_.push_back(extended_.back());
                    return copy(out_, i, k);
                }
            }
        }
        extended_.push_back(extended_.back());
        return copy(out_, i, i + 1);
    }

    // The end of a POSIX name "[:name:]" (or "[.x.]", "[=x=]") starting at
    // i, at its closing ":]", found by the engine's own rule; npos when i
    // starts no such name.
    std::size_t posix_end(std::size_t i) const {
        if (i + 1 >= in_.size() || std::string_view(":.=").find(in_[i + 1]) == std::string_view::npos) {
            return std::string_view::npos;
        }
        const char terminator = in_[i + 1];
        for (std::size_t k = i + 2; k + 1 < in_.size(); ++k) {
            if (in_[k] == '\\' && (in_[k + 1] == ']' || in_[k + 1] == '\\')) {
                ++k;
            } else if ((in_[k] == '[' && in_[k + 1] == terminator) || in_[k] == ']') {
                return std::string_view::npos;
            } else if (in_[k] == terminator && in_[k + 1] == ']') {
                return k;
            }
        }
        return std::string_view::npos;
    }

    std::size_t bracket(std::size_t i) {
        const std::string w = word_class(false);
        auto rest = in_.substr(i);
        // The engine reads these as \b(?=\w) and \b(?<=\w), so a quantifier
        // after them binds to the look-around alone.
        if (rest.starts_with("[[:<:]]")) {
            out_.put(boundary(true) + "(?=" + w + ")", i);
            return i + 7;
        }
        if (rest.starts_with("[[:>:]]")) {
            out_.put(boundary(true) + "(?<=" + w + ")", i);
            return i + 7;
        }
        // A POSIX name outside a class is an error; the engine reports it.
        if (auto end = posix_end(i); end != std::string_view::npos) return copy(out_, i, end + 2);
        // The engine skips \E and \Q\E before the "^" and the first "]"
        // (no-ops, dropped here).
        std::size_t j = i + 1;
        bool negated = false;
        for (;;) {
            auto here = in_.substr(j);
            if (here.starts_with("\\E")) {
                j += 2;
            } else if (here.starts_with("\\Q\\E")) {
                j += 4;
            } else if (!negated && here.starts_with("^")) {
                negated = true;
                ++j;
            } else {
                break;
            }
        }
        Rebuilt body;
        // The class holds \W or [:^word:]. Each leaves an item that matches
        // nothing in its place, so that a "-" or a "[" next to it keeps the
        // meaning (or the error) it had.
        bool not_word = false;
        bool other_items = false;
        constexpr std::string_view kNothing = "\\P{Any}";
        if (j < in_.size() && in_[j] == ']') {
            body.put("\\]", j);  // a leading "]" is a literal one
            other_items = true;
            ++j;
        }
        std::optional<std::size_t> close;
        while (j < in_.size() && !close) {
            const char c = in_[j];
            if (c == ']') {
                close = j;
            } else if (c == '\\' && j + 1 < in_.size()) {
                if (in_[j + 1] == 'w') {
                    body.put(kWordItems, j);
                    other_items = true;
                    j += 2;
                } else if (in_[j + 1] == 'W') {
                    body.put(kNothing, j);
                    not_word = true;
                    j += 2;
                } else {
                    j = copy(body, j, literal_escape_end(j));
                    other_items = true;
                }
            } else if (c == '[' && posix_end(j) != std::string_view::npos) {
                const std::size_t end = posix_end(j);
                auto name = in_[j + 1] == ':' ? in_.substr(j + 2, end - j - 2) : std::string_view();
                other_items = other_items || name != "^word";
                if (name == "word") {
                    body.put(kWordItems, j);
                } else if (name == "^word") {
                    body.put(kNothing, j);
                    not_word = true;
                } else {
                    copy(body, j, end + 2);
                }
                j = end + 2;
            } else {
                j = copy(body, j, j + 1);
                other_items = true;
            }
        }
        // No closing bracket: left as written for the engine to report.
        if (!close) return copy(out_, i, in_.size());

        auto put_class = [&](bool negate) {
            out_.put(negate ? "[^" : "[", i);
            // Where the body now opens the class, its first character must
            // not read as a negation or as the start of a POSIX name.
            if (!body.text.empty() && std::string_view("^:.=").find(body.text.front()) != std::string_view::npos) {
                out_.put("\\", i);
            }
            out_.append(body);
            out_.put("]", *close);
        };
        if (!not_word) {
            put_class(negated);
        } else if (!other_items) {
            out_.put(word_class(!negated), i);
        } else if (!negated) {
            // [a\W]: an "a" or any character that is no word character.
            out_.put("(?:", i);
            put_class(false);
            out_.put("|" + word_class(true) + ")", *close);
        } else {
            // [^a\W]: a word character that is not an "a".
            out_.put("(?:(?!", i);
            put_class(false);
            out_.put(")" + w + ")", *close);
        }
        return *close + 1;
    }

    std::string_view in_;
    Rebuilt out_;
    // Whether the x option (comments from "#" to the end of the line) is on,
    // per open group.
    std::vector<bool> extended_{false};
};

std::string pcre2_message(int code) {
    PCRE2_UCHAR buffer[256];
    int n = pcre2_get_error_message(code, buffer, sizeof buffer);
    if (n < 0) return "unknown regular expression error";
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct MatchContextDeleter {
    void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};

// The work of one whole search, across all its start positions: the
// engine's own match limit starts afresh at each position, so an unanchored
// pattern that scans far from every start (\w+@ against a long word) does
// work that grows with the square of the subject. Every item the matcher
// tries reports here (automatic callouts), with where it stands; a step is
// one item tried or one subject character passed since the last report.
struct SearchBudget {
    std::uint64_t used = 0;
    std::uint64_t limit = 0;
    PCRE2_SIZE last = 0;
};

int count_search_steps(pcre2_callout_block* block, void* data) {
    auto& budget = *static_cast<SearchBudget*>(data);
    const PCRE2_SIZE at = block->current_position;
    if ((block->callout_flags & PCRE2_CALLOUT_STARTMATCH) != 0) budget.last = at;
    budget.used += 1 + (at > budget.last ? at - budget.last : 0);
    budget.last = at;
    // The answer the engine's own limit gives.
    return budget.used > budget.limit ? PCRE2_ERROR_MATCHLIMIT : 0;
}

}  // namespace

struct Regex::Code {
    pcre2_code* code = nullptr;
    // Compiled with a callout before each item, so a search can be counted.
    bool counted = false;
    ~Code() { pcre2_code_free(code); }
};

std::expected<Regex, RegexError> Regex::compile(std::string_view pattern, WordClass words) {
    std::optional<Rebuilt> rebuilt;
    if (words == WordClass::Unicode) rebuilt = WordRewriter(pattern).run();
    std::string_view source = rebuilt ? std::string_view(rebuilt->text) : pattern;
    int error = 0;
    PCRE2_SIZE offset = 0;
    // MATCH_INVALID_UTF: subjects from pages may hold any bytes; they must
    // not make matching fail or misbehave.
    constexpr std::uint32_t kOptions = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    auto compile_with = [&](std::uint32_t options) {
        return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), options, &error, &offset,
                             nullptr);
    };
    // The callouts change no result. A pattern too large to hold them is
    // matched without (bounded per start position only, as the engine
    // bounds it); a pattern the engine refuses gets the engine's own error.
    auto holder = std::make_shared<Code>();
    holder->code = compile_with(kOptions | PCRE2_AUTO_CALLOUT);
    holder->counted = holder->code != nullptr;
    if (!holder->counted) holder->code = compile_with(kOptions);
    if (holder->code == nullptr) {
        if (rebuilt) offset = offset < rebuilt->origin.size() ? rebuilt->origin[offset] : pattern.size();
        return std::unexpected(RegexError{pcre2_message(error), offset});
    }
    return Regex(std::move(holder), std::string(pattern));
}

std::expected<bool, RegexError> Regex::run(std::string_view subject, std::uint32_t options) const {
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
        pcre2_match_data_create_from_pattern(code_->code, nullptr));
    std::unique_ptr<pcre2_match_context, MatchContextDeleter> context(pcre2_match_context_create(nullptr));
    if (!data || !context) return std::unexpected(RegexError{"out of memory while matching"});
    pcre2_set_match_limit(context.get(), match_limit_);
    SearchBudget budget;
    budget.limit = match_limit_ + kSearchStepsPerSubjectByte * static_cast<std::uint64_t>(subject.size());
    if (code_->counted) pcre2_set_callout(context.get(), count_search_steps, &budget);
    int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, options,
                         data.get(), context.get());
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    return std::unexpected(RegexError{pcre2_message(rc)});
}

std::expected<bool, RegexError> Regex::is_match(std::string_view subject) const { return run(subject, 0); }

std::expected<bool, RegexError> Regex::is_full_match(std::string_view subject) const {
    return run(subject, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

}  // namespace zavik::base
