/*
 * Turns the JSON form of the allowed commands into a typed map, checking the shape of each value
 * on the way. Control runs from the whole object down to one entry and then to one argument, and
 * errors travel back up the same path as finished texts. The first failure ends the decoding, so a
 * caller gets either the complete map or one message, never a partial map.
 */
#include "config/allowed_commands.hpp"

#include <fmt/format.h>

namespace zavik::config {
namespace {

// Decodes the rule for one argument. `position` counts from 0 and serves only the error texts, so
// a bad second argument is reported as argument 1.
std::expected<AllowedArg, std::string> decode_arg(const std::string& name, std::size_t position,
                                                  const base::Json& value) {
    if (value.is_string()) return AllowedArg{AllowedArg::Literal{value.get<std::string>()}};
    if (value.is_object() && value.contains("validator") && value["validator"].is_string()) {
        const auto pattern = value["validator"].get<std::string>();
        // The word class of validators is the Unicode one, as for the open
        // pattern.
        auto regex = base::Regex::compile(pattern, base::WordClass::Unicode);
        if (!regex) {
            return std::unexpected(fmt::format("allowed command `{}`: argument {}: invalid validator `{}`: {}", name,
                                               position, pattern, regex.error().message));
        }
        return AllowedArg{std::move(*regex)};
    }
    return std::unexpected(
        fmt::format("allowed command `{}`: argument {} must be a text or {{\"validator\": pattern}}", name, position));
}

std::expected<AllowedCommand, std::string> decode_entry(const std::string& name, const base::Json& value) {
    if (!value.is_object()) return std::unexpected(fmt::format("allowed command `{}` must be an object", name));
    AllowedCommand entry;
    // Only presence and type are checked; the text is stored as written, with a leading path
    // variable still in place.
    if (!value.contains("cmd") || !value["cmd"].is_string()) {
        return std::unexpected(fmt::format("allowed command `{}` needs a \"cmd\" text", name));
    }
    entry.command = value["cmd"].get<std::string>();
    if (value.contains("sidecar")) {
        if (!value["sidecar"].is_boolean()) {
            return std::unexpected(fmt::format("allowed command `{}`: \"sidecar\" must be a boolean", name));
        }
        entry.sidecar = value["sidecar"].get<bool>();
    }
    // Starts from an empty rule list, which stands for no arguments: an absent "args", false and
    // [] all end with it, and only true selects AnyArgs.
    entry.args = std::vector<AllowedArg>{};
    if (value.contains("args")) {
        const auto& args = value["args"];
        if (args.is_boolean()) {
            if (args.get<bool>()) entry.args = AllowedCommand::AnyArgs{};
        } else if (args.is_array()) {
            std::vector<AllowedArg> rules;
            for (std::size_t i = 0; i < args.size(); ++i) {
                auto rule = decode_arg(name, i, args[i]);
                if (!rule) return std::unexpected(std::move(rule.error()));
                rules.push_back(std::move(*rule));
            }
            entry.args = std::move(rules);
        } else {
            return std::unexpected(fmt::format("allowed command `{}`: \"args\" must be a boolean or a list", name));
        }
    }
    return entry;
}

}  // namespace

std::expected<AllowedCommands, std::string> decode_allowed_commands(const base::Json& value) {
    if (!value.is_object()) return std::unexpected(std::string("allowed commands must be an object"));
    AllowedCommands commands;
    for (const auto& [name, entry] : value.items()) {
        auto decoded = decode_entry(name, entry);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        commands.emplace(name, std::move(*decoded));
    }
    return commands;
}

}  // namespace zavik::config
