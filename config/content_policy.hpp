#pragma once
// Content-security policy as the settings carry it: either the configured text
// or a map of directives. The app scheme handler parses it, adds its nonce and
// asset sources where the exemption allows, and prints it back as a header.
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace zavik::config {

// The sources of one directive.
struct PolicySources {
    // One text with the sources separated by spaces, kept as configured.
    struct Inline {
        std::string text;
        bool operator==(const Inline&) const = default;
    };
    // Source texts in order; duplicates and empty texts are allowed.
    struct List {
        std::vector<std::string> sources;
        bool operator==(const List&) const = default;
    };

    std::variant<Inline, List> value = List{};

    bool operator==(const PolicySources&) const = default;
};

// Directive name -> sources. Each name once; the order is not kept.
using PolicyDirectives = std::unordered_map<std::string, PolicySources>;

struct ContentPolicy {
    struct Text {
        std::string text;
        bool operator==(const Text&) const = default;
    };
    struct Directives {
        PolicyDirectives directives;
        bool operator==(const Directives&) const = default;
    };

    std::variant<Text, Directives> value = Text{};

    bool operator==(const ContentPolicy&) const = default;
};

// Which directives the app scheme handler must leave unedited.
struct PolicyEditExemption {
    // true exempts every directive, false none.
    struct Flag {
        bool exempt = false;
        bool operator==(const Flag&) const = default;
    };
    // Exempts exactly these directive names.
    struct List {
        std::vector<std::string> names;
        bool operator==(const List&) const = default;
    };

    // The shipped settings edit every directive.
    std::variant<Flag, List> value = Flag{false};

    bool operator==(const PolicyEditExemption&) const = default;
};

// The directive map of a policy; a Directives policy comes back unchanged.
// Never fails: every text yields a map.
PolicyDirectives policy_from_text(ContentPolicy policy);

// The header text of a policy. Directives print in the map's order.
std::string policy_to_text(const ContentPolicy& policy);

// Appends every source in order (no duplicate check).
void policy_sources_push(PolicySources& sources, std::vector<std::string> more);
// The same rule for one source. A separate name, because a braced pair of
// literals would also convert to std::string through its iterator-pair form.
void policy_sources_push_one(PolicySources& sources, std::string source);

bool policy_sources_contains(const PolicySources& sources, std::string_view source);

std::vector<std::string> policy_sources_to_list(const PolicySources& sources);

bool policy_may_edit_directive(const PolicyEditExemption& exemption, std::string_view directive);

}  // namespace zavik::config
