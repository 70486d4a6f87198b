#include "base/glob.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <optional>

#include "base/utf8.hpp"

namespace zavik::base {

namespace {

using Token = GlobPattern::Token;
using Kind = GlobPattern::Token::Kind;
using ClassItem = GlobPattern::ClassItem;
using Middle = GlobPattern::Middle;

// Decodes UTF-8, putting U+FFFD in place of each bad sequence: a pattern's
// characters.
std::u32string decode_lossy(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        const std::size_t len = utf8_sequence_length(text, i);
        if (len == 0) {
            out.push_back(U'\uFFFD');
            ++i;
            // Skip the continuation bytes of the broken sequence.
            while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
                ++i;
            }
            continue;
        }
        char32_t cp = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The character at s[i] of a text known to be UTF-8, and its length.
char32_t decode_at(const unsigned char* s, std::size_t& len) {
    const unsigned b0 = s[0];
    if (b0 < 0x80) {
        len = 1;
        return b0;
    }
    if (b0 < 0xE0) {
        len = 2;
        return ((b0 & 0x1F) << 6) | (s[1] & 0x3F);
    }
    if (b0 < 0xF0) {
        len = 3;
        return ((b0 & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    }
    len = 4;
    return ((b0 & 0x07) << 18) | ((s[1] & 0x3F) << 12) | ((s[2] & 0x3F) << 6) | (s[3] & 0x3F);
}

bool is_ascii(char32_t c) { return c < 0x80; }
char32_t ascii_lower(char32_t c) { return (c >= U'A' && c <= U'Z') ? c + 32 : c; }
bool is_star(Kind kind) { return kind == Kind::AnySequence || kind == Kind::AnyRecursiveSequence; }

// Each byte's stand-in for comparing literal text: two characters match as
// literals exactly when their bytes' stand-ins are equal, under the options
// that pick the table (ASCII case, "\" as a separator). Bytes of characters
// past ASCII stand for themselves, so that they match only themselves.
struct CanonTables {
    std::array<std::array<unsigned char, 256>, 4> table{};
    constexpr CanonTables() {
        for (unsigned which = 0; which < 4; ++which) {
            for (unsigned b = 0; b < 256; ++b) {
                unsigned c = b;
                if ((which & 1) != 0 && c >= 'A' && c <= 'Z') c += 32;
                if ((which & 2) != 0 && c == '\\') c = '/';
                table[which][b] = static_cast<unsigned char>(c);
            }
        }
    }
};
constexpr CanonTables kCanon;

// A set of bytes, for skipping to the next one that matters.
struct ByteSet {
    std::array<std::uint64_t, 4> bits{};
    void add(unsigned char b) { bits[b >> 6] |= std::uint64_t{1} << (b & 63); }
    bool has(unsigned char b) const { return ((bits[b >> 6] >> (b & 63)) & 1) != 0; }
};

const unsigned char* canon_table(const GlobMatchOptions& o) {
    return kCanon.table[(o.case_sensitive ? 0 : 1) | (o.backslash_is_separator ? 2 : 0)].data();
}

bool is_sep_byte(unsigned char b, const GlobMatchOptions& o) { return b == '/' || (o.backslash_is_separator && b == '\\'); }

// Whether n bytes of a text match n bytes of literal text.
bool bytes_eq(const unsigned char* canon, const unsigned char* a, const char* b, std::size_t n) {
    if (std::memcmp(a, b, n) == 0) {
        return true;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (canon[a[i]] != canon[static_cast<unsigned char>(b[i])]) {
            return false;
        }
    }
    return true;
}

// The first "." in s[p, z) that begins a part, or z; the part begins at p
// when `first_starts` says so.
std::size_t first_leading_dot(const unsigned char* s, std::size_t p, std::size_t z, bool first_starts,
                              const GlobMatchOptions& o) {
    if (p < z && first_starts && s[p] == '.') {
        return p;
    }
    for (std::size_t j = p + 1; j < z;) {
        const void* dot = std::memchr(s + j, '.', z - j);
        if (dot == nullptr) {
            return z;
        }
        j = static_cast<std::size_t>(static_cast<const unsigned char*>(dot) - s);
        if (is_sep_byte(s[j - 1], o)) {
            return j;
        }
        ++j;
    }
    return z;
}

bool has_separator(const unsigned char* s, std::size_t p, std::size_t z, const GlobMatchOptions& o) {
    return std::memchr(s + p, '/', z - p) != nullptr ||
           (o.backslash_is_separator && std::memchr(s + p, '\\', z - p) != nullptr);
}

// The pattern positions that the text read so far has reached. A "**" may
// end only where it began, after a separator or at the end of the text, so
// it is held either free to end or inside a part (the last character it took
// was no separator). Positions past `stop` are never entered: the caller
// compares the tokens from there on as bytes.
class PositionSet {
public:
    enum : unsigned char { kOff, kInside, kFree };

    PositionSet(const std::vector<Token>& tokens, std::size_t stop, unsigned char* state, std::uint32_t* live)
        : tokens_(&tokens), stop_(stop), state_(state), live_(live) {}

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::uint32_t at(std::size_t i) const { return live_[i]; }
    unsigned char state(std::size_t ti) const { return state_[ti]; }
    bool has(std::size_t ti) const { return state_[ti] != kOff; }

    void clear() {
        for (std::size_t i = 0; i < size_; ++i) {
            state_[live_[i]] = kOff;
        }
        size_ = 0;
    }

    // Reaches position `ti`, free to end a wildcard there; as wildcards may
    // match nothing, the positions after them are reached too.
    void enter(std::size_t ti) {
        for (;; ++ti) {
            if (state_[ti] == kFree) {
                return;
            }
            if (state_[ti] == kOff) {
                live_[size_++] = static_cast<std::uint32_t>(ti);
            }
            state_[ti] = kFree;
            if (ti == stop_ || !is_star((*tokens_)[ti].kind)) {
                return;
            }
        }
    }

    // Keeps the "**" at `ti` live inside a part.
    void stay_inside(std::size_t ti) {
        if (state_[ti] == kOff) {
            live_[size_++] = static_cast<std::uint32_t>(ti);
            state_[ti] = kInside;
        }
    }

    // Puts back a position as a cursor kept it.
    void put(std::size_t ti, unsigned char state) {
        if (state_[ti] == kOff) {
            live_[size_++] = static_cast<std::uint32_t>(ti);
        }
        state_[ti] = state;
    }

    bool same_as(const PositionSet& other) const {
        if (size_ != other.size_) {
            return false;
        }
        for (std::size_t i = 0; i < size_; ++i) {
            if (other.state_[live_[i]] != state_[live_[i]]) {
                return false;
            }
        }
        return true;
    }

    void swap(PositionSet& other) {
        std::swap(state_, other.state_);
        std::swap(live_, other.live_);
        std::swap(size_, other.size_);
    }

private:
    const std::vector<Token>* tokens_;
    std::size_t stop_;
    unsigned char* state_;
    std::uint32_t* live_;
    std::size_t size_ = 0;
};

// Room for two position sets: on the stack for the patterns that scopes
// hold, on the heap for longer ones.
class SetRoom {
public:
    explicit SetRoom(std::size_t positions) {
        if (positions > kInline) {
            state_heap_.assign(2 * positions, PositionSet::kOff);
            live_heap_.resize(2 * positions);
            state_ = state_heap_.data();
            live_ = live_heap_.data();
        } else {
            state_inline_.fill(PositionSet::kOff);
            state_ = state_inline_.data();
            live_ = live_inline_.data();
        }
        positions_ = positions;
    }
    unsigned char* state(int which) { return state_ + which * positions_; }
    std::uint32_t* live(int which) { return live_ + which * positions_; }

private:
    static constexpr std::size_t kInline = 64;
    std::array<unsigned char, 2 * kInline> state_inline_;
    std::array<std::uint32_t, 2 * kInline> live_inline_;
    std::vector<unsigned char> state_heap_;
    std::vector<std::uint32_t> live_heap_;
    unsigned char* state_ = nullptr;
    std::uint32_t* live_ = nullptr;
    std::size_t positions_ = 0;
};

}  // namespace

// Reads a text (or a piece of one) once, carrying the set of pattern
// positions, so that the work is bounded by the text's length times the
// pattern's. (Trying each way a "*" can split the text instead takes
// exponential time on a long part.) Where the set allows, it goes faster
// than a character at a time: a lone literal run is compared as bytes, and
// where only the wildcards' own characters could follow (no separator, no
// first byte of a literal that is live), the set stays as it is, so those
// bytes are skipped at the speed of a scan.
struct GlobEngine {
    enum class Outcome { Dead, Consumed, Accepted };

    const GlobPattern& pattern;
    const GlobMatchOptions& options;
    const unsigned char* canon;
    // The position that ends the match: the tokens after it are the
    // pattern's literal tail, compared by the caller.
    std::size_t stop;
    // A "**" just before `stop`: once it is live the rest is decided without
    // reading it character by character. None when not used.
    std::size_t watch;
    // The whole text is at hand (a match, not a cursor's piece).
    bool whole_text;
    // What is read ends where the text does: no literal tail follows.
    bool text_end;

    SetRoom room;
    PositionSet now;
    PositionSet next;
    bool part_start = true;
    // The first leading dot at or after some position, once searched for.
    std::size_t bad_dot = 0;
    bool bad_dot_known = false;
    // The bytes that would change `now`, while it stays as it was when they
    // were gathered; and whether skipping is possible at all.
    ByteSet stops;
    bool stops_known = false;
    bool can_skip = false;

    GlobEngine(const GlobPattern& p, const GlobMatchOptions& o, std::size_t stop_at, bool whole, bool at_end)
        : pattern(p),
          options(o),
          canon(canon_table(o)),
          stop(stop_at),
          watch(npos),
          whole_text(whole),
          text_end(at_end),
          room(p.tokens_.size() + 1),
          now(p.tokens_, stop_at, room.state(0), room.live(0)),
          next(p.tokens_, stop_at, room.state(1), room.live(1)) {
        const auto& tokens = pattern.tokens_;
        if (stop > 0 && tokens[stop - 1].kind == Kind::AnyRecursiveSequence) {
            // A cursor, which cannot see the rest of its text, stops reading
            // only where no later character can change the answer.
            if (whole_text || (stop == tokens.size() && !options.require_literal_leading_dot)) {
                watch = stop - 1;
            }
        }
    }

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    bool is_sep(char32_t c) const { return c == U'/' || (options.backslash_is_separator && c == U'\\'); }
    bool is_sep_byte(unsigned char b) const { return zavik::base::is_sep_byte(b, options); }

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

    // With the "**" at `watch` live at p: whether it matches s[p, z) and
    // so the whole text matches.
    bool rest_matches(const unsigned char* s, std::size_t p, std::size_t z) {
        if (!text_end) {
            // It must end after a separator, where the tail begins.
            const bool free = now.state(watch) == PositionSet::kFree;
            if (!((p == z && free) || (z > p && is_sep_byte(s[z - 1])))) {
                return false;
            }
        }
        if (!options.require_literal_leading_dot) {
            return true;
        }
        if (!bad_dot_known || p > bad_dot) {
            bad_dot = first_leading_dot(s, p, z, part_start, options);
            bad_dot_known = true;
        }
        return bad_dot == z;
    }

    // The bytes that could change the set, or false when the set holds a
    // position that reads every character (a "?" or a class).
    bool stops_of(ByteSet& out) const {
        const auto& tokens = pattern.tokens_;
        out.add('/');
        if (options.backslash_is_separator) {
            out.add('\\');
        }
        for (std::size_t i = 0; i < now.size(); ++i) {
            const std::size_t ti = now.at(i);
            if (ti == stop) {
                continue;
            }
            const Token& token = tokens[ti];
            if (token.kind == Kind::Char) {
                const auto b = static_cast<unsigned char>(pattern.literal_[pattern.literal_at_[ti]]);
                out.add(b);
                if (!options.case_sensitive && ((b | 0x20) >= 'a' && (b | 0x20) <= 'z')) {
                    out.add(static_cast<unsigned char>(b ^ 0x20));
                }
            } else if (!is_star(token.kind)) {
                return false;
            }
        }
        return true;
    }

    void step(char32_t c, bool sep, bool leading_dot) {
        const auto& tokens = pattern.tokens_;
        // A "." that begins a part only a literal "." may take, when asked;
        // a separator likewise, when asked.
        const bool literal_only = leading_dot || (options.require_literal_separator && sep);
        next.clear();
        for (std::size_t i = 0; i < now.size(); ++i) {
            const std::size_t ti = now.at(i);
            if (ti == stop) {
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
    }

    // Reads s[p, z), a run of whole characters.
    Outcome run(const unsigned char* s, std::size_t p, std::size_t z) {
        const auto& tokens = pattern.tokens_;
        for (;;) {
            if (watch != npos && now.has(watch) && (!whole_text || rest_matches(s, p, z))) {
                return Outcome::Accepted;
            }
            if (p >= z) {
                return Outcome::Consumed;
            }
            if (now.size() == 1) {
                // A lone literal run: compared as bytes, when the text holds
                // it whole.
                const std::size_t ti = now.at(0);
                if (ti != stop && tokens[ti].kind == Kind::Char) {
                    const std::size_t end = pattern.run_end_[ti];
                    const std::size_t from = pattern.literal_at_[ti];
                    const std::size_t n = pattern.literal_at_[end] - from;
                    if (n <= z - p) {
                        if (!bytes_eq(canon, s + p, pattern.literal_.data() + from, n)) {
                            return Outcome::Dead;
                        }
                        p += n;
                        part_start = is_sep_byte(s[p - 1]);
                        now.clear();
                        now.enter(end);
                        stops_known = false;
                        continue;
                    }
                }
            }
            std::size_t len = 1;
            const unsigned char lead = s[p];
            const char32_t c = decode_at(s + p, len);
            const bool sep = is_sep(c);
            const bool leading_dot = part_start && options.require_literal_leading_dot && c == U'.';
            step(c, sep, leading_dot);
            if (next.empty()) {
                return Outcome::Dead;
            }
            const bool same = !sep && !leading_dot && now.same_as(next);
            now.swap(next);
            p += len;
            part_start = sep;
            if (!same) {
                stops_known = false;
                continue;
            }
            // The character changed nothing: neither will any other that is
            // no separator and starts no live literal.
            if (!stops_known) {
                stops = ByteSet{};
                can_skip = stops_of(stops);
                stops_known = true;
            }
            if (can_skip && !stops.has(lead)) {
                while (p < z && !stops.has(s[p])) {
                    ++p;
                }
            }
        }
    }

    // At the end of the text: a "**" still inside a part may end with it.
    bool reaches_stop() {
        if (text_end) {
            const auto& tokens = pattern.tokens_;
            for (std::size_t i = 0; i < now.size(); ++i) {
                const std::size_t ti = now.at(i);
                if (ti != stop && tokens[ti].kind == Kind::AnyRecursiveSequence) {
                    now.enter(ti);
                }
            }
        }
        return now.has(stop);
    }
};

namespace {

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

bool is_valid_utf8(std::string_view text) { return utf8_valid_prefix(text) == text.size(); }

}  // namespace

std::string GlobPatternError::message() const { return fmt::format("Pattern syntax error near position {}: {}", pos, msg); }

std::string GlobPatternError::debug() const { return fmt::format("PatternError {{ pos: {}, msg: \"{}\" }}", pos, msg); }

std::expected<GlobPattern, GlobPatternError> GlobPattern::compile(std::string_view pattern, bool backslash_is_separator) {
    std::u32string chars = decode_lossy(pattern);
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

    // What matching reads besides the tokens.
    const std::size_t m = tokens.size();
    out.literal_at_.resize(m + 1);
    out.run_end_.resize(m + 1);
    for (std::size_t t = 0; t < m; ++t) {
        out.literal_at_[t] = static_cast<std::uint32_t>(out.literal_.size());
        if (tokens[t].kind == Kind::Char) {
            append_utf8(out.literal_, tokens[t].ch);
        }
    }
    out.literal_at_[m] = static_cast<std::uint32_t>(out.literal_.size());
    out.run_end_[m] = static_cast<std::uint32_t>(m);
    for (std::size_t t = m; t-- > 0;) {
        out.run_end_[t] = tokens[t].kind == Kind::Char ? out.run_end_[t + 1] : static_cast<std::uint32_t>(t);
    }
    out.stars_to_end_ = m;
    while (out.stars_to_end_ > 0 && is_star(tokens[out.stars_to_end_ - 1].kind)) {
        --out.stars_to_end_;
    }
    out.head_ = out.run_end_[0];
    if (out.head_ == m) {
        out.middle_ = Middle::AllLiteral;
        return out;
    }
    while (out.tail_ < m && tokens[m - 1 - out.tail_].kind == Kind::Char) {
        ++out.tail_;
    }
    const std::size_t from = out.head_;
    const std::size_t to = m - out.tail_;
    auto kind_at = [&](std::size_t k) { return tokens[from + k].kind; };
    if (to - from == 1 && kind_at(0) == Kind::AnyRecursiveSequence) {
        out.middle_ = Middle::Recursive;
    } else if (to - from == 1 && kind_at(0) == Kind::AnySequence) {
        out.middle_ = Middle::Any;
    } else if (to - from == 2 && kind_at(0) == Kind::AnyRecursiveSequence && kind_at(1) == Kind::AnySequence) {
        out.middle_ = Middle::RecursiveAny;
    } else {
        out.middle_ = Middle::General;
    }
    return out;
}

bool GlobPattern::matches(std::string_view text, const GlobMatchOptions& options) const {
    if (!is_valid_utf8(text)) {
        return false;
    }
    const std::size_t m = tokens_.size();
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* canon = canon_table(options);
    if (middle_ == Middle::AllLiteral) {
        return text.size() == literal_.size() && bytes_eq(canon, s, literal_.data(), text.size());
    }
    // The literal head and tail, then what lies between them.
    const std::size_t head_bytes = literal_at_[head_];
    const std::size_t tail_from = literal_at_[m - tail_];
    const std::size_t tail_bytes = literal_.size() - tail_from;
    if (text.size() < head_bytes + tail_bytes || !bytes_eq(canon, s, literal_.data(), head_bytes) ||
        !bytes_eq(canon, s + text.size() - tail_bytes, literal_.data() + tail_from, tail_bytes)) {
        return false;
    }
    const std::size_t a = head_bytes;
    const std::size_t z = text.size() - tail_bytes;
    const bool part_start = a == 0 || is_sep_byte(s[a - 1], options);
    auto no_leading_dot = [&] {
        return !options.require_literal_leading_dot || first_leading_dot(s, a, z, part_start, options) == z;
    };
    switch (middle_) {
        case Middle::AllLiteral:
            break;
        case Middle::Recursive:
            // Nothing, or parts that end with a separator where the tail
            // begins.
            if (tail_ > 0 && z > a && !is_sep_byte(s[z - 1], options)) {
                return false;
            }
            return no_leading_dot();
        case Middle::RecursiveAny:
            // The "**" takes the parts up to the last separator, the "*" the
            // rest: any text, but for leading dots.
            return no_leading_dot();
        case Middle::Any:
            if (options.require_literal_separator && has_separator(s, a, z, options)) {
                return false;
            }
            return no_leading_dot();
        case Middle::General:
            break;
    }
    GlobEngine engine(*this, options, m - tail_, true, tail_ == 0);
    engine.part_start = part_start;
    engine.now.enter(head_);
    switch (engine.run(s, a, z)) {
        case GlobEngine::Outcome::Dead: return false;
        case GlobEngine::Outcome::Accepted: return true;
        case GlobEngine::Outcome::Consumed: break;
    }
    return engine.reaches_stop();
}

GlobCursor GlobPattern::cursor(const GlobMatchOptions& options) const {
    GlobCursor out;
    out.pattern_ = this;
    out.options_ = options;
    GlobEngine engine(*this, options, tokens_.size(), false, false);
    engine.now.enter(0);
    if (engine.run(nullptr, 0, 0) == GlobEngine::Outcome::Accepted) {
        out.all_ = true;
        return out;
    }
    for (std::size_t i = 0; i < engine.now.size(); ++i) {
        out.live_.push_back(engine.now.at(i) * 2);
    }
    return out;
}

void GlobCursor::feed(std::string_view piece) {
    fed_ += piece.size();
    if (dead()) {
        return;
    }
    if (!is_valid_utf8(piece)) {
        all_ = false;
        live_.clear();
        return;
    }
    if (all_ || piece.empty()) {
        return;
    }
    GlobEngine engine(*pattern_, options_, pattern_->tokens_.size(), false, false);
    for (std::uint32_t entry : live_) {
        engine.now.put(entry / 2, (entry & 1) != 0 ? PositionSet::kInside : PositionSet::kFree);
    }
    engine.part_start = part_start_;
    const auto outcome = engine.run(reinterpret_cast<const unsigned char*>(piece.data()), 0, piece.size());
    live_.clear();
    if (outcome == GlobEngine::Outcome::Accepted) {
        all_ = true;
        return;
    }
    if (outcome == GlobEngine::Outcome::Consumed) {
        for (std::size_t i = 0; i < engine.now.size(); ++i) {
            const std::uint32_t ti = engine.now.at(i);
            live_.push_back(ti * 2 + (engine.now.state(ti) == PositionSet::kInside ? 1 : 0));
        }
    }
    part_start_ = engine.is_sep_byte(static_cast<unsigned char>(piece.back()));
}

bool GlobCursor::matches() const {
    if (all_) {
        return true;
    }
    if (live_.empty()) {
        return false;
    }
    const std::size_t m = pattern_->tokens_.size();
    for (std::uint32_t entry : live_) {
        const std::size_t ti = entry / 2;
        // A "**" inside a part may end with the text.
        if (ti == m || ((entry & 1) != 0 && ti >= pattern_->stars_to_end_)) {
            return true;
        }
    }
    return false;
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
