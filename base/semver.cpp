/*
 * Parses semantic versions, writes them back and puts them in order. Version::parse() cuts the
 * text at "+", then at "-", then at the two dots, and hands the parts to parse_number() and
 * parse_identifiers(); the first failure ends the parse with its message. Identifiers stay as
 * text, so to_string() gives back a parsed version unchanged, and compare_identifiers() decides
 * afresh which of them are numeric. Ordering is layered: compare_precedence() looks at the numbers
 * and the pre-release, and operator<=> adds build metadata as the tie-break.
 */
#include "base/semver.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace zavik::base {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// False for an empty text, so an empty part never counts as a number.
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

std::unexpected<SemverError> fail(std::string message) { return std::unexpected(SemverError{std::move(message)}); }

// `what` only names the part in the messages. The digit check comes before from_chars, which would
// otherwise stop quietly at the first foreign character; after it, the conversion can fail only by
// overflow.
std::expected<std::uint64_t, SemverError> parse_number(std::string_view part, std::string_view what) {
    if (part.empty()) return fail(fmt::format("empty {} version number", what));
    if (!all_digits(part)) return fail(fmt::format("invalid character in {} version number: `{}`", what, part));
    // "0" is fine, "01" and "00" are not.
    if (part.size() > 1 && part[0] == '0') return fail(fmt::format("invalid leading zero in {} version number", what));
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc{} || end != part.data() + part.size()) {
        return fail(fmt::format("{} version number is larger than 18446744073709551615", what));
    }
    return value;
}

// Splits at dots and checks each piece. An empty text is one empty piece and so an error, as are
// "a..b" and "a."; a successful result therefore holds at least one identifier.
std::expected<std::vector<std::string>, SemverError> parse_identifiers(std::string_view text, bool pre) {
    const std::string_view what = pre ? "pre-release" : "build metadata";
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string_view ident = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (ident.empty()) return fail(fmt::format("empty identifier segment in {}", what));
        for (char c : ident) {
            if (!is_ident_char(c)) return fail(fmt::format("unexpected character in {}: `{}`", what, ident));
        }
        // Only purely numeric pre-release identifiers are held to this: "01" fails, while "0" and
        // "01a" pass. Build metadata may hold "01".
        if (pre && ident.size() > 1 && ident[0] == '0' && all_digits(ident)) {
            return fail("invalid leading zero in pre-release identifier");
        }
        out.emplace_back(ident);
        if (dot == std::string_view::npos) break;
        // For a text that ends in a dot this equals text.size(), where substr() still gives an
        // empty view and does not throw; the next round then reports the empty segment.
        start = dot + 1;
    }
    return out;
}

// Numeric identifiers by value (the longer of two equal-valued texts later,
// which only happens in build metadata), numeric below alphanumeric,
// alphanumeric by ASCII order, a shorter list below a longer one that it
// begins.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const bool na = all_digits(a[i]);
        const bool nb = all_digits(b[i]);
        if (na && nb) {
            // Strips leading zeros so that values can be compared as text. A text of zeros only
            // becomes empty and so sorts below every other number.
            auto strip = [](std::string_view s) {
                std::size_t k = s.find_first_not_of('0');
                return k == std::string_view::npos ? std::string_view{} : s.substr(k);
            };
            std::string_view sa = strip(a[i]);
            std::string_view sb = strip(b[i]);
            // Without leading zeros the longer number is the larger: "9" is below "10" by length,
            // and equal lengths compare digit by digit. Nothing is converted to an integer, so
            // identifiers of any length cannot overflow.
            if (auto c = sa.size() <=> sb.size(); c != 0) return c;
            if (auto c = sa.compare(sb) <=> 0; c != 0) return c;
            // Equal values with different zeros, such as "7" and "007", are still different texts;
            // "7" comes first.
            if (auto c = a[i].size() <=> b[i].size(); c != 0) return c;
        } else if (na != nb) {
            return na ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = a[i].compare(b[i]) <=> 0; c != 0) {
            return c;
        }
    }
    // All shared positions are equal here, so "alpha" sorts below "alpha.1".
    return a.size() <=> b.size();
}

}  // namespace

std::expected<Version, SemverError> Version::parse(std::string_view text) {
    if (text.empty()) return fail("empty string, expected a semver version");
    Version v;
    std::string_view core = text;
    std::string_view pre_text;
    std::string_view build_text;
    bool has_pre = false;
    bool has_build = false;
    // The "+" has to be cut off first, because build metadata may hold a "-": "1.0.0+a-b" has no
    // pre-release. Only the first "-" splits after that, so "1.0.0-a-b" has the pre-release "a-b".
    if (std::size_t plus = core.find('+'); plus != std::string_view::npos) {
        build_text = core.substr(plus + 1);
        core = core.substr(0, plus);
        has_build = true;
    }
    if (std::size_t dash = core.find('-'); dash != std::string_view::npos) {
        pre_text = core.substr(dash + 1);
        core = core.substr(0, dash);
        has_pre = true;
    }
    // Dots are counted only after the suffixes are gone, so those in "1.2.3-rc.1" do not disturb
    // the core.
    std::size_t d1 = core.find('.');
    if (d1 == std::string_view::npos) return fail("unexpected end of input while parsing minor version number");
    std::size_t d2 = core.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return fail("unexpected end of input while parsing patch version number");
    if (core.find('.', d2 + 1) != std::string_view::npos) {
        return fail("unexpected character '.' after patch version number");
    }
    auto major = parse_number(core.substr(0, d1), "major");
    if (!major) return std::unexpected(major.error());
    auto minor = parse_number(core.substr(d1 + 1, d2 - d1 - 1), "minor");
    if (!minor) return std::unexpected(minor.error());
    auto patch = parse_number(core.substr(d2 + 1), "patch");
    if (!patch) return std::unexpected(patch.error());
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    // The flag, not the text, tells whether a "-" was there: "1.0.0-" has an empty pre_text and
    // must fail in parse_identifiers() instead of passing as a release.
    if (has_pre) {
        auto ids = parse_identifiers(pre_text, true);
        if (!ids) return std::unexpected(ids.error());
        v.pre = std::move(*ids);
    }
    if (has_build) {
        auto ids = parse_identifiers(build_text, false);
        if (!ids) return std::unexpected(ids.error());
        v.build = std::move(*ids);
    }
    return v;
}

std::string Version::to_string() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty()) out += fmt::format("-{}", fmt::join(pre, "."));
    if (!build.empty()) out += fmt::format("+{}", fmt::join(build, "."));
    return out;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release ranks above every pre-release of it.
    if (a.pre.empty() != b.pre.empty()) {
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    // For two releases both lists are empty, which compares as equal.
    return compare_identifiers(a.pre, b.pre);
}

// An empty build list is the shorter one, so "1.0.0" sorts below "1.0.0+1". compare_identifiers()
// returns equal only for identical lists, which keeps this in step with the defaulted operator==.
std::strong_ordering Version::operator<=>(const Version& other) const {
    if (auto c = compare_precedence(*this, other); c != 0) return c;
    return compare_identifiers(build, other.build);
}

}  // namespace zavik::base
