#pragma once
// The arguments that a page gives a program it runs, as the shell scope
// checks them against the configured ones.
#include <string>
#include <variant>
#include <vector>

namespace zavik::core {

// null: no arguments; a text: one; a list of texts: that list.
struct ExecuteArgs {
    std::variant<std::monostate, std::string, std::vector<std::string>> value;
    bool operator==(const ExecuteArgs&) const = default;
};

}  // namespace zavik::core
