/*
 * Converts a content policy between header text and a directive map, and edits or queries the
 * sources of one directive. Text is cut at ";" into pieces, trimmed of Unicode space and cut again
 * at single spaces, the first part being the name. Printing a map goes the other way through
 * policy_sources_to_list. The settings types hold variants, so the work is dispatched with
 * std::visit, and an Inline text stays one string until a list is asked for.
 */
#include "config/content_policy.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zavik::config {
namespace {

// Joins several lambdas into one visitor; the using declaration puts all their call operators into
// one overload set, so std::visit picks by the type held.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// The Unicode White_Space property; the list is fixed by the standard.
bool is_unicode_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// Decodes the well-formed UTF-8 sequence of `len` bytes at `p`, or nothing.
// Every White_Space code point is at most three bytes long.
std::optional<std::uint32_t> decode_at(std::string_view s, std::size_t pos, std::size_t len) {
    if (pos + len > s.size()) return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    auto cont = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
    switch (len) {
        case 1:
            if (byte(0) < 0x80) return byte(0);
            return std::nullopt;
        case 2:
            if ((byte(0) & 0xE0) == 0xC0 && cont(1)) {
                std::uint32_t cp = ((byte(0) & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
                // Refuses overlong forms: C0 A0 would otherwise decode to 0x20 and be trimmed as a
                // space.
                if (cp >= 0x80) return cp;
            }
            return std::nullopt;
        case 3:
            if ((byte(0) & 0xF0) == 0xE0 && cont(1) && cont(2)) {
                std::uint32_t cp = ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
                if (cp >= 0x800) return cp;
            }
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

// Length of a White_Space code point starting at `pos`, or 0.
std::size_t space_at_front(std::string_view s, std::size_t pos) {
    for (std::size_t len = 1; len <= 3; ++len) {
        if (auto cp = decode_at(s, pos, len); cp && is_unicode_space(*cp)) return len;
    }
    return 0;
}

// Length of a White_Space code point ending at `end`, or 0.
std::size_t space_at_back(std::string_view s, std::size_t end) {
    // The start of the character is unknown from this side, so each length is tried: U+3000 is E3
    // 80 80, where the last one and two bytes fail to decode and all three match. `len <= end`
    // keeps `end - len` from wrapping.
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        if (auto cp = decode_at(s, end - len, len); cp && is_unicode_space(*cp)) return len;
    }
    return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
    std::size_t begin = 0;
    while (std::size_t n = space_at_front(s, begin)) begin += n;
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t n = space_at_back(s, end);
        // A cut must not reach in front of `begin`, or the length below would wrap.
        if (n == 0 || end - n < begin) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

// Every piece counts, empty ones included.
std::vector<std::string> split_all(std::string_view s, char separator) {
    // The result has at least one entry: an empty text gives one empty part, and "a,,b" split at
    // commas gives "a", "" and "b".
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t at = s.find(separator, start);
        if (at == std::string_view::npos) {
            parts.emplace_back(s.substr(start));
            return parts;
        }
        parts.emplace_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// Builds the map piece by piece: "img-src a b" gives the name "img-src" with the sources "a" and
// "b". An empty piece, as after a closing ";", is stored under the empty name without sources.
PolicyDirectives parse_policy_text(std::string_view text) {
    PolicyDirectives directives;
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(';', start);
        std::string_view piece =
            text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
        // Only U+0020 separates inside a directive; tabs stay part of a source.
        std::vector<std::string> parts = split_all(trim_unicode_space(piece), ' ');
        // split_all returns at least one part, so front() exists. The name is moved out before its
        // slot is erased, which leaves just the sources.
        std::string name = std::move(parts.front());
        parts.erase(parts.begin());
        // The last occurrence of a name wins.
        directives.insert_or_assign(std::move(name), PolicySources{PolicySources::List{std::move(parts)}});
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return directives;
}

}  // namespace

// Taking the policy by value lets the Directives case move its map out instead of copying it.
PolicyDirectives policy_from_text(ContentPolicy policy) {
    return std::visit(Overloaded{
                          [](ContentPolicy::Text& text) { return parse_policy_text(text.text); },
                          [](ContentPolicy::Directives& map) { return std::move(map.directives); },
                      },
                      policy.value);
}

std::string policy_to_text(const ContentPolicy& policy) {
    return std::visit(Overloaded{
                          [](const ContentPolicy::Text& text) { return text.text; },
                          [](const ContentPolicy::Directives& map) {
                              std::string out;
                              bool first = true;
                              for (const auto& [name, sources] : map.directives) {
                                  if (!first) out += "; ";
                                  first = false;
                                  fmt::format_to(std::back_inserter(out), "{} {}", name,
                                                 fmt::join(policy_sources_to_list(sources), " "));
                              }
                              return out;
                          },
                      },
                      policy.value);
}

void policy_sources_push(PolicySources& sources, std::vector<std::string> more) {
    for (std::string& source : more) policy_sources_push_one(sources, std::move(source));
}

// Inline text grows by a space and the source, so "a" becomes "a b"; a List keeps the source as a
// separate entry.
void policy_sources_push_one(PolicySources& sources, std::string source) {
    std::visit(Overloaded{
                   [&](PolicySources::List& list) { list.sources.push_back(std::move(source)); },
                   [&](PolicySources::Inline& inline_text) {
                       inline_text.text += ' ';
                       inline_text.text += source;
                   },
               },
               sources.value);
}

bool policy_sources_contains(const PolicySources& sources, std::string_view source) {
    return std::visit(Overloaded{
                          [&](const PolicySources::List& list) {
                              return std::ranges::find(list.sources, source) != list.sources.end();
                          },
                          // A substring test by design, not a token test.
                          [&](const PolicySources::Inline& inline_text) {
                              // A space is needed on one side: "b" is found in "a b" and also in
                              // "ab c", but not in a text that is just "b".
                              const std::string& t = inline_text.text;
                              return t.find(fmt::format("{} ", source)) != std::string::npos ||
                                     t.find(fmt::format(" {}", source)) != std::string::npos;
                          },
                      },
                      sources.value);
}

// A List is copied as it is. An Inline text is split at each space, so doubled spaces yield empty
// entries.
std::vector<std::string> policy_sources_to_list(const PolicySources& sources) {
    return std::visit(Overloaded{
                          [](const PolicySources::List& list) { return list.sources; },
                          [](const PolicySources::Inline& inline_text) { return split_all(inline_text.text, ' '); },
                      },
                      sources.value);
}

// The exemption is the reverse of the permission: a name in the list may not be edited. Names are
// compared exactly, including case, and an empty list permits every edit.
bool policy_may_edit_directive(const PolicyEditExemption& exemption, std::string_view directive) {
    return std::visit(Overloaded{
                          [](const PolicyEditExemption::Flag& flag) { return !flag.exempt; },
                          [&](const PolicyEditExemption::List& list) {
                              return std::ranges::find(list.names, directive) == list.names.end();
                          },
                      },
                      exemption.value);
}

}  // namespace zavik::config
