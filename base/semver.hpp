#pragma once
// Semantic versions (Semantic Versioning 2.0.0): parsing, ordering, text form.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zavik::base {

// Why a text is not a semantic version.
struct SemverError {
    std::string message;
    bool operator==(const SemverError&) const = default;
};

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // Dot-separated identifiers after "-" and after "+", kept as written.
    std::vector<std::string> pre;
    std::vector<std::string> build;

    // Strict form: MAJOR.MINOR.PATCH[-pre][+build], no blanks, no leading
    // zeros in numeric parts, no "v" prefix.
    static std::expected<Version, SemverError> parse(std::string_view text);

    std::string to_string() const;

    // Total order: precedence first, then build metadata, so that two
    // versions compare equal only when they are the same text.
    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const = default;
};

// Precedence as Semantic Versioning defines it: build metadata ignored, a
// pre-release below its release, pre-release identifiers compared one by one.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

}  // namespace zavik::base
