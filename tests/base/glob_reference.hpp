#pragma once
// The glob matcher as it was before matching became linear: a backtracking
// search over every way a "*" can split the text. Kept only to check the
// linear matcher against on small inputs; it takes exponential time on
// long ones.
#include <optional>
#include <string_view>

#include "base/glob.hpp"

namespace glob_reference {

// Whether `pattern`, compiled with `backslash_is_separator`, matches
// `text`; nullopt when the pattern does not compile.
std::optional<bool> matches(std::string_view pattern, std::string_view text, const zavik::base::GlobMatchOptions& options,
                            bool backslash_is_separator);

}  // namespace glob_reference
